#include "link/network_client.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "link/clock_wait.hpp"
#include "link/errors.hpp"
#include "link/socket.hpp"

namespace zyl::link {

Json build_request(const std::string& type, const std::string& id, const Json& payload) {
  if (!payload.is_null() && !payload.is_object()) throw std::invalid_argument("Request payload must be an object");
  Json message = Json::object();
  message["type"] = type;
  message["id"] = id;
  if (payload.is_object()) {
    for (const auto& [key, value] : payload.items()) {
      if (key == "type" || key == "id") throw std::invalid_argument("Payload member must not be named '" + key + "'");
      message[key] = value;
    }
  }
  return message;
}

ZYLNetworkClient::ZYLNetworkClient(std::string host, int port, double reconnect_delay, double timeout,
                                   std::shared_ptr<instrument::Clock> clock)
    : host_(std::move(host)),
      port_(port),
      reconnect_delay_(reconnect_delay),
      timeout_(timeout),
      clock_(clock ? std::move(clock) : instrument::system_clock()) {}

ZYLNetworkClient::~ZYLNetworkClient() {
  {
    std::lock_guard guard(thread_mutex_);
    if (reader_.get_id() == std::this_thread::get_id()) {
      // The reader would have to join itself and then go on inside a freed
      // object; fail plainly instead of undefined.
      std::fputs("ZYLNetworkClient destroyed by one of its own callbacks; release it from another thread\n", stderr);
      std::abort();
    }
  }
  stop();
  std::thread reader;
  {
    std::lock_guard guard(thread_mutex_);
    reader = std::move(reader_);
  }
  if (reader.joinable()) reader.join();
}

void ZYLNetworkClient::add_callback(MessageCallback callback) {
  std::lock_guard guard(callbacks_mutex_);
  callbacks_.push_back(std::move(callback));
}

void ZYLNetworkClient::start() {
  std::unique_lock guard(thread_mutex_);
  if (running_) return;
  if (reader_.joinable()) {
    // A previous stop gave up waiting; that reader ends on its own soon.
    std::thread previous = std::move(reader_);
    guard.unlock();
    previous.join();
    guard.lock();
    if (running_) return;
  }
  running_ = true;
  reader_done_ = false;
  reader_ = std::thread([this] { reader_loop(); });
}

void ZYLNetworkClient::stop() {
  {
    std::lock_guard guard(thread_mutex_);
    running_ = false;
  }
  thread_cv_.notify_all();
  close_connection();
  std::unique_lock guard(thread_mutex_);
  // Called from a callback on the reader itself: it ends on its own.
  if (reader_.get_id() == std::this_thread::get_id()) return;
  // The reader ends promptly once its read is cut; never wait longer than 2 s.
  thread_cv_.wait_for(guard, std::chrono::seconds(2), [this] { return reader_done_; });
  if (reader_done_ && reader_.joinable()) {
    std::thread finished = std::move(reader_);
    guard.unlock();
    finished.join();
  }
}

std::size_t ZYLNetworkClient::pending_count() const {
  std::lock_guard guard(lock_);
  return pending_.size();
}

Json ZYLNetworkClient::request(const std::string& type, const Json& payload, std::optional<double> timeout_seconds) {
  const std::string id = random_uuid_hex();
  const std::string line = encode_line(build_request(type, id, payload));
  // The time allowed counts from the request, not from the end of its send.
  const double wait_seconds = timeout_seconds ? std::max(0.1, *timeout_seconds) : timeout_;
  const double deadline = clock_->monotonic() + wait_seconds;
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard guard(lock_);
    if (!connection_) throw LinkConnectionError("Not connected to ZYL server");
    pending_[id] = waiter;
    try {
      connection_->send_all(line);
    } catch (const std::exception& error) {
      pending_.erase(id);
      // Part of the line may be on the stream already, and the next line
      // would be glued onto it: drop the connection so the reader starts
      // afresh on a new one.
      close_connection();
      throw LinkConnectionError(error.what());
    }
  }
  bool woken;
  {
    std::unique_lock wait_lock(waiter->mutex);
    woken = wait_until_clock(waiter->cv, wait_lock, *clock_, deadline, [&] { return waiter->woken; });
  }
  {
    std::lock_guard guard(lock_);
    pending_.erase(id);
  }
  if (!woken) throw LinkTimeoutError("Timed out waiting for server reply to " + type);
  std::optional<Json> reply;
  {
    std::lock_guard wait_lock(waiter->mutex);
    reply = std::move(waiter->reply);
  }
  if (!reply) throw LinkConnectionError("Server connection closed before reply");
  const auto ok = reply->find("ok");
  if (ok == reply->end() || !ok->is_boolean() || !ok->get<bool>()) {
    const auto error = reply->find("error");
    std::string text = (error == reply->end() || error->is_null()) ? "" : value_text(*error);
    throw LinkRejectionError(text.empty() ? "Server rejected request" : text, reply_error_kind(*reply));
  }
  return std::move(*reply);
}

void ZYLNetworkClient::reader_loop() {
  while (running_) {
    std::string error;
    bool opened = false;
    try {
      std::shared_ptr<TcpStream> stream =
          TcpStream::connect(host_, static_cast<std::uint16_t>(port_), timeout_, [this] { return !running_; });
      {
        std::lock_guard guard(lock_);
        if (!running_) break;  // stopped meanwhile: close at once, report nothing
        stream->set_send_timeout(timeout_);
        connection_ = stream;
        connected_ = true;
        opened = true;
      }
      emit(Json{{"type", "client_connected"}, {"host", host_}, {"port", port_}});
      read_messages(*stream);
      error = "Server closed the connection";
    } catch (const std::exception& failure) {
      // A parse error quotes the bad line, whose bytes need not be UTF-8:
      // callbacks get a text that can be printed and sent on.
      error = utf8_replace_invalid(failure.what());
    }
    connected_ = false;
    if (opened || running_) emit(Json{{"type", "client_disconnected"}, {"error", error}});
    close_connection();
    wait_reconnect_delay();
  }
  connected_ = false;
  std::lock_guard guard(thread_mutex_);
  reader_done_ = true;
  thread_cv_.notify_all();
}

void ZYLNetworkClient::read_messages(TcpStream& stream) {
  LineReader reader(stream, MAX_LINE_BYTES);
  while (auto line = reader.read_line()) {
    dispatch(parse_message(*line));
  }
}

void ZYLNetworkClient::dispatch(Json message) {
  const auto type = message.find("type");
  if (type != message.end() && type->is_string() && type->get_ref<const std::string&>() == "reply") {
    const auto id = message.find("id");
    const std::string id_text = id == message.end() ? "None" : value_text(*id);
    std::lock_guard guard(lock_);
    const auto pending = pending_.find(id_text);
    if (pending != pending_.end()) {
      auto& waiter = *pending->second;
      std::lock_guard wait_lock(waiter.mutex);
      if (!waiter.woken) {
        waiter.reply = std::move(message);
        waiter.woken = true;
        waiter.cv.notify_all();
        return;
      }
    }
  }
  emit(message);
}

void ZYLNetworkClient::emit(const Json& message) {
  std::vector<MessageCallback> callbacks;
  {
    std::lock_guard guard(callbacks_mutex_);
    callbacks = callbacks_;
  }
  for (const auto& callback : callbacks) {
    try {
      callback(message);
    } catch (...) {
      // A failing observer must not break the link or the other observers.
    }
  }
}

void ZYLNetworkClient::close_connection() {
  std::shared_ptr<TcpStream> connection;
  {
    std::lock_guard guard(lock_);
    connection = std::move(connection_);
    connection_.reset();
    for (auto& [id, waiter] : pending_) {
      std::lock_guard wait_lock(waiter->mutex);
      waiter->woken = true;
      waiter->cv.notify_all();
    }
  }
  // Cut the stream so a blocked read returns; the descriptor closes when the
  // last holder (possibly the reader) lets go of it.
  if (connection) connection->shutdown();
}

void ZYLNetworkClient::wait_reconnect_delay() {
  std::unique_lock guard(thread_mutex_);
  wait_on_clock(thread_cv_, guard, *clock_, reconnect_delay_, [this] { return !running_; });
}

}  // namespace zyl::link
