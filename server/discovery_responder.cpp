/*
 * Answers UDP discovery queries, with one thread per bound socket running the same receive_loop. A
 * datagram has to parse, carry the discovery word, pass the sender filter and get a reply slot
 * before an answer is built and sent. running_ steers the threads: start() binds and then sets it,
 * and stop() clears it, joins, and only then frees the sockets the threads refer to.
 */
#include "server/discovery_responder.hpp"

#include "link/discovery.hpp"
#include "link/protocol_words.hpp"
#include "link/socket.hpp"

namespace zyl::server {
namespace {

bool is_loopback(const std::string& host) {
  const auto address = link::parse_ipv4(host);
  // A host that is not an IPv4 address counts as loopback only if it is the name "localhost".
  if (!address) return host == "localhost";
  return address->is_loopback();
}

}  // namespace

DiscoveryResponder::DiscoveryResponder(std::string host, std::uint16_t port, ReplyBuilder reply,
                                       std::shared_ptr<spdlog::logger> logger, SenderFilter sender_allowed)
    : host_(std::move(host)),
      port_(port),
      reply_(std::move(reply)),
      logger_(std::move(logger)),
      sender_allowed_(std::move(sender_allowed)) {}

DiscoveryResponder::~DiscoveryResponder() { stop(); }

void DiscoveryResponder::start() {
  if (running_) return;
  served_socket_ = std::make_unique<link::UdpSocket>();
  served_socket_->bind(host_, port_);
  if (is_loopback(host_)) {
    try {
      auto socket = std::make_unique<link::UdpSocket>();
      socket->bind(link::LOOPBACK_BROADCAST, port_);
      // Stored only once bound, so a failed bind leaves the member empty and no second thread
      // starts.
      broadcast_socket_ = std::move(socket);
    } catch (const std::exception& error) {
      logger_->warn("Discovery broadcasts on loopback are not heard: {}", error.what());
    }
  }
  // Set before the threads start, or their loops could end at once.
  running_ = true;
  threads_.emplace_back([this] { receive_loop(*served_socket_); });
  if (broadcast_socket_) threads_.emplace_back([this] { receive_loop(*broadcast_socket_); });
}

void DiscoveryResponder::stop() {
  // Makes a repeated stop harmless, such as the destructor's after an explicit one.
  if (!running_.exchange(false)) return;
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  broadcast_socket_.reset();
  served_socket_.reset();
}

void DiscoveryResponder::receive_loop(link::UdpSocket& socket) {
  while (running_) {
    std::optional<link::Datagram> datagram;
    try {
      datagram = socket.receive(0.2, link::MAX_DISCOVERY_DATAGRAM_BYTES);
    } catch (const std::exception& error) {
      logger_->warn("Discovery socket: {}", error.what());
      return;
    }
    if (!datagram) continue;
    link::Json query;
    try {
      query = link::parse_message(link::utf8_replace_invalid(datagram->data));
    } catch (const std::exception&) {
      continue;
    }
    if (query.value("type", link::Json()) != link::DISCOVERY_MAGIC) continue;
    if (sender_allowed_ && !sender_allowed_(datagram->sender)) continue;
    // Asked last, so ignored datagrams use up no slots.
    if (!take_reply_slot()) continue;
    try {
      served_socket_->send_to(datagram->sender, datagram->sender_port, link::encode_json(reply_()));
    } catch (const std::exception& error) {
      logger_->warn("Discovery reply to {} failed: {}", link::address_text(datagram->sender), error.what());
    }
  }
}

bool DiscoveryResponder::take_reply_slot() {
  // Both receiving threads draw on the same allowance.
  std::lock_guard guard(rate_mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (now - window_start_ >= std::chrono::seconds(1)) {
    window_start_ = now;
    replies_in_window_ = 0;
  }
  // The count before the increment is compared: 0 to 19 pass, and the 21st query in a window sees
  // 20 and gets no reply.
  return replies_in_window_++ < MAX_REPLIES_PER_SECOND;
}

}  // namespace zyl::server
