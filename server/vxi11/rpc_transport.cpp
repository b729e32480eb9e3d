/*
 * Moves RPC records over TCP and runs the service that accepts the connections.
 * TcpService::accept_loop() has its own thread and passes each stream to admit(), which refuses it
 * or hands it with the handler to connections_. A handler can call serve_rpc_stream(), which reads
 * records, has them answered and sends the replies until the stream ends, then returns the reason
 * as text. receive_record() is the reading half for a client.
 */
#include "server/vxi11/rpc_transport.hpp"

#include <chrono>

#include "link/errors.hpp"

namespace zyl::server::vxi11 {

std::optional<std::string> receive_record(link::TcpStream& stream, RecordAssembler& assembler, std::string& pending) {
  std::string_view input(pending);
  for (;;) {
    const auto status = assembler.feed(input);
    if (status == RecordAssembler::Status::RECORD) break;
    if (status != RecordAssembler::Status::NEED_MORE) return std::nullopt;
    char chunk[4096];
    const std::size_t got = stream.receive(chunk, sizeof chunk);
    if (got == 0) throw link::LinkConnectionError("the RPC server closed the connection");
    // NEED_MORE means feed() took all of input, so pending now holds just the new chunk. input
    // must be set again, as the old view may point to freed memory.
    pending.assign(input);
    pending.append(chunk, got);
    input = pending;
  }
  // Bytes beyond this record belong to the next one; the caller must pass the same pending again.
  pending.assign(input);
  std::string record = assembler.record();
  assembler.next();
  return record;
}

std::string serve_rpc_stream(link::TcpStream& stream, const RpcStreamOptions& options, instrument::Clock& clock,
                             const MessageAnswer& answer) {
  RecordAssembler assembler(options.limits);
  char chunk[16 * 1024];
  std::optional<double> record_deadline;
  try {
    for (;;) {
      if (assembler.in_record()) {
        // Set once per record and not moved by further bytes, so a peer sending one byte at a time
        // cannot hold the connection: with 10 s allowed, a byte after 9 s leaves 1 s.
        if (!record_deadline) record_deadline = clock.monotonic() + options.record_timeout_seconds;
        const double left = *record_deadline - clock.monotonic();
        if (left <= 0) return "record not completed in time";
        stream.set_receive_timeout(left);
      } else {
        record_deadline.reset();
        stream.set_receive_timeout(options.idle_timeout_seconds);
      }
      const std::size_t received = stream.receive(chunk, sizeof chunk);
      if (received == 0) return assembler.in_record() ? "closed inside a record" : "closed by the peer";
      std::string_view input(chunk, received);
      while (!input.empty()) {
        switch (assembler.feed(input)) {
          case RecordAssembler::Status::NEED_MORE:
            break;
          case RecordAssembler::Status::TOO_LARGE:
            return "record larger than " + std::to_string(options.limits.max_record_bytes) + " bytes";
          case RecordAssembler::Status::TOO_MANY_FRAGMENTS:
            return "record of more than " + std::to_string(options.limits.max_fragments) + " fragments";
          case RecordAssembler::Status::RECORD: {
            const auto reply = answer(assembler.record());
            if (!reply) return "message that is no call";
            stream.send_all(frame_record(*reply));
            assembler.next();
            // The next record may already have begun in this chunk and gets its full time.
            record_deadline.reset();
            break;
          }
        }
      }
    }
  } catch (const link::LinkTimeoutError&) {
    return assembler.in_record() ? "record not completed in time" : "quiet for too long";
  } catch (const std::exception& error) {
    return error.what();
  }
}

// connections_ is built from the members options_, logger_ and name_, so the class must declare it
// after them.
TcpService::TcpService(std::string name, TcpServiceOptions options, Handler handler,
                       std::shared_ptr<spdlog::logger> logger)
    : name_(std::move(name)),
      options_(std::move(options)),
      handler_(std::move(handler)),
      logger_(std::move(logger)),
      connections_(options_.admission.release, logger_, name_ + " connection") {}

TcpService::~TcpService() { stop(); }

void TcpService::start() {
  if (running_) return;
  listener_ = link::TcpListener::listen(options_.host, options_.port);
  port_ = listener_->port();
  // Set only once listening has worked, so a failed start() can be repeated, and before the
  // thread, whose loop would end at once on false.
  running_ = true;
  accept_thread_ = std::thread([this] { accept_loop(); });
  logger_->info("{} on {}:{}", name_, options_.host, port_.load());
}

void TcpService::stop() {
  if (!running_.exchange(false)) return;
  // Order matters: the accept loop is ended and joined first so that no connection is added while
  // the open ones are stopped. The listener goes last because the loop uses it.
  listener_->shutdown();
  if (accept_thread_.joinable()) accept_thread_.join();
  connections_.stop();
  listener_.reset();
}

std::size_t TcpService::connection_count() const { return connections_.count(); }

void TcpService::accept_loop() {
  while (running_) {
    std::unique_ptr<link::TcpStream> stream;
    try {
      stream = listener_->accept(0.5);
    } catch (const std::exception& error) {
      // Out of descriptors, most likely: pause rather than spin.
      logger_->error("{} accept failed: {}", name_, error.what());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // Also runs when accept gives no stream within 0.5 s, so reaping does not depend on new
    // connections.
    connections_.reap();
    if (!stream && listener_->is_shut_down()) break;
    if (stream) admit(std::move(stream));
  }
}

void TcpService::admit(std::unique_ptr<link::TcpStream> stream) {
  const auto peer = stream->peer_address();
  const std::string peer_text = stream->peer_text();
  if (!peer) return;
  // Checked before admission.admit, as a peer refused after it would leave here with no matching
  // release. With a limit of 8, the ninth connection is refused.
  if (connection_count() >= options_.max_connections) {
    logger_->warn("{} connection from {} refused: {} connections open", name_, peer_text, options_.max_connections);
    return;  // closed by the stream's destructor
  }
  if (options_.admission.admit && !options_.admission.admit(*peer)) {
    logger_->warn("{} connection from {} refused", name_, peer_text);
    return;
  }
  stream->set_send_timeout(options_.send_timeout_seconds);
  stream->set_keepalive(options_.keepalive_idle_seconds, options_.keepalive_interval_seconds,
                        options_.keepalive_probes);
  connections_.start(std::move(stream), *peer, handler_);
}

}  // namespace zyl::server::vxi11
