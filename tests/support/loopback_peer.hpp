#pragma once

// One TCP connection to a server on 127.0.0.1 from a chosen loopback source
// address, spoken by hand, as a host of a shared LAN could: the tests and
// benchmarks use it to play attackers beside the real clients.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "link/json_line.hpp"

namespace zyl::testing {

class LoopbackPeer {
 public:
  // receive_buffer > 0 shrinks the socket's receive buffer (a peer that
  // never reads then fills it soon).
  LoopbackPeer(const std::string& source, int port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~LoopbackPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  bool open() const { return fd_ >= 0; }

  // False once the server has gone or ended the connection.
  bool send_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // As send_all, giving up after `timeout` seconds of a full send buffer.
  bool send_within(std::string_view data, double timeout) {
    while (!data.empty()) {
      pollfd fd{fd_, POLLOUT, 0};
      if (::poll(&fd, 1, static_cast<int>(timeout * 1000)) <= 0) return false;
      const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (sent <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // The next line without its line feed; none at end of stream, on an error
  // or after `timeout` seconds.
  std::optional<std::string> read_line(double timeout = 5.0) {
    const auto start = Clock::now();
    for (;;) {
      const auto end = buffer_.find('\n', scanned_);
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buffer_.size();
      const double left = timeout - seconds_since(start);
      if (left <= 0) return std::nullopt;
      pollfd fd{fd_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
      char chunk[65536];
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  // The next line as a message; none at end of stream, on an error, or
  // when it is not a message.
  std::optional<link::Json> read(double timeout = 5.0) {
    const auto line = read_line(timeout);
    if (!line) return std::nullopt;
    try {
      return link::parse_message(*line);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  // The hello, or none when the server closed (or turned this peer away)
  // without one.
  std::optional<link::Json> hello(double timeout = 5.0) {
    const auto line = read_line(timeout);
    if (!line) return std::nullopt;
    try {
      auto message = link::parse_message(*line);
      if (message.value("type", "") == "hello") return message;
    } catch (const std::exception&) {
    }
    return std::nullopt;
  }

  // Sends one request and reads up to its reply, passing pushes by; none
  // when the connection ended or nothing came in time.
  std::optional<link::Json> request(const std::string& type, const link::Json& payload = link::Json::object(),
                                    double timeout = 5.0) {
    const std::string id = "p" + std::to_string(++requests_);
    link::Json message{{"type", type}, {"id", id}};
    for (const auto& [key, value] : payload.items()) message[key] = value;
    if (!send_all(link::encode_line(message))) return std::nullopt;
    return reply_to(id, timeout);
  }

  // Sends a line as it stands and reads up to the next reply.
  std::optional<link::Json> request_line(const std::string& line, double timeout = 5.0) {
    if (!send_all(line + "\n")) return std::nullopt;
    return reply_to(std::nullopt, timeout);
  }

  // True when the server ends the connection within `timeout` seconds
  // (whatever it still sends is read and thrown away).
  bool closed_by_server(double timeout) {
    const auto start = Clock::now();
    char chunk[65536];
    while (seconds_since(start) < timeout) {
      pollfd fd{fd_, POLLIN, 0};
      if (::poll(&fd, 1, 50) <= 0) continue;
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) return true;
    }
    return false;
  }

  // True when the server ends the connection (closes or resets it) within
  // `timeout` seconds, seen without reading: a peer playing one that never
  // reads must not drain what the server sent it.
  bool ended_without_reading(double timeout) {
    pollfd fd{fd_, POLLRDHUP, 0};
    if (::poll(&fd, 1, static_cast<int>(timeout * 1000)) <= 0) return false;
    return (fd.revents & (POLLRDHUP | POLLERR | POLLHUP)) != 0;
  }

  void shutdown_both() { ::shutdown(fd_, SHUT_RDWR); }
  // Says "no more requests" and goes on reading.
  void shutdown_sending() { ::shutdown(fd_, SHUT_WR); }

 private:
  using Clock = std::chrono::steady_clock;

  static double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  // The reply with this id (any reply when none is given).
  std::optional<link::Json> reply_to(const std::optional<std::string>& id, double timeout) {
    const auto start = Clock::now();
    while (seconds_since(start) < timeout) {
      const auto line = read_line(timeout - seconds_since(start));
      if (!line) return std::nullopt;
      try {
        auto message = link::parse_message(*line);
        if (message.value("type", "") != "reply") continue;
        if (!id || message.value("id", link::Json()) == *id || message["id"].is_null()) return message;
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  int fd_ = -1;
  std::string buffer_;
  std::size_t scanned_ = 0;
  long requests_ = 0;
};

// The reply's error text; "" when it was accepted, "<no reply>" when none came.
inline std::string error_of(const std::optional<link::Json>& reply) {
  if (!reply) return "<no reply>";
  if (reply->value("ok", false)) return "";
  return reply->value("error", std::string("<no error text>"));
}

}  // namespace zyl::testing
