/*
 * Builds the software and firmware update services, lets each ask whether the other is busy, and
 * passes requests and ended sessions on to them. Before start() both pointers are null: handle()
 * then returns none, instrument_busy() is false and the other calls do nothing.
 */
#include "server/update_hosting.hpp"

#include "server/firmware_update_service.hpp"
#include "server/software_update_service.hpp"

namespace zyl::server {

using link::Json;

UpdateHosting::UpdateHosting(std::shared_ptr<instrument::Clock> clock, std::shared_ptr<spdlog::logger> logger)
    : clock_(std::move(clock)), logger_(std::move(logger)) {}

UpdateHosting::~UpdateHosting() { stop(); }

Json UpdateHosting::start(const UpdateHost& host, const UpdateHostingOptions& options) {
  software_ = std::make_shared<SoftwareUpdateService>(
      host, SoftwareUpdateOptions{options.software_staging_directory, options.software_installer,
                                  options.software_status_file, clock_, logger_});
  firmware_ = std::make_shared<FirmwareUpdateService>(host, options.firmware_flasher);
  // One update at a time, of either kind.
  software_->set_other_busy([this] { return firmware_->busy(); });
  // Both lambdas hold only this, not a shared_ptr, so the services do not keep each other alive in
  // a cycle.
  firmware_->set_other_busy([this] { return software_->busy(); });
  return Json{{"software_update", software_->initial_section()}, {"firmware", firmware_->initial_section()}};
}

// The pointers stay set, so the destructor's call after an explicit stop() reaches the same
// services again.
void UpdateHosting::stop() {
  if (software_) software_->stop();
  if (firmware_) firmware_->stop();
}

std::optional<Json> UpdateHosting::handle(int session, const std::string& type, const Json& request) {
  if (!software_ || !firmware_) return std::nullopt;
  // The firmware service sees only requests the software service returned none for.
  if (auto reply = software_->handle(session, type, request)) return reply;
  return firmware_->handle(session, type, request);
}

void UpdateHosting::session_ended(int session) {
  if (software_) software_->session_ended(session);
  if (firmware_) firmware_->session_ended(session);
}

bool UpdateHosting::instrument_busy() const { return firmware_ && firmware_->instrument_busy(); }

bool UpdateHosting::wait_for_flash() {
  // Past this check firmware_ is set, so it is used below without a test.
  if (!instrument_busy()) return false;
  // Cutting a flash short leaves the module in its bootloader; wait for the
  // outcome, which the clients still hear of.
  const double limit = firmware_->longest_flash_seconds();
  logger_->warn("Stop requested during a firmware flash; waiting up to {:.0f} s for it to finish", limit);
  if (firmware_->wait_until_idle(*clock_, limit)) {
    logger_->info("Firmware flash finished; stopping");
  } else {
    logger_->error("Firmware flash still running after {:.0f} s; stopping once it ends", limit);
  }
  // True even when the limit ran out: a flash was running, not necessarily finished.
  return true;
}

}  // namespace zyl::server
