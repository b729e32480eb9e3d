// The hardware server's side of software and firmware updates: the two
// services, and what they need of the server (shared state, the instrument,
// the clients).
#include <chrono>
#include <thread>

#include "link/error_kind.hpp"
#include "link/record_json.hpp"
#include "link/socket.hpp"
#include "server/firmware_update_service.hpp"
#include "server/hardware_server.hpp"
#include "server/software_update_service.hpp"

namespace zyl::server {

using link::Json;

void ZYLHardwareServer::start_update_services() {
  UpdateHost host;
  host.publish = [this](const std::string& section, const Json& value) {
    std::lock_guard guard(mutex_);
    shared_[section] = value;
    bump_shared_locked(nullptr);
  };
  host.shared_reply = [this] {
    std::lock_guard guard(mutex_);
    return Json{{"shared_gui_state", shared_}, {"shared_gui_revision", shared_revision_}};
  };
  host.control = [this](const std::string& requester_id) {
    std::lock_guard guard(mutex_);
    ControlHolders holders;
    holders.owner_id = owner_id_;
    if (owner_id_) {
      const auto owner = controller_sessions_.find(*owner_id_);
      if (owner != controller_sessions_.end()) holders.owner_session = owner->second;
    }
    const auto requester = controller_sessions_.find(requester_id);
    if (requester != controller_sessions_.end()) holders.requester_session = requester->second;
    holders.requester_holds_control = controllers_.contains(requester_id);
    return holders;
  };
  host.with_instrument = [this](const std::function<void(ServedInstrument&)>& work) {
    std::lock_guard hold(instrument_mutex_);
    work(*instrument_);
  };
  host.instrument_restored = [this] {
    std::optional<instrument::DeviceIdentity> identity;
    std::optional<instrument::DeviceCapabilities> capabilities;
    instrument::DeviceState state;
    std::optional<std::string> name;
    std::optional<int> spur;
    {
      std::lock_guard hold(instrument_mutex_);
      identity = instrument_->identity();
      capabilities = instrument_->capabilities();
      state = instrument_->read_state();
      name = instrument_->unit_name();
      spur = instrument_->spur_mode();
    }
    std::lock_guard guard(mutex_);
    instrument_back_locked(identity, capabilities, state, name, spur);
  };
  // A module a flash left in its bootloader comes back by flashing it again,
  // not by asking it who it is.
  host.instrument_lost = [this](const std::string& error) { lose_instrument(error, false); };
  host.drop_session = [this](int session_id) {
    if (session_id != 0) drop_sessions(session_id);
  };
  host.reboot = [this](double seconds, const std::function<void()>& while_away) {
    simulate_reboot(seconds, while_away);
  };

  software_ = std::make_shared<SoftwareUpdateService>(
      host, SoftwareUpdateOptions{options_.software_staging_directory, options_.software_installer,
                                  options_.software_status_file, clock_, logger_});
  firmware_ = std::make_shared<FirmwareUpdateService>(host, options_.firmware_flasher);
  // One update at a time, of either kind.
  software_->set_other_busy([this] { return firmware_->busy(); });
  firmware_->set_other_busy([this] { return software_->busy(); });

  const Json software = software_->initial_section();
  const Json firmware = firmware_->initial_section();
  std::lock_guard guard(mutex_);
  shared_["software_update"] = software;
  shared_["firmware"] = firmware;
}

void ZYLHardwareServer::stop_update_services() {
  if (software_) software_->stop();
  if (firmware_) firmware_->stop();
}

std::optional<Json> ZYLHardwareServer::dispatch_update(int session_id, const std::string& type, const Json& request) {
  if (!software_ || !firmware_) return std::nullopt;
  if ((type == "firmware_upload_commit" || type == "software_update_commit") && stopping_) {
    // Nobody would be left to finish it, and a flash cut short leaves the
    // module in its bootloader.
    throw link::BusyError("The unit's server is stopping; no update can start now");
  }
  if ((type == "command" || type == "get_state") && firmware_->instrument_busy()) {
    // The instrument belongs to the flasher until the outcome is known.
    if (type == "command") throw link::BusyError("Firmware update in progress");
    std::lock_guard guard(mutex_);
    return state_reply_locked();
  }
  if (type == "command" || type == "get_state") {
    const auto name = request.find("name");
    // Reconnecting is how an operator brings a module back that answers again.
    const bool reconnect = type == "command" && name != request.end() && *name == "reconnect_hardware";
    std::lock_guard guard(mutex_);
    if (!hardware_available_ && !reconnect) {
      throw link::NotVerifiedError("A verified device connection is required: " + unavailable_reason_);
    }
  }
  if (auto reply = software_->handle(session_id, type, request)) return reply;
  return firmware_->handle(session_id, type, request);
}

bool ZYLHardwareServer::wait_for_flash_before_stop() {
  if (!firmware_ || !firmware_->instrument_busy()) return false;
  // Cutting a flash short leaves the module in its bootloader; wait for the
  // outcome, which the clients still hear of.
  const double limit = firmware_->longest_flash_seconds();
  logger_->warn("Stop requested during a firmware flash; waiting up to {:.0f} s for it to finish", limit);
  if (firmware_->wait_until_idle(*clock_, limit)) {
    logger_->info("Firmware flash finished; stopping");
  } else {
    logger_->error("Firmware flash still running after {:.0f} s; stopping once it ends", limit);
  }
  return true;
}

void ZYLHardwareServer::update_session_ended(int session_id) {
  if (software_) software_->session_ended(session_id);
  if (firmware_) firmware_->session_ended(session_id);
}

void ZYLHardwareServer::simulate_reboot(double seconds, const std::function<void()>& while_away) {
  logger_->info("Simulated reboot: away for {} s", seconds);
  std::thread accepting;
  {
    // stop() may be shutting the listener down at the same time.
    std::lock_guard hold(accept_mutex_);
    if (listener_) listener_->shutdown();
    accepting = std::move(accept_thread_);
  }
  if (accepting.joinable()) accepting.join();
  {
    std::lock_guard hold(accept_mutex_);
    listener_.reset();  // the port is refused while the unit is away
  }
  drop_sessions(0);
  clock_->sleep(seconds);
  if (while_away) while_away();
  for (int attempt = 1;; ++attempt) {
    {
      std::lock_guard hold(accept_mutex_);
      if (!running_) return;
      try {
        listener_ = link::TcpListener::listen(options_.host, static_cast<std::uint16_t>(port_.load()));
        accept_thread_ = std::thread([this] { accept_loop(); });
        break;
      } catch (const std::exception& error) {
        if (attempt >= 50) {
          logger_->error("Cannot serve again after the simulated reboot: {}", error.what());
          return;
        }
      }
    }
    clock_->sleep(0.1);
  }
  logger_->info("Back from the simulated reboot on {}:{}", options_.host, port_.load());
}

}  // namespace zyl::server
