#include "server/hardware_server.hpp"

#include "server/server_log.hpp"
#include <malloc.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "instrument/errors.hpp"
#include "instrument/logging.hpp"
#include "instrument/parsing.hpp"
#include "link/clock_wait.hpp"
#include "link/error_kind.hpp"
#include "link/json_members.hpp"
#include "link/record_json.hpp"
#include "link/socket.hpp"
#include "server/discovery_responder.hpp"
#include "server/error_kinds.hpp"
#include "server/firmware_update_service.hpp"
#include "server/shared_state_rules.hpp"

namespace zyl::server {

using link::Json;

namespace {

// Longest pause after a failed accept (descriptors or threads used up).
constexpr double MAX_ACCEPT_BACKOFF_SECONDS = 1.0;
// How soon ended sessions give back their threads and descriptors.
constexpr double REAP_INTERVAL_SECONDS = 0.5;
// Ids one connection may name: a client has one, a bridge a few.
constexpr std::size_t MAX_CLIENT_IDS_PER_SESSION = 8;

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Requests that act for the client id they carry.
bool acts_for_client(const std::string& type) {
  return type == "acquire_control" || type == "release_control" || type == "set_multi_session" ||
         type.rfind("firmware_", 0) == 0 || type.rfind("software_update_", 0) == 0;
}

// Requests that change the unit: every command that writes, the shared setup,
// and the steps of an update that start or feed it. Cancelling one's own
// upload and every read stay open.
bool changes_unit(const std::string& type, const Json& request) {
  if (type == "command") {
    const auto name = request.find("name");
    const bool read = name != request.end() && name->is_string() &&
                      (*name == "read_sweep_activity" || *name == "get_device_info");
    return !read;
  }
  return type == "update_shared_gui_state" || type == "firmware_request_picker" ||
         type == "firmware_upload_begin" || type == "firmware_upload_chunk" || type == "firmware_upload_commit" ||
         type == "software_update_prepare" || type == "software_update_begin" || type == "software_update_chunk" ||
         type == "software_update_commit";
}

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

// What the controller says when it has no verified module.
constexpr std::string_view NOT_VERIFIED = "A verified device connection is required";

// Ended sessions leave their buffers free inside the allocator, which keeps
// the pages resident; a burst of connections would hold its peak for good.
void return_free_memory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace

struct ZYLHardwareServer::Session {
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

ZYLHardwareServer::ZYLHardwareServer(std::shared_ptr<ServedInstrument> instrument, HardwareServerOptions options)
    : instrument_(std::move(instrument)),
      options_(std::move(options)),
      logger_(options_.logger ? options_.logger : server_logger()),
      clock_(options_.clock ? options_.clock : instrument::system_clock()),
      admission_(options_.allowed_networks, options_.connection_limits) {}

ZYLHardwareServer::~ZYLHardwareServer() { stop(); }

void ZYLHardwareServer::start() {
  if (running_) return;
  stopping_ = false;
  const bool connected = connect_instrument();
  {
    std::lock_guard guard(mutex_);
    shared_ = Json{{"sweep", Json::object()},
                   {"cw", Json::object()},
                   {"ui", Json::object()},
                   {"device", device_locked()},
                   {"firmware", Json{{"phase", "idle"}, {"progress", 0}, {"message", ""}}},
                   {"software_update", Json{{"phase", "idle"}, {"progress", 0}, {"message", ""}}}};
    shared_revision_ = 1;
  }
  start_update_services();
  listener_ = link::TcpListener::listen(options_.host, static_cast<std::uint16_t>(options_.port));
  port_ = listener_->port();
  if (options_.discovery) {
    try {
      auto responder = std::make_unique<DiscoveryResponder>(
          options_.host, static_cast<std::uint16_t>(port_.load()), [this] { return discovery_reply(); }, logger_,
          [this](link::Ipv4Address sender) { return admission_.allowed(sender); });
      responder->start();
      discovery_ = std::move(responder);
    } catch (const std::exception& error) {
      logger_->warn("Discovery replies are off: {}", error.what());
    }
  }
  // Read before the client threads start: a client's request may replace
  // the identity at once.
  std::string model;
  {
    std::lock_guard guard(mutex_);
    model = identity_ ? identity_->model : "instrument";
  }
  running_ = true;
  {
    std::lock_guard hold(accept_mutex_);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  if (options_.state_poll_seconds > 0) poll_thread_ = std::thread([this] { poll_loop(); });
  if (!options_.reverify_delays_seconds.empty()) reverify_thread_ = std::thread([this] { reverify_loop(); });
  if (connected) {
    logger_->info("Serving {} on {}:{}", model, options_.host, port_.load());
  } else {
    logger_->warn("Serving on {}:{} without the instrument; its firmware can still be flashed", options_.host,
                  port_.load());
  }
}

bool ZYLHardwareServer::connect_instrument() {
  std::lock_guard hold(instrument_mutex_);
  try {
    instrument_->connect();
    const auto identity = instrument_->identity();
    const auto capabilities = instrument_->capabilities();
    const auto state = instrument_->read_state();
    const auto name = instrument_->unit_name();
    const auto spur = instrument_->spur_mode();
    std::lock_guard guard(mutex_);
    identity_ = identity;
    capabilities_ = capabilities;
    state_ = state;
    state_time_ = clock_->monotonic();
    state_revision_ = 1;
    hardware_available_ = true;
    unavailable_reason_.clear();
    unit_name_ = name && !name->empty() ? *name : options_.unit_name;
    spur_mode_ = spur;
    return true;
  } catch (const std::exception& error) {
    // A module left in its bootloader by a cut-short flash answers as the
    // bootloader or not at all: the unit must still be reachable to flash it.
    std::lock_guard guard(mutex_);
    state_.reset();
    state_revision_ = 0;
    hardware_available_ = false;
    unavailable_reason_ = error.what();
    unit_name_ = options_.unit_name;
    spur_mode_.reset();
    logger_->error("Instrument unavailable: {}", unavailable_reason_);
    return false;
  }
}

void ZYLHardwareServer::stop() {
  if (!running_ || stopping_.exchange(true)) return;
  // From here on commits are refused: an update begun now would outlive the
  // server.
  const bool flashed = wait_for_flash_before_stop();
  running_ = false;
  {
    std::lock_guard hold(accept_mutex_);
    if (listener_) listener_->shutdown();
  }
  {
    std::lock_guard hold(poll_mutex_);
    poll_cv_.notify_all();
  }
  {
    std::lock_guard guard(mutex_);
    reverify_cv_.notify_all();
  }
  if (discovery_) discovery_->stop();
  std::thread accepting;
  {
    std::lock_guard hold(accept_mutex_);
    accepting = std::move(accept_thread_);
  }
  for (auto* thread : {&accepting, &poll_thread_, &reverify_thread_}) {
    if (thread->joinable()) thread->join();
  }
  // Nothing accepts any more: close the port before the sessions, or a client
  // that reconnects at once would be let into the kernel's queue and sit
  // there, seemingly connected, until the server is gone.
  {
    std::lock_guard hold(accept_mutex_);
    listener_.reset();
  }
  // The flash's outcome goes out before the connections close.
  if (flashed) drop_sessions(0);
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
  // The update workers last: with the clients gone nothing can start another.
  stop_update_services();
  std::lock_guard guard(mutex_);
  finished_.clear();
  sessions_.clear();
  discovery_.reset();
  logger_->info("Server stopped");
}

// ------------------------------------------------------------------ sessions

void ZYLHardwareServer::accept_loop() {
  double backoff = 0.0;
  LogThrottle accept_failures;
  LogThrottle refusals;
  while (running_) {
    std::unique_ptr<link::TcpStream> stream;
    try {
      stream = listener_->accept(REAP_INTERVAL_SECONDS);
    } catch (const std::exception& error) {
      // Out of descriptors, most likely: the waiting connection stays queued
      // and accept would fail again at once, so pause instead of spinning.
      if (accept_failures.first(clock_->monotonic())) logger_->error("Accept failed: {}", error.what());
      backoff = std::min(MAX_ACCEPT_BACKOFF_SECONDS, backoff > 0 ? backoff * 2 : 0.05);
      if (!wait_unless_stopping(backoff)) break;
      continue;
    }
    if (!stream && listener_->is_shut_down()) break;
    backoff = 0.0;
    if (stream) {
      const std::string peer = stream->peer_text();
      const auto verdict = admit(std::move(stream));
      // Closed at once, without a hello.
      if (verdict != PeerAdmission::Verdict::admitted && refusals.first(clock_->monotonic())) {
        logger_->warn("Connection from {} refused: {}", peer, to_text(verdict));
      }
    }
    // Ended sessions hold their descriptors until their threads are joined.
    reap_finished();
  }
}

PeerAdmission::Verdict ZYLHardwareServer::admit(std::unique_ptr<link::TcpStream> stream) {
  const auto address = stream->peer_address();
  const auto verdict = address ? admission_.admit(*address) : PeerAdmission::Verdict::not_allowed;
  if (verdict != PeerAdmission::Verdict::admitted) return verdict;
  stream->set_send_timeout(options_.send_timeout_seconds);
  stream->set_keepalive(options_.keepalive_idle_seconds, options_.keepalive_interval_seconds,
                        options_.keepalive_probes);
  auto session = std::make_shared<Session>();
  session->peer = stream->peer_text();
  session->address = address;
  session->unit_local = is_unit_local(*address);
  session->stream = std::move(stream);
  std::size_t count;
  {
    std::lock_guard guard(mutex_);
    session->id = next_session_id_++;
    // The hello goes first, before any push can be queued for this client;
    // without a verified module the reason follows at once.
    enqueue(*session, link::encode_line(hello_locked()));
    if (!hardware_available_) enqueue(*session, link::encode_line(hardware_error_locked()));
    try {
      session->writer = std::thread([this, session] { write_loop(session); });
      session->reader = std::thread([this, session] { serve_session(session); });
    } catch (const std::system_error& error) {
      // No thread to be had: this client is turned away, the others go on.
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
      return verdict;
    }
    sessions_[session->id] = session;
    if (refresh_device_section_locked()) bump_shared_locked(session);
    count = sessions_.size();
  }
  logger_->info("Client {} connected ({} connected)", session->peer, count);
  return verdict;
}

bool ZYLHardwareServer::wait_unless_stopping(double seconds) {
  std::unique_lock hold(poll_mutex_);
  poll_cv_.wait_for(hold, std::chrono::duration<double>(seconds), [this] { return !running_; });
  return running_;
}

void ZYLHardwareServer::serve_session(const std::shared_ptr<Session>& session) {
  try {
    link::LineReader reader(*session->stream, link::MAX_LINE_BYTES);
    while (auto line = reader.read_line()) {
      Json request;
      try {
        request = link::parse_message(*line);
      } catch (const std::exception& error) {
        // The parser's text quotes the line, whose bytes need not be UTF-8.
        const std::string text = link::utf8_replace_invalid(std::string("Malformed request: ") + error.what());
        enqueue(*session, link::encode_line(Json{{"type", "reply"}, {"id", nullptr}, {"ok", false}, {"error", text}}));
        continue;
      }
      enqueue(*session, link::encode_line(handle_request(session, request)));
    }
  } catch (const std::exception& error) {
    logger_->warn("Client {}: {}", session->peer, error.what());
  }
  end_session(session);
}

void ZYLHardwareServer::write_loop(const std::shared_ptr<Session>& session) {
  write_queued_lines(*session);
  // Whatever ended the session, the peer sees the end once every line it was
  // owed is out; its address counts until then.
  session->stream->shutdown();
  release_admission(*session);
  std::lock_guard hold(session->queue_mutex);
  session->writer_done = true;
}

void ZYLHardwareServer::release_admission(Session& session) {
  std::optional<link::Ipv4Address> address;
  {
    std::lock_guard hold(session.queue_mutex);
    address = std::exchange(session.address, std::nullopt);
  }
  if (address) admission_.release(*address);
}

void ZYLHardwareServer::write_queued_lines(Session& session) {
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
    } catch (const std::exception&) {
      std::lock_guard hold(session.queue_mutex);
      session.sending = false;
      session.closing = true;
      session.queue.clear();
      session.queued_bytes = 0;
      return;
    }
  }
}

void ZYLHardwareServer::enqueue(Session& session, const std::string& line) {
  if (!session.stream) return;
  std::lock_guard hold(session.queue_mutex);
  if (session.closing) return;
  if (session.queued_bytes + line.size() > options_.max_queued_bytes) {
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

void ZYLHardwareServer::end_session(const std::shared_ptr<Session>& session) {
  std::size_t count;
  {
    std::lock_guard guard(mutex_);
    if (sessions_.erase(session->id) == 0) return;
    bool control_changed = false;
    for (auto it = controller_sessions_.begin(); it != controller_sessions_.end();) {
      if (it->second == session->id) {
        controllers_.erase(it->first);
        if (owner_id_ == it->first) {
          owner_id_.reset();
          owner_label_.reset();
        }
        it = controller_sessions_.erase(it);
        control_changed = true;
      } else {
        ++it;
      }
    }
    if (control_changed && !owner_id_ && !controllers_.empty()) {
      owner_id_ = controllers_.begin()->first;
      owner_label_ = controllers_.begin()->second;
    }
    for (auto it = client_sessions_.begin(); it != client_sessions_.end();) {
      it = it->second == session->id ? client_sessions_.erase(it) : std::next(it);
    }
    if (control_changed) push_locked(Json{{"type", "control_status"}, {"control", control_locked()}}, nullptr);
    if (refresh_device_section_locked()) bump_shared_locked(nullptr);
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
  logger_->info("Client {} disconnected ({} connected)", session->peer, count);
  update_session_ended(session->id);
}

void ZYLHardwareServer::reap_finished() {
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

void ZYLHardwareServer::drop_sessions(int session_id) {
  std::vector<std::shared_ptr<Session>> dropped;
  {
    std::lock_guard guard(mutex_);
    for (auto& [id, session] : sessions_) {
      if (session->stream && (session_id == 0 || id == session_id)) dropped.push_back(session);
    }
  }
  for (auto& session : dropped) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
      {
        std::lock_guard hold(session->queue_mutex);
        // Sent means written, not only taken off the queue.
        if ((session->queue.empty() && !session->sending) || session->closing) break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    session->stream->shutdown();
  }
}

int ZYLHardwareServer::open_local_session(const std::string& label, std::optional<link::Ipv4Address> peer) {
  auto session = std::make_shared<Session>();
  session->peer = label;
  session->unit_local = peer && is_unit_local(*peer);
  std::lock_guard guard(mutex_);
  session->id = next_session_id_++;
  sessions_[session->id] = session;
  if (refresh_device_section_locked()) bump_shared_locked(session);
  return session->id;
}

void ZYLHardwareServer::close_local_session(int session_id) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard guard(mutex_);
    const auto found = sessions_.find(session_id);
    if (found == sessions_.end()) return;
    session = found->second;
  }
  end_session(session);
}

Json ZYLHardwareServer::handle_local_request(int session_id, const Json& request) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard guard(mutex_);
    const auto found = sessions_.find(session_id);
    if (found != sessions_.end()) session = found->second;
  }
  if (!session) {
    return Json{{"type", "reply"}, {"id", request.value("id", Json())}, {"ok", false}, {"error", "Session closed"}};
  }
  return handle_request(session, request);
}

std::size_t ZYLHardwareServer::client_count() const {
  std::lock_guard guard(mutex_);
  return sessions_.size();
}

Json ZYLHardwareServer::shared_gui_state() const {
  std::lock_guard guard(mutex_);
  return shared_;
}

std::int64_t ZYLHardwareServer::shared_gui_revision() const {
  std::lock_guard guard(mutex_);
  return shared_revision_;
}

Json ZYLHardwareServer::control_status() const {
  std::lock_guard guard(mutex_);
  return control_locked();
}

// ------------------------------------------------------------------ requests

Json ZYLHardwareServer::handle_request(const std::shared_ptr<Session>& session, const Json& request) {
  Json reply{{"type", "reply"}, {"id", request.contains("id") ? request["id"] : Json(nullptr)}};
  try {
    const auto type = request.find("type");
    if (type == request.end() || !type->is_string()) throw link::BadRequestError("Request has no type");
    const std::string& name = type->get_ref<const std::string&>();
    bind_client_id(session, name, request);
    require_control(session, name, request);
    Json body = dispatch(session, name, request);
    reply["ok"] = true;
    for (auto& [key, value] : body.items()) reply[key] = std::move(value);
  } catch (const std::exception& error) {
    reply["ok"] = false;
    // A text may quote what a peer sent, invalid bytes and all.
    reply["error"] = link::utf8_replace_invalid(error.what());
    reply[link::ERROR_KIND_MEMBER] = std::string(link::wire_word(error_kind_of(error)));
  }
  return reply;
}

void ZYLHardwareServer::bind_client_id(const std::shared_ptr<Session>& session, const std::string& type,
                                       const Json& request) {
  if (!acts_for_client(type)) return;
  const std::string client_id = link::text_member(request, "client_id");
  if (client_id.empty()) return;
  if (client_id.size() > MAX_CLIENT_ID_BYTES) {
    throw link::BadRequestError("'client_id' is longer than " + std::to_string(MAX_CLIENT_ID_BYTES) + " bytes");
  }
  std::lock_guard guard(mutex_);
  const auto bound = client_sessions_.find(client_id);
  if (bound != client_sessions_.end()) {
    // An id is a name, not a credential: it acts only on the connection
    // that first used it, however it became known to others.
    if (bound->second != session->id) throw link::BadRequestError("Client id is in use by another connection");
    return;
  }
  const auto named = std::count_if(client_sessions_.begin(), client_sessions_.end(),
                                   [&](const auto& entry) { return entry.second == session->id; });
  if (static_cast<std::size_t>(named) >= MAX_CLIENT_IDS_PER_SESSION) {
    throw link::BadRequestError("Too many client ids on one connection");
  }
  client_sessions_[client_id] = session->id;
}

void ZYLHardwareServer::require_control(const std::shared_ptr<Session>& session, const std::string& type,
                                        const Json& request) {
  if (!changes_unit(type, request)) return;
  std::lock_guard guard(mutex_);
  // The unit's own screen works beside the computer in control.
  if (!owner_id_ || multi_session_ || session->unit_local) return;
  for (const auto& [client_id, holder] : controller_sessions_) {
    if (holder == session->id) return;
  }
  throw link::ControlledError("Unit is controlled by " + owner_label_.value_or("another client"));
}

Json ZYLHardwareServer::dispatch(const std::shared_ptr<Session>& session, const std::string& type,
                                 const Json& request) {
  if (auto handled = dispatch_update(session->id, type, request)) return std::move(*handled);
  if (type == "get_state") {
    // "fresh": read the unit now rather than answer from the last read.
    const auto fresh = request.find("fresh");
    return read_state_reply(fresh != request.end() && fresh->is_boolean() && fresh->get<bool>());
  }
  if (type == "command") return run_command(session, request);
  if (type == "update_shared_gui_state") return update_shared_gui_state(session, request);
  if (type == "acquire_control") return acquire_control(session, request);
  if (type == "release_control") return release_control(session, request);
  if (type == "set_multi_session") return set_multi_session(session, request);
  if (type == "get_shared_gui_state") {
    std::lock_guard guard(mutex_);
    Json body{{"shared_gui_state", shared_}, {"shared_gui_revision", shared_revision_}};
    const auto include = request.find("include_state");
    if (include != request.end() && include->is_boolean() && include->get<bool>()) {
      // The USB pull: state only when the caller has not seen this revision.
      const auto known = request.find("known_state_revision");
      const bool seen = known != request.end() && known->is_number_integer() && known->get<std::int64_t>() == state_revision_;
      body["state_revision"] = state_revision_;
      if (!seen && state_) body["state"] = link::to_json(*state_);
      body["control"] = control_locked();
      body["device"] = device_locked();
    }
    return body;
  }
  if (type == "get_connection_info") {
    std::lock_guard guard(mutex_);
    return Json{{"identity", identity_ ? link::to_json(*identity_) : Json(nullptr)},
                {"capabilities", capabilities_ ? link::to_json(*capabilities_) : Json(nullptr)},
                {"device", device_locked()},
                {"control", control_locked()}};
  }
  if (options_.extra_requests) {
    if (auto body = options_.extra_requests(type, request)) return *body;
  }
  throw link::BadRequestError("Unknown request type: " + type);
}

Json ZYLHardwareServer::state_reply_locked() const {
  return Json{{"state", state_ ? link::to_json(*state_) : Json(nullptr)},
              {"state_revision", state_revision_},
              {"shared_gui_state", shared_},
              {"shared_gui_revision", shared_revision_}};
}

Json ZYLHardwareServer::read_state_reply(bool force) {
  std::uint64_t reads_before = 0;
  const auto fresh = [&] {
    return !force && state_ && clock_->monotonic() - state_time_ < options_.state_max_age_seconds;
  };
  {
    std::lock_guard guard(mutex_);
    if (fresh()) return state_reply_locked();
    reads_before = full_reads_;
  }
  std::lock_guard hold(instrument_mutex_);
  {
    // Someone else may have read it while this request waited. A forced
    // read is served by one that began after the request arrived (the one
    // in progress then ended at reads_before + 1), so a crowd asking for
    // fresh state shares reads instead of queueing one each.
    std::lock_guard guard(mutex_);
    if (fresh() || (force && state_ && full_reads_ >= reads_before + 2)) return state_reply_locked();
  }
  instrument::DeviceState state;
  try {
    state = instrument_->read_state();
    if (state.sweep_state == instrument::SweepState::ON) {
      // The core read leaves out where a running sweep is; without this the
      // index would stay at what the sweep's start read.
      auto activity = instrument_->run("read_sweep_activity", Json::object());
      if (activity.state) state = *activity.state;
    }
  } catch (const std::exception& error) {
    fail_operation(error);
  }
  std::lock_guard guard(mutex_);
  ++full_reads_;
  record_state_locked(state, nullptr);
  return state_reply_locked();
}

Json ZYLHardwareServer::run_command(const std::shared_ptr<Session>& session, const Json& request) {
  const std::string name = link::required_text_member(request, "name");
  Json params = request.value("params", Json::object());
  if (params.is_null()) params = Json::object();
  if (!params.is_object()) throw link::BadRequestError("Command parameters must be a map");

  CommandOutcome outcome;
  std::optional<instrument::DeviceIdentity> identity;
  std::optional<instrument::DeviceCapabilities> capabilities;
  std::optional<std::string> unit_name;
  std::optional<std::optional<int>> spur_mode;  // outer: read by this command; inner: none without spur mode
  {
    std::lock_guard hold(instrument_mutex_);
    try {
      outcome = instrument_->run(name, params);
    } catch (const std::exception& error) {
      {
        // The write may have reached the module though its readback failed:
        // the last confirmed state is not to be handed out again unread.
        std::lock_guard guard(mutex_);
        state_time_ = -std::numeric_limits<double>::infinity();
      }
      fail_operation(error);
    }
    // Stops and the safe shutdown report a failed link inside their result.
    lose_if_link_lost("");
    if (name == "reconnect_hardware") {
      identity = instrument_->identity();
      capabilities = instrument_->capabilities();
    }
    if (name == "get_device_info" || name == "set_unit_name" || name == "set_spur_mode" ||
        name == "reconnect_hardware") {
      unit_name = instrument_->unit_name();
      spur_mode = instrument_->spur_mode();
    }
  }

  std::lock_guard guard(mutex_);
  if (name == "reconnect_hardware") {
    identity_ = identity;
    capabilities_ = capabilities;
    hardware_available_ = true;
    unavailable_reason_.clear();
    reverify_due_ = false;
    outcome.result = Json{{"identity", identity ? link::to_json(*identity) : Json(nullptr)},
                          {"capabilities", capabilities ? link::to_json(*capabilities) : Json(nullptr)}};
    push_locked(hello_locked(), session);
  }
  // A name the instrument confirmed empty clears the custom name.
  if (unit_name && (!unit_name->empty() || name == "set_unit_name")) unit_name_ = *unit_name;
  if (name == "set_unit_name" && !unit_name) {
    // The instrument keeps no name of its own: the server keeps it, and a
    // name of blanks clears it.
    unit_name_ = instrument::strip(link::text_member(params, "unit_name"));
    if (unit_name_.empty()) unit_name_ = instrument::strip(link::text_member(params, "name"));
  }
  if (spur_mode) spur_mode_ = *spur_mode;
  if (name == "get_device_info" || name == "set_unit_name" || name == "set_spur_mode") {
    outcome.result = device_locked();
  }
  if (refresh_device_section_locked()) bump_shared_locked(nullptr);
  if (outcome.state) {
    // A command reads back only what it touched. While a sweep runs the rest
    // of the unit moves on its own, so a command's state does not count as
    // a new read: "get_state" keeps to its stated age.
    const double read_at = state_time_;
    record_state_locked(*outcome.state, session);
    if (outcome.state->sweep_state == instrument::SweepState::ON) state_time_ = read_at;
  }
  return Json{{"state", state_ ? link::to_json(*state_) : Json(nullptr)},
              {"state_revision", state_revision_},
              {"result", outcome.result}};
}

Json ZYLHardwareServer::acquire_control(const std::shared_ptr<Session>& session, const Json& request) {
  const std::string client_id = link::required_text_member(request, "client_id");
  if (client_id.empty()) throw link::BadRequestError("Missing 'client_id'");
  const std::string label = truncate_utf8(link::text_member(request, "client_label"), MAX_CLIENT_LABEL_BYTES);
  std::lock_guard guard(mutex_);
  const auto bound = controller_sessions_.find(client_id);
  if (bound != controller_sessions_.end() && bound->second != session->id) {
    throw link::ControlledError("Control is held by another connection with this client id");
  }
  if (owner_id_ && !controllers_.contains(client_id) && !multi_session_) {
    throw link::ControlledError("Unit is already controlled by " + owner_label_.value_or("another client"));
  }
  if (!owner_id_) {
    owner_id_ = client_id;
    owner_label_ = label;
  } else if (owner_id_ == client_id) {
    owner_label_ = label;
  }
  controllers_[client_id] = label;
  controller_sessions_[client_id] = session->id;
  push_locked(Json{{"type", "control_status"}, {"control", control_locked()}}, session);
  if (refresh_device_section_locked()) bump_shared_locked(session);
  return Json{{"control", control_locked()}};
}

Json ZYLHardwareServer::release_control(const std::shared_ptr<Session>& session, const Json& request) {
  const std::string client_id = link::text_member(request, "client_id");
  std::lock_guard guard(mutex_);
  const auto bound = controller_sessions_.find(client_id);
  if (bound != controller_sessions_.end()) {
    // Only the connection that took control can give it back.
    if (bound->second != session->id) throw link::ControlledError("Control is held by another connection");
    controller_sessions_.erase(bound);
    controllers_.erase(client_id);
    if (owner_id_ == client_id) {
      owner_id_.reset();
      owner_label_.reset();
      if (!controllers_.empty()) {
        owner_id_ = controllers_.begin()->first;
        owner_label_ = controllers_.begin()->second;
      }
    }
    push_locked(Json{{"type", "control_status"}, {"control", control_locked()}}, session);
    if (refresh_device_section_locked()) bump_shared_locked(session);
  }
  return Json{{"control", control_locked()}};
}

Json ZYLHardwareServer::set_multi_session(const std::shared_ptr<Session>& session, const Json& request) {
  const auto enabled = request.find("enabled");
  if (enabled == request.end() || !enabled->is_boolean()) throw link::BadRequestError("'enabled' must be a flag");
  const std::string client_id = link::text_member(request, "client_id");
  std::lock_guard guard(mutex_);
  if (owner_id_ && !controllers_.contains(client_id)) {
    throw link::ControlledError("Unit is already controlled by " + owner_label_.value_or("another client"));
  }
  if (!enabled->get<bool>() && controllers_.size() > 1) {
    throw link::ConflictError("Multi-Session cannot be turned off while " + std::to_string(controllers_.size()) +
                             " devices are connected.");
  }
  if (multi_session_ != enabled->get<bool>()) {
    multi_session_ = enabled->get<bool>();
    push_locked(Json{{"type", "control_status"}, {"control", control_locked()}}, session);
    if (refresh_device_section_locked()) bump_shared_locked(session);
  }
  return Json{{"control", control_locked()},
              {"shared_gui_state", shared_},
              {"shared_gui_revision", shared_revision_},
              {"device", device_locked()}};
}

Json ZYLHardwareServer::update_shared_gui_state(const std::shared_ptr<Session>& session, const Json& request) {
  const auto updates = request.find("updates");
  if (updates == request.end() || !updates->is_object()) throw link::BadRequestError("'updates' must be a map of sections");
  // Everything is checked before anything is stored: a refused update
  // leaves the shared state as it was.
  check_shared_updates(*updates);
  std::lock_guard guard(mutex_);
  Json next = shared_;
  bool changed = false;
  for (const auto& [section, members] : updates->items()) {
    // The server alone writes the unit's details and the update progress.
    if (section == "device" || section == "firmware" || section == "software_update") continue;
    Json& target = next[section];
    if (!target.is_object()) target = Json::object();
    for (const auto& [key, value] : members.items()) {
      if (!target.contains(key) || target[key] != value) {
        target[key] = value;
        changed = true;
      }
    }
  }
  if (changed) {
    if (link::encode_json(next).size() > MAX_SHARED_STATE_BYTES) {
      throw link::OutOfRangeError("Shared state would grow beyond " + std::to_string(MAX_SHARED_STATE_BYTES) + " bytes");
    }
    shared_ = std::move(next);
    bump_shared_locked(session);
  }
  return Json{{"shared_gui_state", shared_}, {"shared_gui_revision", shared_revision_}};
}

// ------------------------------------------------------------ state helpers

Json ZYLHardwareServer::hello_locked() const {
  // Without a verified module the identity is what is known, which may be
  // nothing: a client needs one to connect, and connecting is how a module
  // left in its bootloader gets flashed again.
  return Json{{"type", "hello"},
              {"server", options_.server_name},
              {"identity", link::to_json(identity_.value_or(instrument::DeviceIdentity{}))},
              {"capabilities", capabilities_ ? link::to_json(*capabilities_) : Json(nullptr)},
              {"control", control_locked()},
              {"device", device_locked()},
              {"shared_gui_revision", shared_revision_}};
}

Json ZYLHardwareServer::control_locked() const {
  return Json{{"available", !owner_id_ || multi_session_},
              {"owner_id", optional_text(owner_id_)},
              {"owner_label", optional_text(owner_label_)},
              {"multi_session_enabled", multi_session_},
              {"controller_count", controllers_.size()}};
}

Json ZYLHardwareServer::device_locked() const {
  return Json{{"unit_name", unit_name_},
              {"spur_mode", spur_mode_ ? Json(*spur_mode_) : Json(nullptr)},
              {"multi_session_enabled", multi_session_},
              {"controller_count", controllers_.size()},
              {"remote_client_count", sessions_.size()}};
}

bool ZYLHardwareServer::refresh_device_section_locked() {
  Json device = device_locked();
  if (shared_.contains("device") && shared_["device"] == device) return false;
  shared_["device"] = std::move(device);
  return true;
}

void ZYLHardwareServer::bump_shared_locked(const std::shared_ptr<Session>& except) {
  ++shared_revision_;
  push_locked(Json{{"type", "shared_gui_state"}, {"shared_gui_state", shared_}, {"shared_gui_revision", shared_revision_}},
              except);
}

void ZYLHardwareServer::record_state_locked(const instrument::DeviceState& state, const std::shared_ptr<Session>& except) {
  state_time_ = clock_->monotonic();
  if (state_ && *state_ == state) return;
  publish_state_locked(state, except);
}

void ZYLHardwareServer::publish_state_locked(const instrument::DeviceState& state,
                                            const std::shared_ptr<Session>& except) {
  state_ = state;
  ++state_revision_;
  push_locked(Json{{"type", "state"}, {"state", link::to_json(state)}, {"state_revision", state_revision_}}, except);
}

void ZYLHardwareServer::push_locked(const Json& message, const std::shared_ptr<Session>& except) {
  const std::string line = link::encode_line(message);
  for (auto& [id, session] : sessions_) {
    if (session != except) enqueue(*session, line);
  }
}

void ZYLHardwareServer::fail_operation(const std::exception& error) {
  // A refusal for want of a verified module always says why.
  if (lose_if_link_lost(error.what()) && error.what() == NOT_VERIFIED) {
    std::lock_guard guard(mutex_);
    throw link::NotVerifiedError(std::string(NOT_VERIFIED) + ": " + unavailable_reason_);
  }
  throw;
}

bool ZYLHardwareServer::lose_if_link_lost(const std::string& error) {
  const auto reason = instrument_->lost_link();
  if (!reason) return false;
  if (!reason->empty()) {
    lose_instrument(*reason);
  } else {
    lose_instrument(!error.empty() ? error : std::string("Serial communication is unavailable"));
  }
  return true;
}

void ZYLHardwareServer::lose_instrument(const std::string& error, bool reverify) {
  std::lock_guard guard(mutex_);
  if (!hardware_available_) return;
  hardware_available_ = false;
  unavailable_reason_ = link::utf8_replace_invalid(error);
  if (state_ && (state_->rf_state != instrument::RFState::UNKNOWN ||
                 state_->sweep_state != instrument::SweepState::UNKNOWN)) {
    // The output can no longer be vouched for: a cached read (the USB pull)
    // must not hand out the last confirmed one.
    state_->rf_state = instrument::RFState::UNKNOWN;
    state_->sweep_state = instrument::SweepState::UNKNOWN;
    ++state_revision_;
  }
  reverify_due_ = reverify && !options_.reverify_delays_seconds.empty();
  logger_->error("Instrument link lost: {}", error);
  push_locked(hardware_error_locked(), nullptr);
  reverify_cv_.notify_all();
}

void ZYLHardwareServer::instrument_back_locked(const std::optional<instrument::DeviceIdentity>& identity,
                                               const std::optional<instrument::DeviceCapabilities>& capabilities,
                                               const instrument::DeviceState& state,
                                               const std::optional<std::string>& name, std::optional<int> spur) {
  identity_ = identity;
  capabilities_ = capabilities;
  hardware_available_ = true;
  unavailable_reason_.clear();
  reverify_due_ = false;
  if (name && !name->empty()) unit_name_ = *name;
  spur_mode_ = spur;
  // The hello tells every client the module is back (with its identity,
  // which a flash changes).
  push_locked(hello_locked(), nullptr);
  if (refresh_device_section_locked()) bump_shared_locked(nullptr);
  // Every client marked the output unknown at the loss: the confirmed state
  // goes out even when it did not change.
  state_time_ = clock_->monotonic();
  publish_state_locked(state, nullptr);
}

void ZYLHardwareServer::reverify_loop() {
  const auto& delays = options_.reverify_delays_seconds;
  while (running_) {
    {
      std::unique_lock hold(mutex_);
      reverify_cv_.wait(hold, [&] { return !running_ || reverify_due_; });
      if (!running_) return;
    }
    for (std::size_t attempt = 0; running_; ++attempt) {
      const double delay = delays[std::min(attempt, delays.size() - 1)];
      {
        std::unique_lock hold(mutex_);
        link::wait_on_clock(reverify_cv_, hold, *clock_, delay, [&] { return !running_ || !reverify_due_; });
        if (!running_ || !reverify_due_) break;
      }
      if (reverify_instrument()) break;
    }
  }
}

bool ZYLHardwareServer::reverify_instrument() {
  std::lock_guard hold(instrument_mutex_);
  {
    std::lock_guard guard(mutex_);
    if (hardware_available_ || !reverify_due_) return true;
  }
  // The module belongs to the flasher until the flash's outcome is out.
  if (firmware_ && firmware_->instrument_busy()) return false;
  std::optional<instrument::DeviceIdentity> identity;
  std::optional<instrument::DeviceCapabilities> capabilities;
  instrument::DeviceState state;
  std::optional<std::string> name;
  std::optional<int> spur;
  try {
    // A fresh port and the full identity check, as at start; nothing is
    // written to the module, so its output stays as it is.
    instrument_->close();
    instrument_->connect();
    identity = instrument_->identity();
    capabilities = instrument_->capabilities();
    // Every read is one more answer the line may spoil: the full read that
    // verifying ends with is enough.
    const auto read = instrument_->state_after_connect();
    state = read ? *read : instrument_->read_state();
    name = instrument_->unit_name();
    spur = instrument_->spur_mode();
  } catch (const std::exception& error) {
    // A module that stays away would fill the log: say so once a minute.
    const double now = clock_->monotonic();
    if (now - last_reverify_warning_ >= 60.0) {
      last_reverify_warning_ = now;
      logger_->warn("Instrument still unavailable: {}; trying again", error.what());
    }
    return false;
  }
  last_reverify_warning_ = -1e18;
  std::lock_guard guard(mutex_);
  logger_->info("Instrument verified again: {} S/N {}", identity ? identity->model : std::string("instrument"),
                identity ? identity->serial_number : std::string("--"));
  instrument_back_locked(identity, capabilities, state, name, spur);
  return true;
}

bool ZYLHardwareServer::hardware_available() const {
  std::lock_guard guard(mutex_);
  return hardware_available_;
}

Json ZYLHardwareServer::hardware_error_locked() const {
  return Json{{"type", "hardware_error"}, {"error", unavailable_reason_}};
}

void ZYLHardwareServer::report_hardware_error(const std::string& error) { lose_instrument(error); }

// ------------------------------------------------------------------ helpers

Json ZYLHardwareServer::discovery_reply() const {
  std::lock_guard guard(mutex_);
  return Json{{"type", DISCOVERY_REPLY},
              {"port", port_.load()},
              {"identity", identity_ ? link::to_json(*identity_) : Json::object()},
              {"device", device_locked()},
              {"control", control_locked()}};
}

void ZYLHardwareServer::poll_loop() {
  while (running_) {
    {
      std::unique_lock hold(poll_mutex_);
      poll_cv_.wait_for(hold, std::chrono::duration<double>(options_.state_poll_seconds), [this] { return !running_; });
    }
    if (!running_) break;
    bool available;
    {
      std::lock_guard guard(mutex_);
      available = hardware_available_;
    }
    if (!available) continue;
    try {
      read_state_reply(true);
    } catch (const std::exception&) {
      // A lost link has been reported inside; a refused read waits for the next turn.
    }
  }
}

}  // namespace zyl::server
