#include "server/software_installer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "update/digest.hpp"

extern char** environ;

namespace zyl::server {

namespace {

using Steady = std::chrono::steady_clock;

constexpr std::size_t MAX_KEPT_OUTPUT = 65536;
// What is read after the program has exited: enough for anything it left in
// the pipe, bounded against a helper that keeps writing.
constexpr std::size_t MAX_DRAIN_BYTES = 4 * MAX_KEPT_OUTPUT;

std::string last_line(const std::string& output) {
  std::size_t end = output.find_last_not_of(" \t\r\n");
  if (end == std::string::npos) return {};
  const std::size_t start = output.find_last_of('\n', end);
  return output.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

int milliseconds_until(Steady::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

// The read end of the program's output pipe (non-blocking).
class OutputPipe {
 public:
  explicit OutputPipe(int fd) : fd_(fd) {}
  ~OutputPipe() { close(); }
  OutputPipe(const OutputPipe&) = delete;
  OutputPipe& operator=(const OutputPipe&) = delete;
  int fd() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  // Reads what is there now, up to `limit` bytes; closes at end of file.
  void read_available(std::string& output, std::size_t limit = MAX_DRAIN_BYTES) {
    char buffer[4096];
    std::size_t taken = 0;
    while (fd_ >= 0 && taken < limit) {
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) return;
      if (got <= 0) {
        close();
        return;
      }
      taken += static_cast<std::size_t>(got);
      // Only the tail matters for the reason shown; keep the output bounded.
      output.append(buffer, static_cast<std::size_t>(got));
      if (output.size() > MAX_KEPT_OUTPUT) output.erase(0, output.size() - MAX_KEPT_OUTPUT);
    }
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Becomes readable when the child exits, so the wait needs no polling;
// -1 where the kernel has no process descriptors.
int open_process_fd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);  // close-on-exec by itself
  if (fd >= 0) return static_cast<int>(fd);
#endif
  return -1;
}

bool reap(pid_t pid, int& status) {
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return true;
    if (got < 0 && errno == EINTR) continue;
    return false;
  }
}

// Ends the program's whole group: SIGTERM, then SIGKILL once the grace has
// passed with any member left. The group id cannot be taken by another
// process while a member (or the unreaped leader) exists, so signalling it
// never reaches a stranger.
void end_group(pid_t pid, double grace_seconds, bool& reaped, int& status) {
  ::kill(-pid, SIGTERM);
  const auto grace_end = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                             std::chrono::duration<double>(std::max(0.0, grace_seconds)));
  for (;;) {
    if (!reaped) reaped = reap(pid, status);
    if (reaped && ::kill(-pid, 0) != 0 && errno == ESRCH) return;
    if (Steady::now() >= grace_end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid, SIGKILL);
  while (!reaped) {
    const pid_t got = ::waitpid(pid, &status, 0);
    reaped = got == pid || (got < 0 && errno != EINTR);
  }
}

}  // namespace

ProgramResult run_program(const std::vector<std::string>& arguments, double timeout_seconds, double grace_seconds) {
  ProgramResult result;
  if (arguments.empty()) {
    result.output = "no program given";
    return result;
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  // Only our end is non-blocking: the program writes to a normal pipe.
  ::fcntl(pipe_fds[0], F_SETFL, ::fcntl(pipe_fds[0], F_GETFL) | O_NONBLOCK);
  OutputPipe output(pipe_fds[0]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Every descriptor of ours is opened close-on-exec; this also covers any
  // that a library opened without it.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
  // The server's threads run with SIGINT and SIGTERM blocked (one thread
  // waits for them), and a child inherits both the mask and ignored
  // signals: reset them, or a time-out's SIGTERM would never arrive.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  sigset_t all_signals;
  sigfillset(&all_signals);
  posix_spawnattr_setsigdefault(&attributes, &all_signals);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    result.output = "Cannot start " + arguments[0] + ": " + std::strerror(spawned);
    return result;
  }
  // The child has already joined its own group before exec; setting it here
  // too leaves no window whatever the spawn implementation does (an error
  // only means it is done).
  ::setpgid(pid, pid);

  const int process_fd = open_process_fd(pid);
  const auto deadline = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                            std::chrono::duration<double>(std::max(0.0, timeout_seconds)));
  int status = 0;
  bool reaped = false;
  bool failed = false;
  for (;;) {
    reaped = reap(pid, status);
    if (reaped) {
      // The program's own exit decides; what it wrote is in the pipe by now.
      output.read_available(result.output);
      break;
    }
    if (Steady::now() >= deadline) {
      result.timed_out = true;
      end_group(pid, grace_seconds, reaped, status);
      break;
    }
    pollfd entries[2];
    nfds_t count = 0;
    if (output.open()) entries[count++] = pollfd{output.fd(), POLLIN, 0};
    if (process_fd >= 0) entries[count++] = pollfd{process_fd, POLLIN, 0};
    // Without a process descriptor the exit is noticed by looking now and then.
    const int wait_ms = process_fd >= 0 ? milliseconds_until(deadline) : std::min(milliseconds_until(deadline), 20);
    const int ready = ::poll(entries, count, wait_ms);
    if (ready < 0 && errno != EINTR) {
      failed = true;
      break;
    }
    if (ready > 0 && output.open() && entries[0].revents != 0) output.read_available(result.output);
  }
  if (process_fd >= 0) ::close(process_fd);
  if (failed) {
    // The wait itself broke: the program must not outlive the call.
    end_group(pid, 0.0, reaped, status);
    result.output += "\nwaiting for the program failed";
  }
  result.status = !result.timed_out && !failed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

ExternalProgramInstaller::ExternalProgramInstaller(std::vector<std::string> arguments, double timeout_seconds,
                                                   double grace_seconds)
    : arguments_(std::move(arguments)), timeout_seconds_(timeout_seconds), grace_seconds_(grace_seconds) {}

InstallOutcome ExternalProgramInstaller::install(const std::filesystem::path& package) {
  std::vector<std::string> arguments = arguments_;
  arguments.push_back(package.string());
  const ProgramResult run = run_program(arguments, timeout_seconds_, grace_seconds_);
  if (run.status == 0) return {true, "Software update installed"};
  if (run.timed_out) return {false, "The software installer did not finish in time"};
  const std::string reason = last_line(run.output);
  if (!reason.empty()) return {false, reason};
  return {false, "The software installer failed (exit status " + std::to_string(run.status) + ")"};
}

}  // namespace zyl::server
