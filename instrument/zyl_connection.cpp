/*
 * Carries one-line text commands to an instrument over a serial port, or answers them from a table
 * in dry-run mode. Both query() and write() go through exchange(), which checks the text, takes
 * the lock, waits out the command spacing, sends, and reads and classifies the answer. connect()
 * has to succeed first, because exchange() refuses to run while available_ is false. A transport
 * failure passes through mark_lost(), which drops the port and tells the fault handler before the
 * exception reaches the caller; a new connect() is then needed.
 */
#include "instrument/zyl_connection.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <system_error>

#include "instrument/constants.hpp"
#include "instrument/formatting.hpp"
#include "instrument/logging.hpp"
#include "instrument/parsing.hpp"
#include "instrument/posix_serial_port.hpp"
#include "instrument/records.hpp"

namespace zyl::instrument {
namespace {

namespace fs = std::filesystem;

// The device a path finally names; the path itself when it cannot be resolved.
std::string resolve_target(const std::string& path) {
  // The error_code form keeps a dangling link or a vanished device from throwing out of
  // discover().
  std::error_code error;
  const fs::path target = fs::canonical(path, error);
  return error ? path : target.string();
}

}  // namespace

ZYLConnection::ZYLConnection(bool dry_run, std::shared_ptr<spdlog::logger> logger, PortOpener opener,
                             std::shared_ptr<Clock> clock)
    : dry_run_(dry_run),
      logger_(logger_or_default(std::move(logger))),
      opener_(opener ? std::move(opener) : posix_port_opener()),
      clock_(clock ? std::move(clock) : system_clock()),
      enumerator_(enumerate_serial_ports) {}

ZYLConnection::~ZYLConnection() {
  std::lock_guard guard(lock_);
  if (port_) {
    try {
      port_->close();
    } catch (const std::exception&) {
      // Nothing left to tell anyone.
    }
  }
}

std::optional<std::string> ZYLConnection::port() const {
  std::lock_guard guard(port_name_mutex_);
  return port_name_;
}

void ZYLConnection::set_fault_handler(FaultHandler handler) {
  std::lock_guard guard(lock_);
  fault_handler_ = std::move(handler);
}

void ZYLConnection::set_discovery_sources(std::filesystem::path by_id_directory, PortEnumerator enumerator) {
  std::lock_guard guard(lock_);
  by_id_directory_ = std::move(by_id_directory);
  enumerator_ = enumerator ? std::move(enumerator) : PortEnumerator(enumerate_serial_ports);
}

std::vector<std::string> ZYLConnection::discover() {
  if (dry_run_) return {DRY_RUN_PORT};
  fs::path by_id;
  PortEnumerator enumerator;
  {
    // Working on copies lets the directory scan and the enumerator run without lock_, so a slow
    // search does not hold up an exchange.
    std::lock_guard guard(lock_);
    by_id = by_id_directory_;
    enumerator = enumerator_;
  }
  std::vector<std::string> candidates;
  std::set<std::string> seen;
  std::error_code error;
  if (fs::is_directory(by_id, error)) {
    std::vector<std::string> entries;
    // An error while stepping ends the loop instead of throwing, and the entries read so far are
    // kept.
    for (fs::directory_iterator it(by_id, error), end; !error && it != end; it.increment(error))
      entries.push_back(it->path().string());
    // Directory order is unspecified; sorting makes the result repeatable.
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) {
      // The set holds resolved targets while the list receives the link itself. If a link resolves
      // to /dev/ttyUSB0, the enumerator's own /dev/ttyUSB0 is dropped below and the stable name
      // stays.
      if (seen.insert(resolve_target(entry)).second) candidates.push_back(entry);
    }
  }
  for (const auto& device : enumerator()) {
    if (seen.insert(resolve_target(device)).second) candidates.push_back(device);
  }
  logger_->info("Discovered serial candidates: {}", list_repr(candidates));
  return candidates;
}

void ZYLConnection::connect(const std::string& port) {
  std::lock_guard guard(lock_);
  // After a fault available_ is already false and port_ empty, so reconnecting needs no
  // disconnect() first.
  if (available_) throw CommunicationError("A serial connection is already open");
  logger_->info("Connecting to {}", port);
  if (dry_run_) {
    {
      std::lock_guard name_guard(port_name_mutex_);
      port_name_ = port;
    }
    available_ = true;
    logger_->info("Dry-run connection opened: {}", port);
    return;
  }
  SerialSettings settings;
  settings.port = port;
  settings.baud_rate = BAUD_RATE;
  settings.read_timeout_seconds = SERIAL_TIMEOUT_SECONDS;
  settings.write_timeout_seconds = SERIAL_TIMEOUT_SECONDS;
  // The opened port stays in a local until it is known to be good, so a failed attempt leaves the
  // connection closed and can be repeated.
  std::unique_ptr<SerialPort> opened;
  try {
    opened = opener_(settings);
  } catch (const SerialPortError& error) {
    throw CommunicationError("Unable to open " + port + ": " + error.what());
  } catch (const std::system_error& error) {
    throw CommunicationError("Unable to open " + port + ": " + error.what());
  }
  if (!opened) throw CommunicationError("Unable to open " + port + ": no port was returned");
  port_ = std::move(opened);
  {
    std::lock_guard name_guard(port_name_mutex_);
    port_name_ = port;
  }
  available_ = true;
  last_command_time_ = 0.0;
  logger_->info("Serial connection opened: {}", port);
}

void ZYLConnection::disconnect() {
  std::lock_guard guard(lock_);
  // Taking the port out first leaves the connection closed even when close() throws.
  std::unique_ptr<SerialPort> port = std::move(port_);
  available_ = false;
  std::optional<std::string> name;
  {
    std::lock_guard name_guard(port_name_mutex_);
    // The name is cleared here but not in mark_lost(), which is why port() can still name a port
    // that faulted.
    name.swap(port_name_);
  }
  if (port) {
    try {
      port->close();
    } catch (const std::exception& error) {
      logger_->warn("Error while closing {}: {}", name.value_or("None"), error.what());
    }
  }
  logger_->info("Disconnected from {}", name.value_or("None"));
}

std::string ZYLConnection::query(std::string_view command, bool polling) {
  return exchange(command, true, polling);
}

void ZYLConnection::write(std::string_view command) { exchange(command, false, false); }

void ZYLConnection::wait_for_command_spacing() {
  // With a delay of 0.05 s and 0.02 s gone since the last exchange, 0.03 s would remain; zero or
  // less means no sleep. The caller holds lock_, so other threads queue behind the wait.
  const double remaining = COMMAND_DELAY_SECONDS - (clock_->monotonic() - last_command_time_);
  if (remaining > 0) clock_->sleep(remaining);
}

std::string ZYLConnection::exchange(std::string_view command, bool expect_answer, bool polling) {
  // An embedded terminator would turn one command into two and put answers out of step with
  // queries. Both checks come before the lock and leave the link untouched.
  if (command.find_first_of("\r\n") != std::string_view::npos)
    throw std::invalid_argument("A command may not contain line terminators");
  if (!is_ascii(command)) throw std::invalid_argument("A command may only contain ASCII characters");

  std::lock_guard guard(lock_);
  if (!available_) throw CommunicationError("Serial connection is unavailable");
  wait_for_command_spacing();

  const auto level = polling ? spdlog::level::debug : spdlog::level::info;
  logger_->log(level, "SCPI >> {}{}", command, dry_run_ ? " [dry-run]" : "");

  std::string answer;
  if (dry_run_) {
    if (expect_answer) {
      // A command missing from the table takes the same rejection path below as one refused by a
      // real instrument.
      const auto entry = DRY_RUN_RESPONSES.find(command);
      answer = entry != DRY_RUN_RESPONSES.end() ? entry->second : "[BADCOMMAND]";
    }
  } else {
    try {
      // Bytes left over from earlier traffic would otherwise be read as the answer to this
      // command.
      port_->discard_input();
      std::string line(command);
      line += '\n';
      port_->write(line);
      if (expect_answer) {
        const std::string raw = port_->read_line();
        if (raw.empty())
          throw CommandTimeoutError("Timed out waiting for response to " + std::string(command));
        answer = strip(decode_ascii(raw));
      }
    } catch (const CommandTimeoutError& error) {
      // A timeout closes the link just as a port error does, so later commands fail as unavailable
      // until connect() is called again.
      mark_lost(error);
      throw;
    } catch (const SerialPortError& error) {
      const CommunicationError wrapped("Communication failed: " + std::string(error.what()));
      mark_lost(wrapped);
      // Nesting keeps the original port error reachable for a caller that unwraps the exception.
      std::throw_with_nested(wrapped);
    } catch (const std::system_error& error) {
      const CommunicationError wrapped("Communication failed: " + std::string(error.what()));
      mark_lost(wrapped);
      std::throw_with_nested(wrapped);
    }
  }
  // Taken after the answer has arrived, so the spacing runs from the end of one exchange to the
  // start of the next.
  last_command_time_ = clock_->monotonic();

  if (!expect_answer) return {};
  // A rejection is thrown outside the try block above, so the port stays open and the fault
  // handler is not called.
  if (upper(answer) == "[BADCOMMAND]") {
    BadCommandError rejected("Device rejected command: " + std::string(command));
    logger_->warn("SCPI !! {}", rejected.what());
    throw rejected;
  }
  logger_->log(level, "SCPI << {}", answer);
  return answer;
}

void ZYLConnection::mark_lost(const CommunicationError& error) {
  logger_->error("Lost communication: {}", error.what());
  // Cleared before the handler runs, so a command the handler tries to send fails at once instead
  // of using the broken port. lock_ is re-entrant, which lets the handler call back into this
  // object on the same thread.
  available_ = false;
  std::unique_ptr<SerialPort> port = std::move(port_);
  if (port) {
    try {
      port->close();
    } catch (const std::exception& close_error) {
      logger_->error("Failed to close faulted serial connection\n{}", close_error.what());
    }
  }
  if (fault_handler_) {
    try {
      fault_handler_(error);
    } catch (const std::exception& handler_error) {
      // The caller is owed the communication error, not the handler's.
      logger_->error("Fault handler failed: {}", handler_error.what());
    }
  }
}

}  // namespace zyl::instrument
