#include "server/connection_acceptor.hpp"

#include <algorithm>

#include "link/clock_wait.hpp"

namespace zyl::server {

namespace {

// Longest pause after a failed accept (descriptors or threads used up).
constexpr double MAX_ACCEPT_BACKOFF_SECONDS = 1.0;
// How soon ended connections give back their threads and descriptors.
constexpr double REAP_INTERVAL_SECONDS = 0.5;

// Says something once per burst: the first time after `quiet` seconds
// without it.
class LogThrottle {
 public:
  bool first(double now, double quiet = 10.0) {
    const bool say = now - last_ >= quiet;
    if (say) last_ = now;
    return say;
  }

 private:
  double last_ = -1e18;
};

}  // namespace

ConnectionAcceptor::ConnectionAcceptor(std::string what, PeerAdmission& admission, StreamSettings settings,
                                       std::shared_ptr<instrument::Clock> clock,
                                       std::shared_ptr<spdlog::logger> logger, Hooks hooks)
    : what_(std::move(what)),
      admission_(admission),
      settings_(settings),
      clock_(std::move(clock)),
      logger_(std::move(logger)),
      hooks_(std::move(hooks)) {}

ConnectionAcceptor::~ConnectionAcceptor() { close(); }

bool ConnectionAcceptor::start(const std::string& host, int port) {
  std::lock_guard hold(mutex_);
  if (closed_) return false;
  if (listener_) return true;
  auto listener = link::TcpListener::listen(host, static_cast<std::uint16_t>(port));
  {
    std::lock_guard waiting(wait_mutex_);
    accepting_ = true;
  }
  auto* accepting = listener.get();
  thread_ = std::thread([this, accepting] { accept_loop(*accepting); });
  port_ = listener->port();
  listener_ = std::move(listener);
  return true;
}

void ConnectionAcceptor::stop() {
  std::lock_guard hold(mutex_);
  if (!listener_) return;
  {
    std::lock_guard waiting(wait_mutex_);
    accepting_ = false;
    wait_cv_.notify_all();
  }
  listener_->shutdown();
  if (thread_.joinable()) thread_.join();
  // Nothing accepts any more: the port is refused from here on, rather than
  // letting clients into the kernel's queue to sit there seemingly connected.
  listener_.reset();
}

void ConnectionAcceptor::close() {
  stop();
  std::lock_guard hold(mutex_);
  closed_ = true;
}

void ConnectionAcceptor::reopen() {
  std::lock_guard hold(mutex_);
  closed_ = false;
}

int ConnectionAcceptor::port() const {
  std::lock_guard hold(mutex_);
  return port_;
}

bool ConnectionAcceptor::wait_unless_stopped(double seconds) {
  std::unique_lock waiting(wait_mutex_);
  link::wait_on_clock(wait_cv_, waiting, *clock_, seconds, [this] { return !accepting_; });
  return accepting_;
}

void ConnectionAcceptor::accept_loop(link::TcpListener& listener) {
  double backoff = 0.0;
  LogThrottle accept_failures;
  LogThrottle refusals;
  for (;;) {
    std::unique_ptr<link::TcpStream> stream;
    try {
      stream = listener.accept(REAP_INTERVAL_SECONDS);
    } catch (const std::exception& error) {
      // Out of descriptors, most likely: the waiting connection stays queued
      // and accept would fail again at once, so pause instead of spinning.
      if (accept_failures.first(clock_->monotonic())) logger_->error("{} accept failed: {}", what_, error.what());
      backoff = std::min(MAX_ACCEPT_BACKOFF_SECONDS, backoff > 0 ? backoff * 2 : 0.05);
      if (!wait_unless_stopped(backoff)) break;
      continue;
    }
    if (!stream && listener.is_shut_down()) break;
    backoff = 0.0;
    if (stream) {
      const std::string peer = stream->peer_text();
      const auto address = stream->peer_address();
      const auto verdict = address ? admission_.admit(*address) : PeerAdmission::Verdict::not_allowed;
      if (verdict == PeerAdmission::Verdict::admitted) {
        stream->set_send_timeout(settings_.send_timeout_seconds);
        stream->set_keepalive(settings_.keepalive_idle_seconds, settings_.keepalive_interval_seconds,
                              settings_.keepalive_probes);
        hooks_.admitted(std::move(stream), *address);
      } else if (refusals.first(clock_->monotonic())) {
        // Closed at once (by the stream's end), without a hello.
        logger_->warn("{} from {} refused: {}", what_, peer, to_text(verdict));
      }
    }
    // Ended connections hold their descriptors until their threads are joined.
    if (hooks_.reap) hooks_.reap();
  }
}

}  // namespace zyl::server
