/*
 * Runs the configured updater with the package path as its last argument and turns exit status,
 * time-out and output into one InstallOutcome.
 */
#include "server/software_installer.hpp"

#include <string>

namespace zyl::server {

namespace {

// Trailing blank lines are skipped first: "step 1\ndisk full\n\n" gives end 15 and start 7, so
// "disk full". Output of nothing but white space gives an empty string, which makes install report
// the exit status instead.
std::string last_line(const std::string& output) {
  std::size_t end = output.find_last_not_of(" \t\r\n");
  if (end == std::string::npos) return {};
  const std::size_t start = output.find_last_of('\n', end);
  return output.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

}  // namespace

ExternalProgramInstaller::ExternalProgramInstaller(std::vector<std::string> arguments, double timeout_seconds,
                                                   double grace_seconds)
    : arguments_(std::move(arguments)), timeout_seconds_(timeout_seconds), grace_seconds_(grace_seconds) {}

InstallOutcome ExternalProgramInstaller::install(const std::filesystem::path& package) {
  std::vector<std::string> arguments = arguments_;
  arguments.push_back(package.string());
  const ProgramResult run = run_program(arguments, timeout_seconds_, grace_seconds_);
  if (run.status == 0) return {true, "Software update installed"};
  // Tested before the output is read, since the last line of a program stopped midway need not be
  // a reason.
  if (run.timed_out) return {false, "The software installer did not finish in time"};
  const std::string reason = last_line(run.output);
  if (!reason.empty()) return {false, reason};
  return {false, "The software installer failed (exit status " + std::to_string(run.status) + ")"};
}

}  // namespace zyl::server
