#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "instrument/clock.hpp"
#include "instrument/program.hpp"

namespace zyl::server {

// How an installation ended: installed, or the reason it was not.
struct InstallOutcome {
  bool installed = false;
  std::string message;
};

// Installs a verified, complete package on the unit. The package's own
// authenticity and contents are judged by the installer, not by the server.
class SoftwareInstaller {
 public:
  virtual ~SoftwareInstaller() = default;
  virtual InstallOutcome install(const std::filesystem::path& package) = 0;
  // Seconds the unit is away rebooting after a successful install (0: the
  // installer takes care of any restart itself).
  virtual double reboot_seconds() const { return 0.0; }
};

using instrument::DEFAULT_KILL_GRACE_SECONDS;

// Runs the unit's updater: the argument vector given, with the package's path
// appended, no shell in between. Exit status 0 is success; otherwise the last
// line the program wrote is the reason. The program and everything it started
// are ended when it runs past the time-out (see run_program).
class ExternalProgramInstaller final : public SoftwareInstaller {
 public:
  explicit ExternalProgramInstaller(std::vector<std::string> arguments, double timeout_seconds = 1800.0,
                                    double grace_seconds = DEFAULT_KILL_GRACE_SECONDS);
  InstallOutcome install(const std::filesystem::path& package) override;

 private:
  const std::vector<std::string> arguments_;
  const double timeout_seconds_;
  const double grace_seconds_;
};

// The unit's programs run as instrument::run_program runs them (clean
// start, output and error together, the group ended past the time-out).
using ProgramResult = instrument::ProgramRun;
inline ProgramResult run_program(const std::vector<std::string>& arguments, double timeout_seconds,
                                 double grace_seconds = DEFAULT_KILL_GRACE_SECONDS) {
  return instrument::run_program(arguments, {timeout_seconds, grace_seconds, false});
}

}  // namespace zyl::server
