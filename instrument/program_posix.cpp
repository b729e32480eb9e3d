// Running a program on Linux: clean start, captured output, and an end by
// process group when it overruns.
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
#include <stdexcept>
#include <thread>

#include "instrument/program.hpp"

extern char** environ;

namespace zyl::instrument {

namespace {

using Steady = std::chrono::steady_clock;

constexpr std::size_t MAX_KEPT_OUTPUT = 65536;
// What is read after the program has exited: enough for anything it left in
// the pipe, bounded against a helper that keeps writing.
constexpr std::size_t MAX_DRAIN_BYTES = 4 * MAX_KEPT_OUTPUT;

int milliseconds_until(Steady::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

Steady::time_point after(double seconds) {
  return Steady::now() + std::chrono::duration_cast<Steady::duration>(
                             std::chrono::duration<double>(std::max(0.0, seconds)));
}

// The read end of one of the program's output pipes (non-blocking).
class OutputPipe {
 public:
  OutputPipe() = default;
  ~OutputPipe() { close(); }
  OutputPipe(const OutputPipe&) = delete;
  OutputPipe& operator=(const OutputPipe&) = delete;
  void adopt(int fd) {
    fd_ = fd;
    // Only our end is non-blocking: the program writes to a normal pipe.
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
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
  int fd_ = -1;
};

// A pipe's write end, closed once the child has its copy.
struct PipeEnds {
  int read = -1;
  int write = -1;
};

PipeEnds open_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  return {fds[0], fds[1]};
}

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
  const auto grace_end = after(grace_seconds);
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

ProgramRun run_program(const std::vector<std::string>& arguments, const ProgramOptions& options) {
  ProgramRun result;
  if (arguments.empty()) {
    result.output = "no program given";
    return result;
  }
  OutputPipe output;
  OutputPipe errors;
  const PipeEnds out_ends = open_pipe();
  output.adopt(out_ends.read);
  PipeEnds err_ends;
  if (options.separate_errors) {
    try {
      err_ends = open_pipe();
    } catch (...) {
      ::close(out_ends.write);
      throw;
    }
    errors.adopt(err_ends.read);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_ends.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, options.separate_errors ? err_ends.write : out_ends.write,
                                   STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Every descriptor of ours is opened close-on-exec; this also covers any
  // that a library opened without it.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
  // A server's threads run with SIGINT and SIGTERM blocked (one thread waits
  // for them), and a child inherits both the mask and ignored signals: reset
  // them, or a time-out's SIGTERM would never arrive.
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
  ::close(out_ends.write);
  if (err_ends.write >= 0) ::close(err_ends.write);
  if (spawned != 0) {
    result.output = "Cannot start " + arguments[0] + ": " + std::strerror(spawned);
    result.spawn_error = spawned;
    return result;
  }
  result.started = true;
  // The child has already joined its own group before exec; setting it here
  // too leaves no window whatever the spawn implementation does (an error
  // only means it is done).
  ::setpgid(pid, pid);

  const int process_fd = open_process_fd(pid);
  const auto deadline = after(options.timeout_seconds);
  int status = 0;
  bool reaped = false;
  bool failed = false;
  for (;;) {
    reaped = reap(pid, status);
    if (reaped) {
      // The program's own exit decides; what it wrote is in the pipes by now.
      output.read_available(result.output);
      errors.read_available(result.errors);
      break;
    }
    if (Steady::now() >= deadline) {
      result.timed_out = true;
      end_group(pid, options.grace_seconds, reaped, status);
      break;
    }
    pollfd entries[3];
    OutputPipe* readers[3] = {};
    nfds_t count = 0;
    for (OutputPipe* pipe : {&output, &errors}) {
      if (!pipe->open()) continue;
      readers[count] = pipe;
      entries[count++] = pollfd{pipe->fd(), POLLIN, 0};
    }
    if (process_fd >= 0) entries[count++] = pollfd{process_fd, POLLIN, 0};
    // Without a process descriptor the exit is noticed by looking now and then.
    const int wait_ms = process_fd >= 0 ? milliseconds_until(deadline) : std::min(milliseconds_until(deadline), 20);
    const int ready = ::poll(entries, count, wait_ms);
    if (ready < 0 && errno != EINTR) {
      failed = true;
      break;
    }
    if (ready <= 0) continue;
    for (nfds_t i = 0; i < count; ++i) {
      if (readers[i] && entries[i].revents != 0) readers[i]->read_available(readers[i] == &output ? result.output
                                                                                                  : result.errors);
    }
  }
  if (process_fd >= 0) ::close(process_fd);
  if (failed) {
    // The wait itself broke: the program must not outlive the call.
    end_group(pid, 0.0, reaped, status);
    result.output += "\nwaiting for the program failed";
  }
  const bool finished = !result.timed_out && !failed;
  result.status = finished && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (finished && WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace zyl::instrument
