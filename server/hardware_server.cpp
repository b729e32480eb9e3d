#include "server/hardware_server.hpp"

#include <stdexcept>

#include "link/error_kind.hpp"
#include "link/json_members.hpp"
#include "link/protocol_words.hpp"
#include "link/record_json.hpp"
#include "server/discovery_responder.hpp"
#include "server/firmware_update_service.hpp"
#include "server/replies.hpp"
#include "server/server_log.hpp"
#include "server/shared_state_rules.hpp"
#include "server/software_update_service.hpp"

namespace zyl::server {

using link::Json;

namespace {

bool flag_member(const Json& request, const char* name) {
  const auto found = request.find(name);
  return found != request.end() && found->is_boolean() && found->get<bool>();
}

StreamSettings stream_settings(const HardwareServerOptions& options) {
  return StreamSettings{options.send_timeout_seconds, options.keepalive_idle_seconds,
                        options.keepalive_interval_seconds, options.keepalive_probes};
}

}  // namespace

ZYLHardwareServer::ZYLHardwareServer(std::shared_ptr<ServedInstrument> instrument, HardwareServerOptions options)
    : options_(std::move(options)),
      logger_(options_.logger ? options_.logger : server_logger()),
      clock_(options_.clock ? options_.clock : instrument::system_clock()),
      admission_(options_.allowed_networks, options_.connection_limits),
      sessions_(admission_, options_.max_queued_bytes, clock_, logger_,
                SessionRegistry::Hooks{
                    [this](int session, bool unit_local, const Json& request) {
                      return handle_request(session, unit_local, request);
                    },
                    [this](int session) { return greeting(session); },
                    [this](int session) { shared_.refresh_device(session); },
                    [this](int session) { session_ended(session); }}),
      control_([this](const Json& status, const ControlLock::Facts& facts, int except) {
        sessions_.push(link::encode_line(Json{{"type", "control_status"}, {"control", status}}), except);
        shared_.set_control_facts(facts, except);
      }),
      shared_(SharedGuiState::Hooks{[this] { return sessions_.count(); },
                                    [this](const std::string& line, int except) { sessions_.push(line, except); }}),
      unit_(std::move(instrument),
            UnitOwnerOptions{options_.unit_name, options_.state_poll_seconds, options_.state_max_age_seconds,
                             options_.reverify_delays_seconds},
            clock_, logger_,
            UnitOwner::Hooks{
                [this](const std::string& line, int except) { sessions_.push(line, except); },
                [this](const std::optional<instrument::DeviceIdentity>& identity,
                       const std::optional<instrument::DeviceCapabilities>& capabilities) {
                  return hello(identity, capabilities);
                },
                [this](const std::string& name, std::optional<int> spur) { shared_.set_unit_facts(name, spur); },
                [this](int except) { shared_.refresh_device(except); },
                [this] { return shared_.device(); },
                [this] { return shared_.reply(); },
                [this] { return updates_.instrument_busy(); }}),
      updates_(clock_, logger_),
      acceptor_("Connection", admission_, stream_settings(options_), clock_, logger_,
                ConnectionAcceptor::Hooks{
                    [this](std::unique_ptr<link::TcpStream> stream, link::Ipv4Address address) {
                      sessions_.serve(std::move(stream), address);
                    },
                    [this] { sessions_.reap_finished(); }}) {}

ZYLHardwareServer::~ZYLHardwareServer() { stop(); }

void ZYLHardwareServer::start() {
  if (running_) return;
  stopping_ = false;
  const bool connected = unit_.connect();
  shared_.reset();
  const Json sections = updates_.start(
      update_host(), UpdateHostingOptions{options_.firmware_flasher, options_.software_installer,
                                          options_.software_staging_directory, options_.software_status_file});
  for (const auto& [section, value] : sections.items()) shared_.set_quietly(section, value);
  // Read before the client threads start: a client's request may replace
  // the identity at once.
  const auto identity = unit_.known().identity;
  const std::string model = identity ? identity->model : "instrument";
  running_ = true;
  try {
    acceptor_.reopen();
    acceptor_.start(options_.host, options_.port);
  } catch (...) {
    running_ = false;
    throw;
  }
  port_ = acceptor_.port();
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
  unit_.start();
  if (connected) {
    logger_->info("Serving {} on {}:{}", model, options_.host, port_.load());
  } else {
    logger_->warn("Serving on {}:{} without the instrument; its firmware can still be flashed", options_.host,
                  port_.load());
  }
}

void ZYLHardwareServer::stop() {
  if (!running_ || stopping_.exchange(true)) return;
  // From here on commits are refused: an update begun now would outlive the
  // server.
  const bool flashed = updates_.wait_for_flash();
  running_ = false;
  // Nothing accepts any more: the port closes before the sessions, or a
  // client that reconnects at once would be let into the kernel's queue and
  // sit there, seemingly connected, until the server is gone.
  acceptor_.close();
  if (discovery_) discovery_->stop();
  unit_.stop();
  // The flash's outcome goes out before the connections close.
  if (flashed) sessions_.drop(0);
  sessions_.close_all();
  // The update workers last: with the clients gone nothing can start another.
  updates_.stop();
  discovery_.reset();
  logger_->info("Server stopped");
}

void ZYLHardwareServer::pause_serving() {
  acceptor_.stop();
  sessions_.drop(0);
}

bool ZYLHardwareServer::resume_serving() {
  if (!running_) return false;
  return acceptor_.start(options_.host, port_.load());
}

// ------------------------------------------------------------------ sessions

std::vector<std::string> ZYLHardwareServer::greeting(int /*session*/) const {
  // The hello goes first; without a verified module the reason follows at
  // once. It describes the unit as it was before this client came.
  const auto known = unit_.known();
  std::vector<std::string> lines{link::encode_line(hello(known.identity, known.capabilities, 1))};
  if (auto error = unit_.hardware_error_line()) lines.push_back(std::move(*error));
  return lines;
}

void ZYLHardwareServer::session_ended(int session) {
  // Its control goes back (telling the device section too), else only the
  // number of sessions changed.
  if (!control_.session_ended(session)) shared_.refresh_device(0);
  updates_.session_ended(session);
}

int ZYLHardwareServer::open_local_session(const std::string& label, std::optional<link::Ipv4Address> peer) {
  return sessions_.open_local(label, peer && is_unit_local(*peer));
}

void ZYLHardwareServer::close_local_session(int session_id) { sessions_.close_local(session_id); }

Json ZYLHardwareServer::handle_local_request(int session_id, const Json& request) {
  const auto unit_local = sessions_.unit_local(session_id);
  if (!unit_local) return failed_reply(request.value("id", Json()), std::runtime_error("Session closed"));
  return handle_request(session_id, *unit_local, request);
}

std::size_t ZYLHardwareServer::client_count() const { return sessions_.count(); }

Json ZYLHardwareServer::shared_gui_state() const { return shared_.snapshot(); }

std::int64_t ZYLHardwareServer::shared_gui_revision() const { return shared_.revision(); }

Json ZYLHardwareServer::control_status() const { return control_.status(); }

SoftwareUpdateService* ZYLHardwareServer::software_updates() const { return updates_.software(); }

FirmwareUpdateService* ZYLHardwareServer::firmware_updates() const { return updates_.firmware(); }

void ZYLHardwareServer::report_hardware_error(const std::string& error) { unit_.lose(error); }

bool ZYLHardwareServer::hardware_available() const { return unit_.available(); }

// ------------------------------------------------------------------ requests

Json ZYLHardwareServer::handle_request(int session, bool unit_local, const Json& request) {
  Json reply{{"type", "reply"}, {"id", request.contains("id") ? request["id"] : Json(nullptr)}};
  try {
    const auto type = request.find("type");
    if (type == request.end() || !type->is_string()) throw link::BadRequestError("Request has no type");
    const std::string& name = type->get_ref<const std::string&>();
    if (link::request_acts_for_client(name)) {
      const std::string client_id = link::text_member(request, "client_id");
      if (!client_id.empty()) sessions_.bind_client_id(session, client_id);
    }
    // Refuses a change of the unit from a session that must leave it to the
    // computer holding control.
    if (link::request_changes_unit(name, request)) control_.require(session, unit_local);
    Json body = dispatch(session, name, request);
    reply["ok"] = true;
    for (auto& [key, value] : body.items()) reply[key] = std::move(value);
  } catch (const std::exception& error) {
    reply = failed_reply(reply["id"], error);
  }
  return reply;
}

Json ZYLHardwareServer::dispatch(int session, const std::string& type, const Json& request) {
  using link::RequestType;
  if (auto handled = dispatch_update(session, type, request)) return std::move(*handled);
  const auto word = link::from_text<RequestType>(type);
  if (word == RequestType::get_state) {
    // "fresh": read the unit now rather than answer from the last read.
    return unit_.read_state_reply(flag_member(request, "fresh"));
  }
  if (word == RequestType::command) return unit_.run_command(session, request);
  if (word == RequestType::update_shared_gui_state) {
    const auto updates = request.find("updates");
    if (updates == request.end() || !updates->is_object()) {
      throw link::BadRequestError("'updates' must be a map of sections");
    }
    return shared_.update(*updates, session);
  }
  if (word == RequestType::acquire_control) {
    const std::string client_id = link::required_text_member(request, "client_id");
    if (client_id.empty()) throw link::BadRequestError("Missing 'client_id'");
    const std::string label = truncate_utf8(link::text_member(request, "client_label"), MAX_CLIENT_LABEL_BYTES);
    return Json{{"control", control_.acquire(session, client_id, label)}};
  }
  if (word == RequestType::release_control) {
    return Json{{"control", control_.release(session, link::text_member(request, "client_id"))}};
  }
  if (word == RequestType::set_multi_session) return set_multi_session(session, request);
  if (word == RequestType::get_shared_gui_state) {
    Json body = shared_.reply();
    if (flag_member(request, "include_state")) {
      // The USB pull: state only when the caller has not seen this revision.
      const auto known = unit_.known();
      const auto seen_revision = request.find("known_state_revision");
      const bool seen = seen_revision != request.end() && seen_revision->is_number_integer() &&
                        seen_revision->get<std::int64_t>() == known.state_revision;
      body["state_revision"] = known.state_revision;
      if (!seen && known.state) body["state"] = link::to_json(*known.state);
      body["control"] = control_.status();
      body["device"] = shared_.device();
    }
    return body;
  }
  if (word == RequestType::get_connection_info) {
    const auto known = unit_.known();
    return Json{{"identity", known.identity ? link::to_json(*known.identity) : Json(nullptr)},
                {"capabilities", known.capabilities ? link::to_json(*known.capabilities) : Json(nullptr)},
                {"device", shared_.device()},
                {"control", control_.status()}};
  }
  if (options_.extra_requests) {
    if (auto body = options_.extra_requests(type, request)) return *body;
  }
  throw link::BadRequestError("Unknown request type: " + type);
}

std::optional<Json> ZYLHardwareServer::dispatch_update(int session, const std::string& type, const Json& request) {
  if (!updates_.software()) return std::nullopt;
  using link::CommandName;
  using link::RequestType;
  const auto word = link::from_text<RequestType>(type);
  if ((word == RequestType::firmware_upload_commit || word == RequestType::software_update_commit) && stopping_) {
    // Nobody would be left to finish it, and a flash cut short leaves the
    // module in its bootloader.
    throw link::BusyError("The unit's server is stopping; no update can start now");
  }
  const bool command = word == RequestType::command;
  if ((command || word == RequestType::get_state) && updates_.instrument_busy()) {
    // The instrument belongs to the flasher until the outcome is known.
    if (command) throw link::BusyError("Firmware update in progress");
    return unit_.state_reply();
  }
  if (command || word == RequestType::get_state) {
    const auto name = request.find("name");
    // Reconnecting is how an operator brings a module back that answers again.
    const bool reconnect = command && name != request.end() && *name == link::to_text(CommandName::reconnect_hardware);
    if (!reconnect) unit_.require_available();
  }
  return updates_.handle(session, type, request);
}

Json ZYLHardwareServer::set_multi_session(int session, const Json& request) {
  const auto enabled = request.find("enabled");
  if (enabled == request.end() || !enabled->is_boolean()) throw link::BadRequestError("'enabled' must be a flag");
  const Json control =
      control_.set_multi_session(session, link::text_member(request, "client_id"), enabled->get<bool>());
  const Json shared = shared_.reply();
  return Json{{"control", control},
              {"shared_gui_state", shared["shared_gui_state"]},
              {"shared_gui_revision", shared["shared_gui_revision"]},
              {"device", shared_.device()}};
}

// ------------------------------------------------------------ composites

Json ZYLHardwareServer::hello(const std::optional<instrument::DeviceIdentity>& identity,
                              const std::optional<instrument::DeviceCapabilities>& capabilities,
                              std::size_t leave_out) const {
  // Without a verified module the identity is what is known, which may be
  // nothing: a client needs one to connect, and connecting is how a module
  // left in its bootloader gets flashed again.
  return Json{{"type", "hello"},
              {"server", options_.server_name},
              {"identity", link::to_json(identity.value_or(instrument::DeviceIdentity{}))},
              {"capabilities", capabilities ? link::to_json(*capabilities) : Json(nullptr)},
              {"control", control_.status()},
              {"device", shared_.device(leave_out)},
              {"shared_gui_revision", shared_.revision()}};
}

Json ZYLHardwareServer::discovery_reply() const {
  const auto identity = unit_.known().identity;
  return Json{{"type", link::DISCOVERY_REPLY},
              {"port", port_.load()},
              {"identity", identity ? link::to_json(*identity) : Json::object()},
              {"device", shared_.device()},
              {"control", control_.status()}};
}

UpdateHost ZYLHardwareServer::update_host() {
  UpdateHost host;
  host.publish = [this](const std::string& section, const Json& value) { shared_.publish(section, value); };
  host.shared_reply = [this] { return shared_.reply(); };
  host.control = [this](const std::string& requester_id) { return control_.holders(requester_id); };
  host.with_instrument = [this](const std::function<void(ServedInstrument&)>& work) { unit_.with_instrument(work); };
  host.instrument_restored = [this] { unit_.instrument_restored(); };
  // A module a flash left in its bootloader comes back by flashing it again,
  // not by asking it who it is.
  host.instrument_lost = [this](const std::string& error) { unit_.lose(error, false); };
  host.drop_session = [this](int session_id) {
    if (session_id != 0) sessions_.drop(session_id);
  };
  if (options_.reboot) {
    host.reboot = [this](double seconds, const std::function<void()>& while_away) {
      options_.reboot(*this, seconds, while_away);
    };
  }
  return host;
}

}  // namespace zyl::server
