#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/software_installer.hpp"

namespace zyl::sim {

// The simulated unit's updater: installs nothing, then the unit goes away
// for a few seconds as if it rebooted; with a failure message set it
// reports that failure instead (and stays up).
class SimulatedInstaller final : public server::SoftwareInstaller {
 public:
  explicit SimulatedInstaller(double reboot_seconds = 4.0, std::optional<std::string> failure = std::nullopt);
  server::InstallOutcome install(const std::filesystem::path& package) override;
  double reboot_seconds() const override { return reboot_seconds_; }
  // SHA-256 of each package handed over so far, for tests.
  std::vector<std::string> installed() const;

 private:
  const double reboot_seconds_;
  const std::optional<std::string> failure_;
  mutable std::mutex mutex_;
  std::vector<std::string> installed_;
};

}  // namespace zyl::sim
