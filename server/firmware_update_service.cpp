#include "server/firmware_update_service.hpp"

#include <algorithm>

#include "link/clock_wait.hpp"
#include "link/error_kind.hpp"
#include "link/json_members.hpp"
#include "update/digest.hpp"
#include "update/zyl_software_update_client.hpp"

namespace zyl::server {

using link::FirmwarePhase;
using link::Json;
using link::RequestType;
using link::text_member;

FirmwareUpdateService::FirmwareUpdateService(UpdateHost host, std::shared_ptr<InstrumentFirmwareFlasher> flasher)
    : host_(std::move(host)),
      flasher_(std::move(flasher)),
      section_(link::update_section(to_text(FirmwarePhase::idle), 0, "")) {}

FirmwareUpdateService::~FirmwareUpdateService() { stop(); }

void FirmwareUpdateService::stop() {
  if (worker_.joinable()) worker_.join();
}

void FirmwareUpdateService::set_other_busy(std::function<bool()> other_busy) { other_busy_ = std::move(other_busy); }

void FirmwareUpdateService::set_faults(const FirmwareUpdateFaults& faults) {
  std::lock_guard guard(mutex_);
  faults_ = faults;
}

Json FirmwareUpdateService::initial_section() {
  std::lock_guard guard(mutex_);
  return section_;
}

bool FirmwareUpdateService::busy() const {
  std::lock_guard guard(mutex_);
  return phase_ == to_text(FirmwarePhase::selecting) || phase_ == to_text(FirmwarePhase::uploading) || flashing_;
}

bool FirmwareUpdateService::instrument_busy() const {
  std::lock_guard guard(mutex_);
  return flashing_;
}

double FirmwareUpdateService::longest_flash_seconds() const {
  return flasher_ ? flasher_->longest_flash_seconds() : 0.0;
}

bool FirmwareUpdateService::wait_until_idle(instrument::Clock& clock, double seconds) {
  std::unique_lock hold(mutex_);
  return link::wait_on_clock(idle_cv_, hold, clock, seconds, [this] { return !flashing_; });
}

std::optional<Json> FirmwareUpdateService::handle(int session_id, const std::string& type, const Json& request) {
  if (type == to_text(RequestType::firmware_request_picker)) return request_picker(session_id, request);
  if (type == to_text(RequestType::firmware_picker_cancel)) return cancel_picker(session_id, request);
  if (type == to_text(RequestType::firmware_upload_begin)) return begin(session_id, request);
  if (type == to_text(RequestType::firmware_upload_chunk)) return chunk(session_id, request);
  if (type == to_text(RequestType::firmware_upload_commit)) return commit(session_id, request);
  if (type == to_text(RequestType::firmware_upload_cancel)) return cancel(session_id, request);
  return std::nullopt;
}

void FirmwareUpdateService::set_phase_locked(std::string_view phase, int progress, const std::string& message) {
  phase_ = std::string(phase);
  section_ = link::update_section(phase, progress, message);
  section_["target_client_id"] = target_client_;
  section_["picker_request_id"] = picker_request_id_;
  host_.publish("firmware", section_);
}

Json FirmwareUpdateService::reply_locked() {
  Json reply = host_.shared_reply();
  reply["firmware"] = section_;
  return reply;
}

Json FirmwareUpdateService::request_picker(int session_id, const Json& request) {
  const std::string client_id = text_member(request, "client_id");
  if (client_id.empty()) throw link::BadRequestError("Missing 'client_id'");
  // Asked before this service's lock: the software service asks this one
  // the same question under its own lock.
  const bool software_busy = other_busy_ && other_busy_();
  std::lock_guard guard(mutex_);
  if (!flasher_) throw link::RejectedError("This unit cannot flash instrument firmware");
  if (flashing_ || upload_id_) throw link::BusyError("A firmware update is already in progress");
  if (software_busy) throw link::BusyError("A software update is in progress");
  // The file comes from a computer that controls the unit: the requester
  // when it holds control (or nobody does), else the computer that does
  // (the unit's own screen asking on behalf of the connected laptop).
  const ControlHolders holders = host_.control(client_id);
  if (holders.requester_holds_control || !holders.owner_id) {
    target_client_ = client_id;
    target_session_ = holders.requester_session ? holders.requester_session : std::optional<int>(session_id);
  } else {
    target_client_ = *holders.owner_id;
    target_session_ = holders.owner_session;
  }
  picker_request_id_ = update::random_upload_id();
  set_phase_locked(FirmwarePhase::selecting, 0, "Waiting for firmware selection on the connected computer");
  return reply_locked();
}

Json FirmwareUpdateService::cancel_picker(int session_id, const Json& request) {
  (void)session_id;
  const std::string client_id = text_member(request, "client_id");
  const std::string picker = text_member(request, "picker_request_id");
  std::lock_guard guard(mutex_);
  if (phase_ != to_text(FirmwarePhase::selecting) || picker.empty() || picker != picker_request_id_) {
    throw link::BadRequestError("Firmware file request was not found");
  }
  if (client_id != target_client_) throw link::ControlledError("Firmware file request belongs to a different controller");
  set_phase_locked(FirmwarePhase::idle, 0, "Firmware file selection was cancelled");
  return reply_locked();
}

Json FirmwareUpdateService::begin(int session_id, const Json& request) {
  const std::string client_id = text_member(request, "client_id");
  const std::string picker = text_member(request, "picker_request_id");
  std::lock_guard guard(mutex_);
  if (phase_ != to_text(FirmwarePhase::selecting) || picker.empty() || picker != picker_request_id_) {
    throw link::BadRequestError("Firmware upload does not answer the current file request");
  }
  if (client_id != target_client_) throw link::ControlledError("Firmware file request belongs to a different controller");
  const std::string upload_id =
      store_.begin(client_id, picker, text_member(request, "filename"), request.value("raw_size", Json()),
                   request.value("raw_sha256", Json()), request.value("transfer_size", Json()),
                   request.value("transfer_sha256", Json()), request.value("encoding", Json()));
  upload_id_ = upload_id;
  upload_client_ = client_id;
  upload_session_ = session_id;
  upload_size_ = static_cast<std::size_t>(update::json_integer(request.value("transfer_size", Json())).value_or(0));
  last_percent_ = 0;
  set_phase_locked(FirmwarePhase::uploading, 0, "Receiving firmware file");
  Json reply = reply_locked();
  reply["upload_id"] = upload_id;
  return reply;
}

void FirmwareUpdateService::check_upload_session(int session_id, const Json& request) const {
  const std::string upload_id = text_member(request, "upload_id");
  if (!upload_id_ || upload_id != *upload_id_) throw link::BadRequestError("Firmware upload session was not found");
  if (text_member(request, "client_id") != upload_client_ || session_id != upload_session_) {
    throw link::ControlledError("Firmware upload belongs to a different controller");
  }
}

Json FirmwareUpdateService::chunk(int session_id, const Json& request) {
  std::lock_guard guard(mutex_);
  check_upload_session(session_id, request);
  const auto data = request.find("data");
  std::optional<std::string> bytes;
  if (data != request.end() && data->is_string()) bytes = update::decode_base64_strict(data->get<std::string>());
  if (!bytes) throw link::BadRequestError("Firmware chunk is not valid Base64");
  const std::size_t received =
      store_.append(*upload_id_, upload_client_, request.value("offset", Json()), *bytes);
  const int percent = upload_size_ > 0 ? static_cast<int>(received * 100 / upload_size_) : 0;
  if (percent != last_percent_) {
    last_percent_ = percent;
    set_phase_locked(FirmwarePhase::uploading, percent, "Receiving firmware file");
  }
  return Json{{"received", received}};
}

Json FirmwareUpdateService::commit(int session_id, const Json& request) {
  std::lock_guard guard(mutex_);
  check_upload_session(session_id, request);
  // Checks sizes, both digests and the image; a failure leaves the session
  // for the client to cancel.
  auto [image, filename] = store_.finish(*upload_id_, upload_client_);
  upload_id_.reset();
  flashing_ = true;
  last_percent_ = -1;
  set_phase_locked(FirmwarePhase::queued, 0, "Firmware " + filename + " verified; flashing starts");
  if (worker_.joinable()) worker_.join();
  worker_ = std::thread([this, image = std::move(image), filename = filename]() mutable {
    run_flash(std::move(image), std::move(filename));
  });
  if (faults_.drop_commit_reply && host_.drop_session) host_.drop_session(session_id);
  return reply_locked();
}

Json FirmwareUpdateService::cancel(int session_id, const Json& request) {
  std::lock_guard guard(mutex_);
  check_upload_session(session_id, request);
  store_.cancel(*upload_id_, upload_client_);
  upload_id_.reset();
  set_phase_locked(FirmwarePhase::idle, 0, "Firmware upload was cancelled");
  return reply_locked();
}

void FirmwareUpdateService::session_ended(int session_id) {
  std::lock_guard guard(mutex_);
  if (upload_id_ && upload_session_ == session_id) {
    store_.cancel_owner(upload_client_);
    upload_id_.reset();
    set_phase_locked(FirmwarePhase::idle, 0, "Firmware upload was cancelled: the computer disconnected");
  } else if (phase_ == to_text(FirmwarePhase::selecting) && target_session_ == session_id) {
    set_phase_locked(FirmwarePhase::idle, 0, "Firmware file selection was cancelled: the computer disconnected");
  }
}

void FirmwareUpdateService::run_flash(update::IntelHexImage image, std::string filename) {
  std::string failure;
  std::string lost;
  bool restored = false;
  try {
    host_.with_instrument([&](ServedInstrument& instrument) {
      try {
        flasher_->flash(image, [&](std::string_view phase, int percent, const std::string& message) {
          std::lock_guard guard(mutex_);
          // Every record reports; the clients hear of each new percent.
          if (phase == phase_ && percent == last_percent_) return;
          last_percent_ = percent;
          set_phase_locked(phase, percent, message);
        });
      } catch (const std::exception& error) {
        failure = error.what();
      }
      try {
        if (!failure.empty()) flasher_->recover();
        // Identity (the firmware version above all), limits and state anew.
        instrument.connect();
        restored = true;
      } catch (const std::exception& error) {
        lost = error.what();
      }
    });
  } catch (const std::exception& error) {
    if (failure.empty()) failure = error.what();
  }
  if (restored) {
    host_.instrument_restored();
  } else {
    if (failure.empty()) failure = lost;
    host_.instrument_lost(lost.empty() ? failure : lost);
  }
  std::lock_guard guard(mutex_);
  flashing_ = false;
  if (failure.empty()) {
    set_phase_locked(FirmwarePhase::complete, 100, "Firmware update complete (" + filename + ")");
  } else {
    set_phase_locked(FirmwarePhase::failed, std::max(0, last_percent_), failure);
  }
  // After the outcome is published: a stop waiting for it lets the clients
  // hear of it before their connections close.
  idle_cv_.notify_all();
}

}  // namespace zyl::server
