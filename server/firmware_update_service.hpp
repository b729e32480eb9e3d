#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "instrument/clock.hpp"
#include "link/json_line.hpp"
#include "link/protocol_words.hpp"
#include "server/firmware_flasher.hpp"
#include "server/update_host.hpp"
#include "update/firmware_upload_store.hpp"

namespace zyl::server {

// Misbehaviour for tests of the client side.
struct FirmwareUpdateFaults {
  // The commit is carried out, but its reply is lost: the connection of the
  // client that sent it ends instead.
  bool drop_commit_reply = false;
};

// The server side of firmware updates, driven through the shared state's
// `firmware` section: a file request aimed at one client (phase
// "selecting"), that client's upload into the upload store, and after the
// commit the flash on a worker thread (preparing, bootloader, flashing,
// reconnecting, then complete or failed). Thread-safe.
class FirmwareUpdateService {
 public:
  // Without a flasher this unit cannot flash and refuses file requests.
  FirmwareUpdateService(UpdateHost host, std::shared_ptr<InstrumentFirmwareFlasher> flasher);
  ~FirmwareUpdateService();
  FirmwareUpdateService(const FirmwareUpdateService&) = delete;
  FirmwareUpdateService& operator=(const FirmwareUpdateService&) = delete;

  link::Json initial_section();
  std::optional<link::Json> handle(int session_id, const std::string& type, const link::Json& request);
  void session_ended(int session_id);
  // A file is wanted or arriving, or the instrument is being flashed.
  bool busy() const;
  // The instrument is the flasher's: commands must wait for the outcome.
  bool instrument_busy() const;
  // Set once, before the server serves.
  void set_other_busy(std::function<bool()> other_busy);
  void set_faults(const FirmwareUpdateFaults& faults);
  // The longest a flash can take from commit to outcome (the flasher's bound).
  double longest_flash_seconds() const;
  // Waits, at most `seconds` on `clock`, until no flash is running; true
  // when none is.
  bool wait_until_idle(instrument::Clock& clock, double seconds);
  void stop();

 private:
  link::Json request_picker(int session_id, const link::Json& request);
  link::Json cancel_picker(int session_id, const link::Json& request);
  link::Json begin(int session_id, const link::Json& request);
  link::Json chunk(int session_id, const link::Json& request);
  link::Json commit(int session_id, const link::Json& request);
  link::Json cancel(int session_id, const link::Json& request);
  void check_upload_session(int session_id, const link::Json& request) const;  // mutex_ held
  void set_phase_locked(std::string_view phase, int progress, const std::string& message);
  void set_phase_locked(link::FirmwarePhase phase, int progress, const std::string& message) {
    set_phase_locked(to_text(phase), progress, message);
  }
  link::Json reply_locked();
  void run_flash(update::IntelHexImage image, std::string filename);

  const UpdateHost host_;
  const std::shared_ptr<InstrumentFirmwareFlasher> flasher_;
  std::function<bool()> other_busy_;

  mutable std::mutex mutex_;
  link::Json section_;
  std::string phase_{to_text(link::FirmwarePhase::idle)};
  std::string target_client_;
  std::optional<int> target_session_;
  std::string picker_request_id_;
  update::FirmwareUploadStore store_;
  std::optional<std::string> upload_id_;
  std::string upload_client_;
  int upload_session_ = 0;
  std::size_t upload_size_ = 0;
  int last_percent_ = -1;
  bool flashing_ = false;
  std::condition_variable idle_cv_;  // flashing_ became false
  FirmwareUpdateFaults faults_;
  std::thread worker_;
};

}  // namespace zyl::server
