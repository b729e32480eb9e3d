#include "sim/link/simulated_installer.hpp"

#include <fstream>
#include <iterator>

#include "update/digest.hpp"

namespace zyl::sim {

SimulatedInstaller::SimulatedInstaller(double reboot_seconds, std::optional<std::string> failure)
    : reboot_seconds_(reboot_seconds), failure_(std::move(failure)) {}

server::InstallOutcome SimulatedInstaller::install(const std::filesystem::path& package) {
  std::ifstream file(package, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  {
    std::lock_guard guard(mutex_);
    installed_.push_back(update::sha256_hex(bytes));
  }
  if (failure_) return {false, *failure_};
  return {true, "Software update installed"};
}

std::vector<std::string> SimulatedInstaller::installed() const {
  std::lock_guard guard(mutex_);
  return installed_;
}

}  // namespace zyl::sim
