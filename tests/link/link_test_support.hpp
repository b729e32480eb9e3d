#pragma once

#include <arpa/inet.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/json_line.hpp"
#include "link/socket.hpp"
#include "tests/support/built_program.hpp"

namespace zyl::link::testing {

// Tests talk to loopback only; make sure the guard is on even when a test
// binary is started by hand.
inline void require_loopback_only() { ::setenv("ZYL_LOOPBACK_ONLY", "1", 1); }

// An IPv4 address from its dotted text.
inline Ipv4Address ipv4(const char* text) { return parse_ipv4(text).value(); }

// The outcome of one run of a command-line program.
struct ProgramRun {
  int status = -1;
  std::string out;
};

// Runs the built zylctl against a server on loopback; standard error is
// folded into the output.
inline ProgramRun run_zylctl(int port, const std::string& arguments) {
  const std::string command = zyl::testing::built_program_shell_command("zylctl") + " --port " + std::to_string(port) + " " +
                              arguments + " 2>&1";
  ProgramRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) run.out += buffer;
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Polls `done` until it holds or a generous real-time limit passes.
inline bool eventually(const std::function<bool()>& done, double seconds = 10.0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

// Collects every message a client hands to its callbacks.
class MessageLog {
 public:
  void operator()(const Json& message) {
    std::lock_guard guard(mutex_);
    messages_.push_back(message);
  }
  std::vector<Json> all() const {
    std::lock_guard guard(mutex_);
    return messages_;
  }
  std::vector<Json> of_type(const std::string& type) const {
    std::vector<Json> out;
    for (const auto& m : all()) {
      if (m.value("type", "") == type) out.push_back(m);
    }
    return out;
  }
  std::size_t count(const std::string& type) const { return of_type(type).size(); }
  void clear() {
    std::lock_guard guard(mutex_);
    messages_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Json> messages_;
};

// One accepted connection of a ScriptedPeer.
class PeerConnection {
 public:
  explicit PeerConnection(std::unique_ptr<TcpStream> stream)
      : stream_(std::move(stream)), reader_(*stream_, MAX_LINE_BYTES) {
    stream_->set_receive_timeout(10.0);
  }
  void send_raw(const std::string& bytes) { stream_->send_all(bytes); }
  void send(const Json& message) { stream_->send_all(encode_line(message)); }
  std::string read_raw_line() {
    auto line = reader_.read_line();
    return line.value_or("<eof>");
  }
  Json read() { return parse_message(read_raw_line()); }
  void close() { stream_->shutdown(); }

 private:
  std::unique_ptr<TcpStream> stream_;
  LineReader reader_;
};

// A hand-driven server on an ephemeral loopback port, for faults that the
// real server never commits.
class ScriptedPeer {
 public:
  ScriptedPeer() : listener_(TcpListener::listen("127.0.0.1", 0)) {}
  std::uint16_t port() const { return listener_->port(); }
  // The next connection, or nullptr when none came in time.
  std::unique_ptr<PeerConnection> accept(double timeout_seconds = 10.0) {
    auto stream = listener_->accept(timeout_seconds);
    return stream ? std::make_unique<PeerConnection>(std::move(stream)) : nullptr;
  }

 private:
  std::unique_ptr<TcpListener> listener_;
};

}  // namespace zyl::link::testing
