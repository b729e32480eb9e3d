/*
 * Declares the command-line options for software and firmware updates and carries their values
 * into the server's options. The first function binds CLI11 options to the fields of an
 * UpdateCommandLine, which are filled when the command line is parsed. The second must run after
 * that parse, as it reads the fields once and does not follow later changes.
 */
#include "server/update_options.hpp"

#include <CLI/CLI.hpp>

#include "instrument/posix_serial_port.hpp"
#include "server/firmware_flasher.hpp"
#include "server/software_installer.hpp"

namespace zyl::server {

void add_update_options(CLI::App& app, UpdateCommandLine& options) {
  // One flag takes 1 to 64 words: the program first, then its arguments, each an element of the
  // vector.
  app.add_option("--software-installer", options.installer,
                 "Program (and its arguments) that installs a received software package; its path is appended")
      ->expected(1, 64);
  app.add_option("--software-installer-timeout", options.installer_timeout_seconds,
                 "Seconds the installer may run; then it and every process it started are ended")
      ->capture_default_str();
  app.add_option("--software-status-file", options.status_file,
                 "Outcome an installer leaves before rebooting (JSON phase and message), reported at start");
  app.add_option("--software-staging", options.staging_directory,
                 "Folder for packages while they arrive: made 0700 when absent, else it must belong to this user "
                 "and not be writable by others (default: a private folder under the temporary folder)");
}

void apply_update_options(const UpdateCommandLine& options, HardwareServerOptions& server,
                          const std::shared_ptr<instrument::ZYL7000Controller>& controller,
                          const std::string& serial_path) {
  server.software_status_file = options.status_file;
  server.software_staging_directory = options.staging_directory;
  if (!options.installer.empty()) {
    server.software_installer =
        std::make_shared<ExternalProgramInstaller>(options.installer, options.installer_timeout_seconds);
  }
  // Without a controller the flasher is left as the caller had it. With one, it shares the clock
  // of the controller's connection, so both go by the same time.
  if (controller) {
    server.firmware_flasher = std::make_shared<ControllerFirmwareFlasher>(controller, serial_path,
                                                                         instrument::posix_port_opener(),
                                                                         controller->connection()->clock());
  }
}

}  // namespace zyl::server
