/*
 * Serves SCPI clients over TCP: it accepts connections, cuts their bytes into lines and runs each
 * line in a session of its own. The acceptor hands a new stream to the connection threads, which
 * call serve(); that loop reads until the peer closes, an error is thrown or the listener stops.
 * The running flag is shared by start(), stop() and the serving threads, so it is set before
 * accepting begins and cleared before anything is torn down.
 */
#include "server/scpi_listener.hpp"

#include <cstring>

#include "instrument/logging.hpp"
#include "link/socket.hpp"
#include "server/scpi_session.hpp"
#include "server/server_log.hpp"

namespace zyl::server {

// The logger is read from options_, not from the parameter, which has been moved from by then;
// this relies on options_ being declared before logger_.
ScpiListener::ScpiListener(ZYLHardwareServer& server, ScpiListenerOptions options)
    : server_(server), options_(std::move(options)), logger_(options_.logger ? options_.logger : server_logger()) {}

ScpiListener::~ScpiListener() { stop(); }

void ScpiListener::start() {
  if (running_) return;
  // As the server's own connections are, but with this port's settings.
  const StreamSettings settings{options_.send_timeout_seconds, options_.keepalive_idle_seconds,
                                options_.keepalive_interval_seconds, options_.keepalive_probes};
  // The hooks look up connections_ when they run, so it may be created below, but it must exist
  // before the acceptor starts.
  acceptor_ = std::make_unique<ConnectionAcceptor>(
      "SCPI connection", server_.peer_admission(), settings, server_.clock(), logger_,
      ConnectionAcceptor::Hooks{
          [this](std::unique_ptr<link::TcpStream> stream, link::Ipv4Address address) {
            connections_->start(std::move(stream), address,
                                [this](link::TcpStream& connection, link::Ipv4Address peer) { serve(connection, peer); });
          },
          [this] { connections_->reap(); }});
  connections_ = std::make_unique<link::ConnectionThreads>(
      [this](link::Ipv4Address address) { server_.peer_admission().release(address); }, logger_, "SCPI client");
  // Set before accepting begins: a client served at once would otherwise find the flag false and
  // be dropped.
  running_ = true;
  try {
    acceptor_->start(options_.host, options_.port);
  } catch (...) {
    // Puts the listener back to stopped, so that start() can be tried again and stop() does
    // nothing.
    running_ = false;
    acceptor_.reset();
    throw;
  }
  // Asked from the acceptor because port 0 in the options means the real port is known only now.
  port_ = acceptor_->port();
  logger_->info("SCPI on {}:{}", options_.host, port_.load());
}

void ScpiListener::stop() {
  // The exchange lets one caller through, so a second stop(), such as the destructor's, returns at
  // once.
  if (!running_.exchange(false)) return;
  acceptor_->close();
  connections_->stop();
  acceptor_.reset();
}

// There is no thread holder before the first start(), which counts as no connections.
std::size_t ScpiListener::connection_count() const { return connections_ ? connections_->count() : 0; }

void ScpiListener::serve(link::TcpStream& stream, link::Ipv4Address address) {
  const std::string label = "SCPI " + link::address_text(address);
  const int session_id = server_.open_local_session(label, address);
  const std::string peer = stream.peer_text();
  logger_->info("SCPI client {} connected", peer);
  scpi::ScpiSession session(
      [this, session_id](const link::Json& request) { return server_.handle_local_request(session_id, request); },
      label, scpi::new_client_id("scpi", session_id));
  std::string line;
  bool overrun = false;  // dropping the rest of an overlong line
  char chunk[4096];
  try {
    while (running_) {
      const std::size_t received = stream.receive(chunk, sizeof chunk);
      // The peer closed its side; an unfinished line without its line feed is not run.
      if (received == 0) break;
      std::size_t begin = 0;
      while (begin < received) {
        // One chunk may hold several lines or only part of one, so the text gathers in line until
        // a line feed turns up.
        const char* newline = static_cast<const char*>(std::memchr(chunk + begin, '\n', received - begin));
        const std::size_t end = newline ? static_cast<std::size_t>(newline - chunk) : received;
        if (!overrun) {
          line.append(chunk + begin, end - begin);
          // Checked after appending, so the buffer can pass the limit by at most one chunk. With
          // the default, 65536 bytes are accepted and 65537 are not.
          if (line.size() > options_.max_line_bytes) {
            overrun = true;
            line.clear();
            line.shrink_to_fit();
          }
        }
        begin = end + 1;
        if (!newline) break;
        // The line feed ends the dropped line: the error is queued once, nothing of that line
        // runs, and the next one is read normally.
        if (overrun) {
          overrun = false;
          session.push_error(-363, "line longer than " + std::to_string(options_.max_line_bytes) + " bytes");
          continue;
        }
        const std::string reply = session.execute_message(line);
        line.clear();
        if (!reply.empty()) stream.send_all(reply);
      }
    }
  } catch (const std::exception& error) {
    logger_->warn("SCPI client {}: {}", peer, error.what());
  }
  // Closing the session gives back the control lock this connection held.
  server_.close_local_session(session_id);
  logger_->info("SCPI client {} disconnected", peer);
}

}  // namespace zyl::server
