#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <spdlog/spdlog.h>

#include "link/socket.hpp"
#include "server/peer_policy.hpp"

namespace zyl::server {

// The connections of one front that serves each on a thread of its own (SCPI,
// VXI-11): started when the acceptor admits one, reaped once ended (their
// admission given back), all ended by stop().
//
// Lock: mutex_ (the list), a leaf; the serving threads run without it.
class ServedConnections {
 public:
  using Serve = std::function<void(link::TcpStream& stream, link::Ipv4Address address)>;

  ServedConnections(PeerAdmission& admission, std::shared_ptr<spdlog::logger> logger, std::string what)
      : admission_(admission), logger_(std::move(logger)), what_(std::move(what)) {}
  ~ServedConnections() { stop(); }
  ServedConnections(const ServedConnections&) = delete;
  ServedConnections& operator=(const ServedConnections&) = delete;

  // Serves an admitted connection on a new thread; the admission of
  // `address` is given back when it ends.
  void start(std::unique_ptr<link::TcpStream> stream, link::Ipv4Address address, Serve serve) {
    auto connection = std::make_shared<Connection>();
    connection->peer = stream->peer_text();
    connection->stream = std::move(stream);
    connection->address = address;
    std::lock_guard guard(mutex_);
    try {
      connection->thread = std::thread([this, connection, serve = std::move(serve)] {
        try {
          serve(*connection->stream, connection->address);
        } catch (const std::exception& error) {
          logger_->warn("{} {}: {}", what_, connection->peer, error.what());
        }
        admission_.release(connection->address);
        connection->finished = true;
      });
    } catch (const std::system_error& error) {
      admission_.release(address);
      logger_->error("{} from {} dropped: {}", what_, connection->peer, error.what());
      return;
    }
    connections_.push_back(connection);
  }

  // Joins the threads of the connections that ended.
  void reap() {
    std::list<std::shared_ptr<Connection>> finished;
    {
      std::lock_guard guard(mutex_);
      for (auto it = connections_.begin(); it != connections_.end();) {
        if ((*it)->finished) {
          finished.push_back(*it);
          it = connections_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& connection : finished) connection->thread.join();
  }

  // Cuts every connection and waits for its thread.
  void stop() {
    std::list<std::shared_ptr<Connection>> connections;
    {
      std::lock_guard guard(mutex_);
      connections.swap(connections_);
    }
    for (auto& connection : connections) connection->stream->shutdown();
    for (auto& connection : connections) {
      if (connection->thread.joinable()) connection->thread.join();
    }
  }

  std::size_t count() const {
    std::lock_guard guard(mutex_);
    std::size_t count = 0;
    for (const auto& connection : connections_) count += connection->finished ? 0 : 1;
    return count;
  }

 private:
  struct Connection {
    std::unique_ptr<link::TcpStream> stream;
    link::Ipv4Address address{};
    std::string peer;
    std::thread thread;
    std::atomic<bool> finished{false};
  };

  PeerAdmission& admission_;
  const std::shared_ptr<spdlog::logger> logger_;
  const std::string what_;
  mutable std::mutex mutex_;
  std::list<std::shared_ptr<Connection>> connections_;
};

}  // namespace zyl::server
