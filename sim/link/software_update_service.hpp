#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "instrument/clock.hpp"
#include "link/json_line.hpp"
#include "sim/link/software_installer.hpp"
#include "sim/link/update_host.hpp"
#include "update/digest.hpp"

namespace zyl::sim {

struct SoftwareUpdateOptions {
  // Where packages are staged while they arrive; empty: a folder of its own
  // under the system's temporary folder.
  std::filesystem::path staging_directory;
  // None: this unit cannot install software and refuses to prepare.
  std::shared_ptr<SoftwareInstaller> installer;
  // An outcome the installer left behind before the unit rebooted
  // ({"phase": "complete" or "failed", "message": ...}); read once at start
  // and removed.
  std::filesystem::path status_file;
  std::shared_ptr<instrument::Clock> clock;
};

// Misbehaviour for tests of the client side.
struct SoftwareUpdateFaults {
  // This chunk (counted from 1 within an upload) is acknowledged one byte short.
  std::optional<int> short_acknowledgement_chunk;
};

// The server side of software updates: prepare -> begin -> chunks ->
// commit (size and SHA-256 checked before anything is installed) -> install
// on a worker thread, or cancel. Progress goes to the shared state's
// `software_update` section. Thread-safe.
class SoftwareUpdateService {
 public:
  SoftwareUpdateService(UpdateHost host, SoftwareUpdateOptions options);
  ~SoftwareUpdateService();
  SoftwareUpdateService(const SoftwareUpdateService&) = delete;
  SoftwareUpdateService& operator=(const SoftwareUpdateService&) = delete;

  // The section the shared state starts with.
  link::Json initial_section();
  // Handles the request types this service owns; none for the others.
  std::optional<link::Json> handle(int session_id, const std::string& type, const link::Json& request);
  // A client went away: its upload is cancelled.
  void session_ended(int session_id);
  // An upload or an installation is under way.
  bool busy() const;
  // Set once, before the server serves.
  void set_other_busy(std::function<bool()> other_busy);
  void set_faults(const SoftwareUpdateFaults& faults);
  // Waits for a running installation to end.
  void stop();

 private:
  struct Upload {
    std::string id;
    std::string client_id;
    int session_id = 0;
    std::string filename;
    std::uint64_t size = 0;
    std::string sha256;
    std::uint64_t received = 0;
    int chunks = 0;
    int last_percent = -1;
    std::filesystem::path path;
    std::fstream file;
    update::Sha256 hasher;
  };

  link::Json prepare(int session_id, const link::Json& request);
  link::Json begin(int session_id, const link::Json& request);
  link::Json chunk(int session_id, const link::Json& request);
  link::Json commit(int session_id, const link::Json& request);
  link::Json cancel(int session_id, const link::Json& request);
  Upload& upload_for(int session_id, const link::Json& request);  // mutex_ held
  void discard_upload_locked();
  void set_phase_locked(const std::string& phase, int progress, const std::string& message);
  void install(std::filesystem::path package);
  std::filesystem::path staging_directory() const;

  const UpdateHost host_;
  const SoftwareUpdateOptions options_;
  const std::shared_ptr<instrument::Clock> clock_;
  std::function<bool()> other_busy_;

  mutable std::mutex mutex_;
  link::Json section_;
  std::optional<std::string> token_;
  std::string token_client_;
  int token_session_ = 0;
  std::unique_ptr<Upload> upload_;
  bool installing_ = false;
  SoftwareUpdateFaults faults_;
  std::thread worker_;
};

}  // namespace zyl::sim
