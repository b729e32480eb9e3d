#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <spdlog/logger.h>

#include "instrument/clock.hpp"
#include "link/json_line.hpp"
#include "link/protocol_words.hpp"
#include "server/software_installer.hpp"
#include "server/update_host.hpp"
#include "update/digest.hpp"

namespace zyl::server {

// The folder where packages wait while they arrive, reachable by this
// server's user alone: other users of the machine must not read a package,
// swap it between its check and its installation, or make the server write
// through a link of theirs. The folder is held open, and every file in it is
// reached through that handle. Several servers of one user may share a
// folder: each holds a shared lock on it while it lives, and leftovers are
// swept only by a server that finds itself alone.
class StagingFolder {
 public:
  // The folder given, created (0700) when absent, or with an empty path the
  // default one. Throws std::runtime_error with the reason when the folder is
  // a link, not a folder, owned by another user, or open to others: writable
  // by group or others for a folder given, any access at all for the default
  // one, which this server alone creates.
  explicit StagingFolder(const std::filesystem::path& configured);
  ~StagingFolder();
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;

  // A folder of this user under the system's temporary folder. Per user
  // rather than per process, so that a restart finds what the last run left.
  static std::filesystem::path default_path();
  // Staged file names: a random upload id and this suffix.
  static bool is_staged_name(const std::string& name);

  const std::filesystem::path& path() const { return path_; }
  // The folder at `path()` is still the one held (not removed or replaced).
  bool still_in_place() const;
  // A new, empty file (mode 0600) open for reading and writing; the caller
  // owns the descriptor. Never opens an existing name, a link included.
  int create(const std::string& name) const;
  void remove(const std::string& name) const;
  // Removes staged files a previous run left, unless another server uses
  // the folder now; returns how many.
  int remove_leftovers() const;

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

struct SoftwareUpdateOptions {
  // Where packages are staged while they arrive; empty: a folder of this
  // user's own under the system's temporary folder (see StagingFolder).
  std::filesystem::path staging_directory;
  // None: this unit cannot install software and refuses to prepare.
  std::shared_ptr<SoftwareInstaller> installer;
  // An outcome the installer left behind before the unit rebooted
  // ({"phase": "complete" or "failed", "message": ...}); read once at start
  // and removed.
  std::filesystem::path status_file;
  std::shared_ptr<instrument::Clock> clock;
  // Where a refused staging folder is reported; none: the server's logger.
  std::shared_ptr<spdlog::logger> logger = nullptr;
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
    std::shared_ptr<StagingFolder> staging;  // the folder the file was made in
    std::string staged_name;
    int fd = -1;
    update::Sha256 hasher;
    ~Upload();
  };

  link::Json prepare(int session_id, const link::Json& request);
  link::Json begin(int session_id, const link::Json& request);
  link::Json chunk(int session_id, const link::Json& request);
  link::Json commit(int session_id, const link::Json& request);
  link::Json cancel(int session_id, const link::Json& request);
  Upload& upload_for(int session_id, const link::Json& request);  // mutex_ held
  void discard_upload_locked();
  void set_phase_locked(link::SoftwarePhase phase, int progress, const std::string& message);
  void install(std::shared_ptr<StagingFolder> staging, std::string staged_name);
  // The staging folder, opened again if it was refused before or has been
  // removed since; null (with the reason logged) while it is unsafe.
  std::shared_ptr<StagingFolder> staging_locked();

  const UpdateHost host_;
  const SoftwareUpdateOptions options_;
  const std::shared_ptr<instrument::Clock> clock_;
  const std::shared_ptr<spdlog::logger> logger_;
  std::function<bool()> other_busy_;

  mutable std::mutex mutex_;
  link::Json section_;
  std::optional<std::string> token_;
  std::string token_client_;
  int token_session_ = 0;
  std::unique_ptr<Upload> upload_;
  std::shared_ptr<StagingFolder> staging_;
  std::string staging_refusal_;  // logged once per reason, not once per request
  bool installing_ = false;
  SoftwareUpdateFaults faults_;
  std::thread worker_;
};

}  // namespace zyl::server
