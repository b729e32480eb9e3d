#include "server/session_registry.hpp"

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <stdexcept>
#include <thread>

#include "link/clock_wait.hpp"
#include "link/error_kind.hpp"
#include "server/replies.hpp"
#include "server/shared_state_rules.hpp"

namespace zyl::server {

using link::Json;

namespace {

// Ids one connection may name: a client has one, a bridge a few.
constexpr std::size_t MAX_CLIENT_IDS_PER_SESSION = 8;
// How long a dropped connection's queued lines may take to go out.
constexpr double DROP_DRAIN_SECONDS = 2.0;

// Ended sessions leave their buffers free inside the allocator, which keeps
// the pages resident; a burst of connections would hold its peak for good.
void return_free_memory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace

struct SessionRegistry::Session {
  int id = 0;
  std::string peer;
  std::shared_ptr<link::TcpStream> stream;  // none for a local session
  std::optional<link::Ipv4Address> address;  // counted by the admission while set
  bool unit_local = false;                  // the unit's own screen on 127.0.0.1
  std::mutex queue_mutex;
  std::condition_variable queue_cv;
  std::deque<std::string> queue;
  std::size_t queued_bytes = 0;
  bool sending = false;  // the writer holds a line it took off the queue
  bool closing = false;
  bool writer_done = false;
  std::thread reader, writer;
};

SessionRegistry::SessionRegistry(PeerAdmission& admission, std::size_t max_queued_bytes,
                                 std::shared_ptr<instrument::Clock> clock, std::shared_ptr<spdlog::logger> logger,
                                 Hooks hooks)
    : admission_(admission),
      max_queued_bytes_(max_queued_bytes),
      clock_(std::move(clock)),
      logger_(std::move(logger)),
      hooks_(std::move(hooks)) {}

SessionRegistry::~SessionRegistry() { close_all(); }

void SessionRegistry::serve(std::unique_ptr<link::TcpStream> stream, link::Ipv4Address address) {
  auto session = std::make_shared<Session>();
  session->peer = stream->peer_text();
  session->address = address;
  session->unit_local = is_unit_local(address);
  session->stream = std::move(stream);
  {
    std::lock_guard guard(mutex_);
    session->id = next_id_++;
    sessions_[session->id] = session;
  }
  // Pushes made from here on are queued behind the greeting, which goes
  // first: the writer does not run yet.
  const auto greeting = hooks_.greeting(session->id);
  {
    std::lock_guard hold(session->queue_mutex);
    for (auto line = greeting.rbegin(); line != greeting.rend(); ++line) {
      session->queued_bytes += line->size();
      session->queue.push_front(*line);
    }
  }
  try {
    session->writer = std::thread([this, session] { write_loop(session); });
    session->reader = std::thread([this, session] { read_loop(session); });
  } catch (const std::system_error& error) {
    // No thread to be had: this client is turned away, the others go on.
    {
      std::lock_guard guard(mutex_);
      sessions_.erase(session->id);
    }
    {
      std::lock_guard hold(session->queue_mutex);
      session->closing = true;
      session->queue.clear();
      session->queue_cv.notify_all();
    }
    session->stream->shutdown();
    if (session->writer.joinable()) session->writer.join();
    release_admission(*session);
    logger_->error("Connection from {} dropped: {}", session->peer, error.what());
    hooks_.ended(session->id);
    return;
  }
  hooks_.opened(session->id);
  logger_->info("Client {} connected ({} connected)", session->peer, count());
}

int SessionRegistry::open_local(const std::string& label, bool unit_local) {
  auto session = std::make_shared<Session>();
  session->peer = label;
  session->unit_local = unit_local;
  {
    std::lock_guard guard(mutex_);
    session->id = next_id_++;
    sessions_[session->id] = session;
  }
  hooks_.opened(session->id);
  return session->id;
}

void SessionRegistry::close_local(int session) {
  if (auto found = find(session)) end_session(found);
}

std::optional<bool> SessionRegistry::unit_local(int session) const {
  if (auto found = find(session)) return found->unit_local;
  return std::nullopt;
}

std::shared_ptr<SessionRegistry::Session> SessionRegistry::find(int session) const {
  std::lock_guard guard(mutex_);
  const auto found = sessions_.find(session);
  return found != sessions_.end() ? found->second : nullptr;
}

void SessionRegistry::push(const std::string& line, int except) {
  std::lock_guard guard(mutex_);
  for (auto& [id, session] : sessions_) {
    if (id != except) enqueue(*session, line);
  }
}

std::size_t SessionRegistry::count() const {
  std::lock_guard guard(mutex_);
  return sessions_.size();
}

void SessionRegistry::bind_client_id(int session, const std::string& client_id) {
  if (client_id.size() > MAX_CLIENT_ID_BYTES) {
    throw link::BadRequestError("'client_id' is longer than " + std::to_string(MAX_CLIENT_ID_BYTES) + " bytes");
  }
  std::lock_guard guard(mutex_);
  const auto bound = client_sessions_.find(client_id);
  if (bound != client_sessions_.end()) {
    // An id is a name, not a credential: it acts only on the connection
    // that first used it, however it became known to others.
    if (bound->second != session) throw link::BadRequestError("Client id is in use by another connection");
    return;
  }
  const auto named = std::count_if(client_sessions_.begin(), client_sessions_.end(),
                                   [&](const auto& entry) { return entry.second == session; });
  if (static_cast<std::size_t>(named) >= MAX_CLIENT_IDS_PER_SESSION) {
    throw link::BadRequestError("Too many client ids on one connection");
  }
  client_sessions_[client_id] = session;
}

void SessionRegistry::read_loop(const std::shared_ptr<Session>& session) {
  try {
    link::LineReader reader(*session->stream, link::MAX_LINE_BYTES);
    while (auto line = reader.read_line()) {
      Json request;
      try {
        request = link::parse_message(*line);
      } catch (const std::exception& error) {
        // The parser's text quotes the line, whose bytes need not be UTF-8.
        const std::runtime_error malformed(std::string("Malformed request: ") + error.what());
        enqueue(*session, link::encode_line(failed_reply(nullptr, malformed)));
        continue;
      }
      enqueue(*session, link::encode_line(hooks_.handle(session->id, session->unit_local, request)));
    }
  } catch (const std::exception& error) {
    logger_->warn("Client {}: {}", session->peer, error.what());
  }
  end_session(session);
}

void SessionRegistry::write_loop(const std::shared_ptr<Session>& session) {
  write_queued_lines(*session);
  // Whatever ended the session, the peer sees the end once every line it was
  // owed is out; its address counts until then.
  session->stream->shutdown();
  release_admission(*session);
  std::lock_guard hold(session->queue_mutex);
  session->writer_done = true;
}

void SessionRegistry::release_admission(Session& session) {
  std::optional<link::Ipv4Address> address;
  {
    std::lock_guard hold(session.queue_mutex);
    address = std::exchange(session.address, std::nullopt);
  }
  if (address) admission_.release(*address);
}

void SessionRegistry::write_queued_lines(Session& session) {
  for (;;) {
    std::string line;
    {
      std::unique_lock hold(session.queue_mutex);
      session.queue_cv.wait(hold, [&] { return session.closing || !session.queue.empty(); });
      if (session.queue.empty()) return;
      line = std::move(session.queue.front());
      session.queue.pop_front();
      session.queued_bytes -= line.size();
      session.sending = true;
    }
    try {
      session.stream->send_all(line);
      std::lock_guard hold(session.queue_mutex);
      session.sending = false;
      // drop() waits for the queue to be written out.
      session.queue_cv.notify_all();
    } catch (const std::exception&) {
      std::lock_guard hold(session.queue_mutex);
      session.sending = false;
      session.closing = true;
      session.queue.clear();
      session.queued_bytes = 0;
      session.queue_cv.notify_all();
      return;
    }
  }
}

void SessionRegistry::enqueue(Session& session, const std::string& line) {
  if (!session.stream) return;
  std::lock_guard hold(session.queue_mutex);
  if (session.closing) return;
  if (session.queued_bytes + line.size() > max_queued_bytes_) {
    // A client that stopped reading must not make the server grow for ever;
    // dropping it also releases its control and its uploads.
    logger_->warn("Client {} stopped reading; dropped", session.peer);
    session.closing = true;
    session.queue.clear();
    session.queued_bytes = 0;
    session.stream->shutdown();
  } else {
    session.queued_bytes += line.size();
    session.queue.push_back(line);
  }
  session.queue_cv.notify_all();
}

void SessionRegistry::end_session(const std::shared_ptr<Session>& session) {
  std::size_t count;
  {
    std::lock_guard guard(mutex_);
    if (sessions_.erase(session->id) == 0) return;
    for (auto it = client_sessions_.begin(); it != client_sessions_.end();) {
      it = it->second == session->id ? client_sessions_.erase(it) : std::next(it);
    }
    if (session->stream) finished_.push_back(session);
    count = sessions_.size();
  }
  if (session->stream) {
    // The writer still sends the replies of the requests read so far (a
    // peer may close its sending side and wait for them), then closes the
    // connection; the send time-out bounds a peer that does not read.
    std::lock_guard hold(session->queue_mutex);
    session->closing = true;
    session->queue_cv.notify_all();
  }
  hooks_.ended(session->id);
  logger_->info("Client {} disconnected ({} connected)", session->peer, count);
}

void SessionRegistry::reap_finished() {
  // A writer may still be sending to a peer that reads slowly: that session
  // stays for a later round rather than holding up the accepting thread.
  std::vector<std::shared_ptr<Session>> done;
  {
    std::lock_guard guard(mutex_);
    std::erase_if(finished_, [&](const std::shared_ptr<Session>& session) {
      std::lock_guard hold(session->queue_mutex);
      if (session->writer_done) done.push_back(session);
      return session->writer_done;
    });
  }
  for (auto& session : done) {
    if (session->reader.joinable()) session->reader.join();
    if (session->writer.joinable()) session->writer.join();
  }
  if (!done.empty()) {
    done.clear();  // the sessions' own memory first
    return_free_memory();
  }
}

void SessionRegistry::drop(int session_id) {
  std::vector<std::shared_ptr<Session>> dropped;
  {
    std::lock_guard guard(mutex_);
    for (auto& [id, session] : sessions_) {
      if (session->stream && (session_id == 0 || id == session_id)) dropped.push_back(session);
    }
  }
  for (auto& session : dropped) {
    {
      std::unique_lock hold(session->queue_mutex);
      // Sent means written, not only taken off the queue.
      link::wait_on_clock(session->queue_cv, hold, *clock_, DROP_DRAIN_SECONDS,
                          [&] { return (session->queue.empty() && !session->sending) || session->closing; });
    }
    session->stream->shutdown();
  }
}

void SessionRegistry::close_all() {
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard guard(mutex_);
    for (auto& [id, session] : sessions_) sessions.push_back(session);
    sessions.insert(sessions.end(), finished_.begin(), finished_.end());
  }
  for (auto& session : sessions) {
    if (session->stream) session->stream->shutdown();
    std::lock_guard hold(session->queue_mutex);
    session->closing = true;
    session->queue_cv.notify_all();
  }
  for (auto& session : sessions) {
    if (session->reader.joinable()) session->reader.join();
    if (session->writer.joinable()) session->writer.join();
  }
  std::lock_guard guard(mutex_);
  finished_.clear();
  sessions_.clear();
  client_sessions_.clear();
}

}  // namespace zyl::server
