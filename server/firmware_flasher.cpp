#include "server/firmware_flasher.hpp"

#include <limits>

#include "instrument/constants.hpp"
#include "instrument/errors.hpp"
#include "link/protocol_words.hpp"
#include "update/firmware_updater.hpp"

namespace zyl::server {

double longest_flash_seconds(const ControllerFlasherOptions& options) {
  using Updater = update::ZYLFirmwareUpdater;
  constexpr double exchange = instrument::SERIAL_TIMEOUT_SECONDS;  // one unanswered command
  // Sweep and RF off with their readbacks, then *RST.
  const double preparing = 10 * exchange + options.restart_seconds;
  const double opening = Updater::OPEN_ATTEMPTS * Updater::OPEN_RETRY_SECONDS;
  const double capturing = Updater::CAPTURE_ATTEMPTS * (Updater::BOOTMODE_WAIT_SECONDS + Updater::IDENTIFY_WAIT_SECONDS);
  // However many records the image has, loading ends by its deadline.
  const double loading = Updater::loading_deadline_seconds(std::numeric_limits<std::size_t>::max()) +
                         Updater::WRITE_TIMEOUT_SECONDS;
  // Each attempt to reach the restarted application: its interval and a
  // verification that goes unanswered.
  const double reconnecting =
      options.reconnect_attempts * (options.reconnect_interval_seconds + 3 * exchange);
  // Safe start-up with RF confirmed off, then the server's own connect.
  const double settling = 20 * exchange;
  return preparing + opening + capturing + loading + reconnecting + settling;
}

double InstrumentFirmwareFlasher::longest_flash_seconds() const {
  return server::longest_flash_seconds(ControllerFlasherOptions{});
}

ControllerFirmwareFlasher::ControllerFirmwareFlasher(std::shared_ptr<instrument::ZYL7000Controller> controller,
                                                     std::optional<std::string> port,
                                                     instrument::PortOpener bootloader_opener,
                                                     std::shared_ptr<instrument::Clock> clock,
                                                     ControllerFlasherOptions options)
    : controller_(std::move(controller)),
      port_(std::move(port)),
      opener_(std::move(bootloader_opener)),
      clock_(clock ? std::move(clock) : instrument::system_clock()),
      options_(options) {}

std::string ControllerFirmwareFlasher::port_name() {
  if (port_ && !port_->empty()) return *port_;
  // Remembered: once the line is released the connection names no port.
  if (const auto current = controller_->connection()->port(); current && !current->empty()) last_port_ = *current;
  return last_port_;
}

void ControllerFirmwareFlasher::stop_instrument() {
  const auto& connection = controller_->connection();
  if (connection->available()) {
    // Sweep and RF off first; a unit whose application no longer answers
    // (one left in its bootloader by an earlier attempt) is flashed anyway.
    const auto shutdown = controller_->attempt_safe_shutdown();
    if (!shutdown.confirmed_rf_off) {
      controller_->logger()->warn("RF output not confirmed off before the firmware update: {}",
                                  shutdown.error.value_or("no readback"));
    }
    try {
      connection->write("*RST");
      clock_->sleep(options_.restart_seconds);
    } catch (const instrument::CommunicationError& error) {
      controller_->logger()->warn("*RST before the firmware update failed: {}", error.what());
    }
  }
  // The flasher needs the port to itself.
  controller_->disconnect(false);
}

bool ControllerFirmwareFlasher::try_connect() {
  try {
    controller_->connect(port_name());
    return true;
  } catch (const instrument::ZYLError& error) {
    controller_->logger()->info("Instrument not back yet: {}", error.what());
    return false;
  }
}

void ControllerFirmwareFlasher::make_output_safe() {
  const auto state = controller_->initialize_safe_startup();
  // A saved power-on state may bring RF (or a sweep) back on: after an
  // update it stays off until an operator switches it on.
  if (state.rf_state == instrument::RFState::OFF && state.sweep_state != instrument::SweepState::ON) return;
  const auto shutdown = controller_->attempt_safe_shutdown();
  if (!shutdown.confirmed_rf_off || !shutdown.confirmed_sweep_off) {
    throw instrument::UnsafeStateError("RF output could not be confirmed off after the firmware update" +
                                       (shutdown.error ? ": " + *shutdown.error : std::string()));
  }
}

double ControllerFirmwareFlasher::longest_flash_seconds() const { return server::longest_flash_seconds(options_); }

void ControllerFirmwareFlasher::flash(const update::IntelHexImage& image, const FlashPhaseReport& report) {
  const std::string port = port_name();
  // A module that did not come back from an earlier attempt still sits in
  // its bootloader: it is loaded from there.
  report(to_text(link::FirmwarePhase::preparing), 0,
         controller_->connection()->available() ? "Stopping RF output and restarting the ZYL into its bootloader"
                                                : "The ZYL application does not answer; loading through its bootloader");
  stop_instrument();

  update::ZYLFirmwareUpdater updater(opener_, clock_);
  updater.flash(port, image, [&](int percent, const std::string& message) {
    if (percent >= 100) {
      report(to_text(link::FirmwarePhase::reconnecting), 100, message);
    } else if (percent <= 8) {
      report(to_text(link::FirmwarePhase::bootloader), percent, message);
    } else {
      report(to_text(link::FirmwarePhase::flashing), percent, message);
    }
  });

  report(to_text(link::FirmwarePhase::reconnecting), 100, "Waiting for the ZYL to restart");
  for (int attempt = 1;; ++attempt) {
    clock_->sleep(options_.reconnect_interval_seconds);
    if (try_connect()) break;
    if (attempt >= options_.reconnect_attempts) {
      throw update::FirmwareUpdateError("The ZYL did not answer after the firmware update");
    }
  }
  make_output_safe();
}

void ControllerFirmwareFlasher::recover() {
  if (controller_->connection_state() != instrument::ConnectionState::VERIFIED && !try_connect()) {
    throw instrument::CommunicationError("The ZYL does not answer after the failed firmware update");
  }
  make_output_safe();
}

}  // namespace zyl::server
