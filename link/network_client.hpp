#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "instrument/clock.hpp"
#include "link/link_client.hpp"

namespace zyl::link {

class TcpStream;

// The reconnecting TCP client of the hardware server: one reader thread that
// connects, reads JSON lines, hands replies to the requests waiting for them
// and every other message to the callbacks, and reconnects after a loss.
// Callbacks run on the reader thread; they may call stop() but must not
// destroy the client (that aborts with a message: the reader cannot join
// itself). A send that fails or times out part-way closes the connection.
class ZYLNetworkClient final : public LinkClient {
 public:
  static constexpr int DEFAULT_PORT = DEFAULT_SERVER_PORT;

  ZYLNetworkClient(std::string host, int port = DEFAULT_PORT, double reconnect_delay = 1.0, double timeout = 15.0,
                   std::shared_ptr<instrument::Clock> clock = instrument::system_clock());
  ~ZYLNetworkClient() override;
  ZYLNetworkClient(const ZYLNetworkClient&) = delete;
  ZYLNetworkClient& operator=(const ZYLNetworkClient&) = delete;

  void add_callback(MessageCallback callback) override;
  void start() override;
  void stop() override;
  bool connected() const override { return connected_; }
  std::string host() const override { return host_; }
  int port() const override { return port_; }
  using LinkClient::request;
  Json request(const std::string& type, const Json& payload = Json::object(),
               std::optional<double> timeout_seconds = std::nullopt) override;

  double reconnect_delay() const { return reconnect_delay_; }
  double timeout() const { return timeout_; }
  bool running() const { return running_; }
  // Requests still waiting for their reply (for checks and diagnostics).
  std::size_t pending_count() const;

 private:
  struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool woken = false;
    std::optional<Json> reply;
  };

  void reader_loop();
  void read_messages(TcpStream& stream);
  void dispatch(Json message);
  void emit(const Json& message);
  void close_connection();
  void wait_reconnect_delay();

  const std::string host_;
  const int port_;
  const double reconnect_delay_;
  const double timeout_;
  const std::shared_ptr<instrument::Clock> clock_;

  mutable std::recursive_mutex lock_;  // connection and pending requests
  std::shared_ptr<TcpStream> connection_;
  std::map<std::string, std::shared_ptr<Waiter>> pending_;

  std::mutex callbacks_mutex_;
  std::vector<MessageCallback> callbacks_;

  std::atomic<bool> running_{false};
  std::atomic<bool> connected_{false};

  std::mutex thread_mutex_;  // reader thread handle and its end signal
  std::condition_variable thread_cv_;
  std::thread reader_;
  bool reader_done_ = true;
};

}  // namespace zyl::link
