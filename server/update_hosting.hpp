#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <spdlog/spdlog.h>

#include "instrument/clock.hpp"
#include "link/json_line.hpp"
#include "server/update_host.hpp"

namespace zyl::server {

class FirmwareUpdateService;
class InstrumentFirmwareFlasher;
class SoftwareInstaller;
class SoftwareUpdateService;

struct UpdateHostingOptions {
  std::shared_ptr<InstrumentFirmwareFlasher> firmware_flasher;  // none refuses firmware updates
  std::shared_ptr<SoftwareInstaller> software_installer;        // none refuses software updates
  std::filesystem::path software_staging_directory;
  std::filesystem::path software_status_file;
};

// The server's two update services (software, firmware) over the UpdateHost
// the server wires to its parts; one update at a time, of either kind.
//
// No lock of its own: the services are made by start() and ended by stop(),
// both on the thread that starts and stops the server; each service keeps its
// own lock and calls the host's hooks without it.
class UpdateHosting {
 public:
  UpdateHosting(std::shared_ptr<instrument::Clock> clock, std::shared_ptr<spdlog::logger> logger);
  ~UpdateHosting();
  UpdateHosting(const UpdateHosting&) = delete;
  UpdateHosting& operator=(const UpdateHosting&) = delete;

  // Makes the services; returns the sections the shared state starts with
  // ({"software_update": ..., "firmware": ...}).
  link::Json start(const UpdateHost& host, const UpdateHostingOptions& options);
  void stop();

  // The reply to an update request; none for the types of other parts.
  std::optional<link::Json> handle(int session, const std::string& type, const link::Json& request);
  void session_ended(int session);
  // A flash owns the instrument until its outcome is out.
  bool instrument_busy() const;
  // When a flash runs, waits for its outcome (a module cut off mid-flash
  // stays in its bootloader); true when it waited.
  bool wait_for_flash();

  SoftwareUpdateService* software() const { return software_.get(); }
  FirmwareUpdateService* firmware() const { return firmware_.get(); }

 private:
  const std::shared_ptr<instrument::Clock> clock_;
  const std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<SoftwareUpdateService> software_;
  std::shared_ptr<FirmwareUpdateService> firmware_;
};

}  // namespace zyl::server
