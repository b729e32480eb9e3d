#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <spdlog/spdlog.h>

#include "instrument/clock.hpp"
#include "link/socket.hpp"
#include "server/peer_policy.hpp"

namespace zyl::server {

// How an admitted connection is set up: a peer that stops reading, or
// vanishes without closing, does not hold its thread for ever.
struct StreamSettings {
  double send_timeout_seconds = 5.0;
  int keepalive_idle_seconds = 20;
  int keepalive_interval_seconds = 5;
  int keepalive_probes = 6;
};

// One listening port of the server and the thread accepting on it: every
// connection goes through the server's PeerAdmission (allowed networks, caps)
// and is set up the same way whichever port it came to, failures to accept
// back off on the clock service and are logged once per burst.
//
// Lock: mutex_ (the port and the thread, against a stop or pause from another
// thread). Held, it joins the accepting thread, which itself holds no lock of
// this part while it calls `admitted` or `reap`.
class ConnectionAcceptor {
 public:
  struct Hooks {
    // Takes an admitted connection; the admission counts `address` until the
    // taker releases it.
    std::function<void(std::unique_ptr<link::TcpStream> stream, link::Ipv4Address address)> admitted;
    // Once a round: gives back what ended connections hold.
    std::function<void()> reap;
  };

  // `what` names the connections in the log ("Connection", "SCPI connection").
  ConnectionAcceptor(std::string what, PeerAdmission& admission, StreamSettings settings,
                     std::shared_ptr<instrument::Clock> clock, std::shared_ptr<spdlog::logger> logger, Hooks hooks);
  ~ConnectionAcceptor();
  ConnectionAcceptor(const ConnectionAcceptor&) = delete;
  ConnectionAcceptor& operator=(const ConnectionAcceptor&) = delete;

  // Binds and accepts (port 0: any free one). Throws when the port cannot be
  // bound; false once close() was called.
  bool start(const std::string& host, int port);
  // Ends accepting and closes the port; start() may serve again.
  void stop();
  // stop() for good: start() refuses until reopen().
  void close();
  void reopen();
  int port() const;

 private:
  void accept_loop(link::TcpListener& listener);
  // False when stopped meanwhile.
  bool wait_unless_stopped(double seconds);

  const std::string what_;
  PeerAdmission& admission_;
  const StreamSettings settings_;
  const std::shared_ptr<instrument::Clock> clock_;
  const std::shared_ptr<spdlog::logger> logger_;
  const Hooks hooks_;

  mutable std::mutex mutex_;
  std::unique_ptr<link::TcpListener> listener_;
  std::thread thread_;
  int port_ = 0;
  bool closed_ = false;
  // Not mutex_: the accepting thread waits on these while stop() holds it.
  std::mutex wait_mutex_;
  std::condition_variable wait_cv_;
  bool accepting_ = false;
};

}  // namespace zyl::server
