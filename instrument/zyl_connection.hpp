#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

#include "instrument/clock.hpp"
#include "instrument/errors.hpp"
#include "instrument/serial_port.hpp"

namespace zyl::instrument {

// The locked serial transport to one instrument: single-line commands, one
// answer line per query, a minimum spacing between commands, recognition of
// the rejection answer, and a fault handler told when the link is lost.
// Knows nothing about what the commands mean.
//
// Any thread may call any operation; one re-entrant lock serialises opening,
// closing and every exchange. The fault handler runs under that lock on the
// thread whose exchange failed.
class ZYLConnection {
 public:
  using FaultHandler = std::function<void(const CommunicationError&)>;
  using PortEnumerator = std::function<std::vector<std::string>()>;

  // Performs no input or output. An empty opener means posix_port_opener();
  // the clock serves the command spacing (and the controller's waits).
  explicit ZYLConnection(bool dry_run = false, std::shared_ptr<spdlog::logger> logger = nullptr,
                         PortOpener opener = {}, std::shared_ptr<Clock> clock = system_clock());
  ~ZYLConnection();
  ZYLConnection(const ZYLConnection&) = delete;
  ZYLConnection& operator=(const ZYLConnection&) = delete;

  bool dry_run() const { return dry_run_; }
  const std::shared_ptr<spdlog::logger>& logger() const { return logger_; }
  const std::shared_ptr<Clock>& clock() const { return clock_; }

  // Name of the current port, or of the last one that faulted.
  std::optional<std::string> port() const;
  // True while a port (or the dry-run stand-in) is open and usable.
  bool available() const { return available_.load(); }

  // Replaces the handler; an empty function removes it.
  void set_fault_handler(FaultHandler handler);

  // Where discover() looks: the directory of stable links (normally
  // /dev/serial/by-id) and the platform's port list. Tests point both at
  // their own fixtures.
  void set_discovery_sources(std::filesystem::path by_id_directory, PortEnumerator enumerator);

  // Candidate port names, stable by-id links first, each device once.
  // Opens and queries nothing.
  std::vector<std::string> discover();

  // Opens the port (115200 8N1, 3.5 s time-outs). Does not talk to the
  // instrument.
  void connect(const std::string& port);
  // Closes the port; sends nothing; never fails.
  void disconnect();

  // One command, one answer line. `polling` only lowers the log level.
  std::string query(std::string_view command, bool polling = false);
  // One command; nothing is read.
  void write(std::string_view command);

 private:
  std::string exchange(std::string_view command, bool expect_answer, bool polling);
  void wait_for_command_spacing();
  void mark_lost(const CommunicationError& error);

  const bool dry_run_;
  const std::shared_ptr<spdlog::logger> logger_;
  const PortOpener opener_;
  const std::shared_ptr<Clock> clock_;

  mutable std::recursive_mutex lock_;
  std::unique_ptr<SerialPort> port_;
  std::atomic<bool> available_{false};
  mutable std::mutex port_name_mutex_;  // lets port() read without the exchange lock
  std::optional<std::string> port_name_;
  double last_command_time_ = 0.0;
  FaultHandler fault_handler_;

  std::filesystem::path by_id_directory_ = "/dev/serial/by-id";
  PortEnumerator enumerator_;
};

}  // namespace zyl::instrument
