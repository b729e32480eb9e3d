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

namespace zyl::link {

// The connections of one port that serves each on a thread of its own:
// started once admitted, reaped once ended (what admitted them told by
// `release`), all ended by stop().
//
// Lock: mutex_ (the list), a leaf; the serving threads run without it.
class ConnectionThreads {
 public:
  using Serve = std::function<void(TcpStream& stream, Ipv4Address address)>;
  using Release = std::function<void(Ipv4Address address)>;

  // `what` names the connections in the log.
  ConnectionThreads(Release release, std::shared_ptr<spdlog::logger> logger, std::string what)
      : release_(std::move(release)), logger_(std::move(logger)), what_(std::move(what)) {}
  ~ConnectionThreads() { stop(); }
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // Serves an admitted connection on a new thread; `release` is told of
  // `address` when it ends (or at once, when no thread can be started).
  void start(std::unique_ptr<TcpStream> stream, Ipv4Address address, Serve serve) {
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
        if (release_) release_(connection->address);
        connection->finished = true;
      });
    } catch (const std::system_error& error) {
      if (release_) release_(address);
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
    std::unique_ptr<TcpStream> stream;
    Ipv4Address address{};
    std::string peer;
    std::thread thread;
    std::atomic<bool> finished{false};
  };

  const Release release_;
  const std::shared_ptr<spdlog::logger> logger_;
  const std::string what_;
  mutable std::mutex mutex_;
  std::list<std::shared_ptr<Connection>> connections_;
};

}  // namespace zyl::link
