#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "instrument/clock.hpp"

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

// Seconds a program has between the polite end (SIGTERM) and SIGKILL.
inline constexpr double DEFAULT_KILL_GRACE_SECONDS = 5.0;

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

// Runs a program by argument vector, with its standard output and error
// captured together and its input from /dev/null. Returns the exit status
// (-1 when it was ended or could not start) and the output.
//
// The program starts clean whatever thread calls this: an empty signal mask,
// every signal at its default action, no descriptor of this process but the
// three standard ones, and a process group of its own. Past the time-out the
// whole group gets SIGTERM, and SIGKILL once the grace has passed, so helpers
// the program started end with it. The run is over once the program itself
// has exited; helpers it leaves running in the background are not waited for.
struct ProgramResult {
  int status = -1;
  bool timed_out = false;
  std::string output;
};
ProgramResult run_program(const std::vector<std::string>& arguments, double timeout_seconds,
                          double grace_seconds = DEFAULT_KILL_GRACE_SECONDS);

}  // namespace zyl::server
