#include "sim/link/software_installer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "update/digest.hpp"

extern char** environ;

namespace zyl::sim {

namespace {

std::string last_line(const std::string& output) {
  std::size_t end = output.find_last_not_of(" \t\r\n");
  if (end == std::string::npos) return {};
  const std::size_t start = output.find_last_of('\n', end);
  return output.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

}  // namespace

ProgramResult run_program(const std::vector<std::string>& arguments, double timeout_seconds) {
  ProgramResult result;
  if (arguments.empty()) {
    result.output = "no program given";
    return result;
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    result.output = "Cannot start " + arguments[0] + ": " + std::strerror(spawned);
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd entry{pipe_fds[0], POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Only the tail matters for the reason shown; keep the output bounded.
    result.output.append(buffer, static_cast<std::size_t>(got));
    if (result.output.size() > 65536) result.output.erase(0, result.output.size() - 65536);
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = !result.timed_out && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

ExternalProgramInstaller::ExternalProgramInstaller(std::vector<std::string> arguments, double timeout_seconds)
    : arguments_(std::move(arguments)), timeout_seconds_(timeout_seconds) {}

InstallOutcome ExternalProgramInstaller::install(const std::filesystem::path& package) {
  std::vector<std::string> arguments = arguments_;
  arguments.push_back(package.string());
  const ProgramResult run = run_program(arguments, timeout_seconds_);
  if (run.status == 0) return {true, "Software update installed"};
  if (run.timed_out) return {false, "The software installer did not finish in time"};
  const std::string reason = last_line(run.output);
  if (!reason.empty()) return {false, reason};
  return {false, "The software installer failed (exit status " + std::to_string(run.status) + ")"};
}

SimulatedInstaller::SimulatedInstaller(double reboot_seconds, std::optional<std::string> failure)
    : reboot_seconds_(reboot_seconds), failure_(std::move(failure)) {}

InstallOutcome SimulatedInstaller::install(const std::filesystem::path& package) {
  std::ifstream file(package, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  {
    std::lock_guard guard(mutex_);
    installed_.push_back(update::sha256_hex(bytes));
  }
  if (failure_) return {false, *failure_};
  return {true, "Software update installed"};
}

std::vector<std::string> SimulatedInstaller::installed() const {
  std::lock_guard guard(mutex_);
  return installed_;
}

}  // namespace zyl::sim
