/*
 * Runs a server program as a child process for the length of a test. The constructor blocks until
 * the child prints its first line or closes its output, and takes the port from that line; the
 * destructor ends the child and waits for it. A port() of 0 means that no port was learned.
 */
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/built_program.hpp"

extern char** environ;

namespace zyl::testing {

// A server program (zyl-sim-server unless named) in a process of its own on
// a free loopback port, ended with the test.
class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> arguments, bool discovery = false,
                         const std::string& program = "zyl-sim-server") {
    const auto command = built_program_command(program);
    arguments.insert(arguments.begin(), command.begin(), command.end());
    for (const char* fixed : {"--host", "127.0.0.1", "--port", "0", "--log-level", "warn"}) {
      arguments.emplace_back(fixed);
    }
    if (!discovery) arguments.emplace_back("--no-discovery");
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy made by adddup2 lacks the flag
    // and stays open as its stdout.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // With the parent's write end closed, a child that dies silently gives end of file instead of
    // a hang.
    output_ = ::fdopen(out[0], "r");
    // "PROGRAM listening on 127.0.0.1:PORT"
    char line[256];
    if (pid_ > 0 && output_ && std::fgets(line, sizeof line, output_)) {
      const std::string text(line);
      const auto colon = text.rfind(':');
      if (text.find("listening") != std::string::npos && colon != std::string::npos) port_ = std::stoi(text.substr(colon + 1));
    }
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (output_) std::fclose(output_);
  }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  FILE* output_ = nullptr;
  int port_ = 0;
};

}  // namespace zyl::testing
