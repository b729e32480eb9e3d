#include "sim/link/software_update_service.hpp"

#include <system_error>

#include "update/digest.hpp"
#include "update/text.hpp"
#include "update/zyl_software_update_client.hpp"

namespace zyl::sim {

using link::Json;

namespace {

std::string text_member(const Json& request, const char* name) {
  const auto found = request.find(name);
  if (found == request.end() || found->is_null()) return {};
  if (!found->is_string()) throw std::runtime_error(std::string("'") + name + "' must be a text");
  return found->get<std::string>();
}

// Accepts lower-case digits alone, so callers lower the text first.
bool is_sha256(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

SoftwareUpdateService::SoftwareUpdateService(UpdateHost host, SoftwareUpdateOptions options)
    : host_(std::move(host)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : instrument::system_clock()),
      section_(Json{{"phase", "idle"}, {"progress", 0}, {"message", ""}}) {}

// The worker is joined before the lock is taken, because it needs mutex_ to finish and would
// otherwise wait forever.
SoftwareUpdateService::~SoftwareUpdateService() {
  stop();
  std::lock_guard guard(mutex_);
  discard_upload_locked();
}

// Must not be called with mutex_ held, for the worker takes it. A second call does nothing, as a
// joined thread is no longer joinable.
void SoftwareUpdateService::stop() {
  if (worker_.joinable()) worker_.join();
}

// Takes no lock, and prepare reads the function without one, so it must not be changed while
// requests are being handled.
void SoftwareUpdateService::set_other_busy(std::function<bool()> other_busy) { other_busy_ = std::move(other_busy); }

void SoftwareUpdateService::set_faults(const SoftwareUpdateFaults& faults) {
  std::lock_guard guard(mutex_);
  faults_ = faults;
}

// A token given out by prepare does not count. commit swaps upload_ for installing_ under one hold
// of the lock, so there is no moment between them that reads as idle.
bool SoftwareUpdateService::busy() const {
  std::lock_guard guard(mutex_);
  return installing_ || upload_ != nullptr;
}

// Returns the section without publishing it. A phase other than complete or failed leaves the
// section as it was, but the file is removed all the same, so an outcome is reported once.
Json SoftwareUpdateService::initial_section() {
  std::lock_guard guard(mutex_);
  if (!options_.status_file.empty() && std::filesystem::exists(options_.status_file)) {
    // The outcome of an installation that ended in a reboot.
    try {
      std::ifstream file(options_.status_file);
      const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      const Json reported = link::parse_message(text);
      const std::string phase = update::to_lower_ascii(reported.value("phase", ""));
      if (phase == "complete" || phase == "failed") {
        section_ = Json{{"phase", phase},
                        {"progress", phase == "complete" ? 100 : 0},
                        {"message", reported.value("message", phase == "complete" ? "Software update installed"
                                                                                  : "Software update failed")}};
      }
    } catch (const std::exception&) {
      section_ = Json{{"phase", "failed"}, {"progress", 0}, {"message", "The software installer left an unreadable status"}};
    }
    // The error_code form does not throw, so a file that cannot be removed does not stop the
    // start.
    std::error_code ignored;
    std::filesystem::remove(options_.status_file, ignored);
  }
  return section_;
}

std::optional<Json> SoftwareUpdateService::handle(int session_id, const std::string& type, const Json& request) {
  if (type == "software_update_prepare") return prepare(session_id, request);
  if (type == "software_update_begin") return begin(session_id, request);
  if (type == "software_update_chunk") return chunk(session_id, request);
  if (type == "software_update_commit") return commit(session_id, request);
  if (type == "software_update_cancel") return cancel(session_id, request);
  return std::nullopt;
}

// Publishing under the lock hands sections to the host in the order they were made. The host's
// publish must not call back into this service on the same thread, or it would lock mutex_ twice.
void SoftwareUpdateService::set_phase_locked(const std::string& phase, int progress, const std::string& message) {
  section_ = Json{{"phase", phase}, {"progress", progress}, {"message", message}};
  host_.publish("software_update", section_);
}

std::filesystem::path SoftwareUpdateService::staging_directory() const {
  if (!options_.staging_directory.empty()) return options_.staging_directory;
  return std::filesystem::temp_directory_path() / "zyl-software-update";
}

void SoftwareUpdateService::discard_upload_locked() {
  if (!upload_) return;
  upload_->file.close();
  std::error_code ignored;
  std::filesystem::remove(upload_->path, ignored);
  upload_.reset();
}

Json SoftwareUpdateService::prepare(int session_id, const Json& request) {
  const std::string client_id = text_member(request, "client_id");
  if (client_id.empty()) throw std::runtime_error("Missing 'client_id'");
  // Asked before this service's lock: the firmware service asks this one
  // the same question under its own lock.
  const bool firmware_busy = other_busy_ && other_busy_();
  std::lock_guard guard(mutex_);
  if (!options_.installer) throw std::runtime_error("This unit has no software installer configured");
  if (installing_) throw std::runtime_error("A software update is already being installed");
  if (firmware_busy) throw std::runtime_error("A firmware update is in progress");
  if (upload_ && upload_->client_id != client_id) {
    throw std::runtime_error("Another computer is uploading a software update");
  }
  discard_upload_locked();  // the same client starting over
  token_ = update::random_upload_id();
  token_client_ = client_id;
  token_session_ = session_id;
  set_phase_locked("ready", 0, "Ready to receive the software update");
  Json state = section_;
  state["request_token"] = *token_;
  Json reply = host_.shared_reply();
  reply["software_update"] = state;
  return reply;
}

Json SoftwareUpdateService::begin(int session_id, const Json& request) {
  const std::string client_id = text_member(request, "client_id");
  const std::string token = text_member(request, "request_token");
  const std::string filename = std::string(update::strip_ascii(text_member(request, "filename")));
  std::lock_guard guard(mutex_);
  if (installing_) throw std::runtime_error("A software update is already being installed");
  if (!token_ || token.empty() || token != *token_ || client_id != token_client_ || session_id != token_session_) {
    throw std::runtime_error("Software update session was not prepared");
  }
  if (filename.empty() || filename.find_first_of("/\\") != std::string::npos || filename == "." || filename == "..") {
    throw std::runtime_error("Software update filename must not contain a path");
  }
  if (!update::ends_with_ignoring_case(filename, update::PACKAGE_SUFFIX)) {
    throw std::runtime_error("Only .zylupdate software update packages are accepted");
  }
  const auto size = update::json_integer(request.value("package_size", Json()));
  if (!size || *size < 1 || static_cast<std::uint64_t>(*size) > update::MAX_PACKAGE_BYTES) {
    throw std::runtime_error("Software update package size is outside the allowed range");
  }
  const std::string sha = update::to_lower_ascii(update::strip_ascii(text_member(request, "package_sha256")));
  if (!is_sha256(sha)) throw std::runtime_error("Software update SHA-256 value is invalid");

  auto upload = std::make_unique<Upload>();
  upload->id = update::random_upload_id();
  upload->client_id = client_id;
  upload->session_id = session_id;
  upload->filename = filename;
  upload->size = static_cast<std::uint64_t>(*size);
  upload->sha256 = sha;
  std::filesystem::create_directories(staging_directory());
  upload->path = staging_directory() / (upload->id + ".part");
  upload->file.open(upload->path, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
  if (!upload->file) throw std::runtime_error("The unit cannot stage the software update");
  upload_ = std::move(upload);
  token_.reset();
  set_phase_locked("uploading", 0, "Receiving software update " + filename);
  Json reply = host_.shared_reply();
  reply["upload_id"] = upload_->id;
  return reply;
}

// The reference is into upload_, so it must not be used after the upload is discarded or reset,
// nor once mutex_ is released.
SoftwareUpdateService::Upload& SoftwareUpdateService::upload_for(int session_id, const Json& request) {
  const std::string upload_id = text_member(request, "upload_id");
  if (!upload_ || upload_id.empty() || upload_id != upload_->id) {
    throw std::runtime_error("Software upload session was not found");
  }
  if (text_member(request, "client_id") != upload_->client_id || session_id != upload_->session_id) {
    throw std::runtime_error("Software upload belongs to a different controller");
  }
  return *upload_;
}

Json SoftwareUpdateService::chunk(int session_id, const Json& request) {
  std::lock_guard guard(mutex_);
  Upload& upload = upload_for(session_id, request);
  const auto offset = update::json_integer(request.value("offset", Json()));
  if (!offset || *offset < 0) throw std::runtime_error("Software update chunk offset is invalid");
  const auto data = request.find("data");
  if (data == request.end() || !data->is_string()) throw std::runtime_error("Software update chunk is not valid Base64");
  const auto bytes = update::decode_base64_strict(data->get<std::string>());
  if (!bytes) throw std::runtime_error("Software update chunk is not valid Base64");
  if (bytes->empty()) throw std::runtime_error("Software update chunk is empty");
  const auto at = static_cast<std::uint64_t>(*offset);
  if (at < upload.received) {
    // A retry of a chunk whose acknowledgement was lost: it must repeat what is staged.
    if (at + bytes->size() > upload.received) {
      throw std::runtime_error("Retried software update chunk does not match staged data");
    }
    std::string staged(bytes->size(), '\0');
    upload.file.seekg(static_cast<std::streamoff>(at));
    upload.file.read(staged.data(), static_cast<std::streamsize>(staged.size()));
    upload.file.seekp(static_cast<std::streamoff>(upload.received));
    if (!upload.file || staged != *bytes) throw std::runtime_error("Retried software update chunk does not match staged data");
    return Json{{"received", upload.received}};
  }
  if (at > upload.received) {
    throw std::runtime_error("Software update chunk offset " + std::to_string(at) + " does not match expected offset " +
                             std::to_string(upload.received));
  }
  if (upload.received + bytes->size() > upload.size) throw std::runtime_error("Software update exceeds its declared size");
  upload.file.seekp(static_cast<std::streamoff>(upload.received));
  upload.file.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
  if (!upload.file) throw std::runtime_error("The unit cannot stage the software update");
  upload.hasher.add(*bytes);
  upload.received += bytes->size();
  ++upload.chunks;
  const int percent = static_cast<int>(upload.received * 100 / upload.size);
  if (percent != upload.last_percent) {
    upload.last_percent = percent;
    set_phase_locked("uploading", percent, "Receiving software update " + upload.filename);
  }
  std::uint64_t acknowledged = upload.received;
  if (faults_.short_acknowledgement_chunk && *faults_.short_acknowledgement_chunk == upload.chunks) --acknowledged;
  return Json{{"received", acknowledged}};
}

Json SoftwareUpdateService::commit(int session_id, const Json& request) {
  std::lock_guard guard(mutex_);
  Upload& upload = upload_for(session_id, request);
  if (upload.received != upload.size) {
    throw std::runtime_error("Software update upload is incomplete (" + std::to_string(upload.received) + " of " +
                             std::to_string(upload.size) + " bytes)");
  }
  upload.file.flush();
  if (!upload.file || upload.hasher.finish_hex() != upload.sha256) {
    discard_upload_locked();
    set_phase_locked("failed", 0, "Software update SHA-256 does not match");
    throw std::runtime_error("Software update SHA-256 does not match");
  }
  upload.file.close();
  std::filesystem::path package = upload.path;
  upload_.reset();  // the staged file now belongs to the installation
  installing_ = true;
  set_phase_locked("scheduled", 100, "Software accepted; the unit is installing it and will reboot");
  if (worker_.joinable()) worker_.join();
  worker_ = std::thread([this, package] { install(package); });
  Json reply = host_.shared_reply();
  reply["software_update"] = section_;
  return reply;
}

Json SoftwareUpdateService::cancel(int session_id, const Json& request) {
  std::lock_guard guard(mutex_);
  // Gives a clearer reason than upload_for, which would report that no upload was found.
  if (!upload_ && installing_) throw std::runtime_error("The software update is already being installed");
  // Called for its checks alone; it throws unless the request comes from the upload's own client
  // and session.
  upload_for(session_id, request);
  discard_upload_locked();
  set_phase_locked("canceled", 0, "Software update cancelled");
  Json reply = host_.shared_reply();
  reply["software_update"] = section_;
  return reply;
}

// An installation already under way is not touched and goes on without its client. Nothing is
// published if the session held neither the upload nor the token.
void SoftwareUpdateService::session_ended(int session_id) {
  std::lock_guard guard(mutex_);
  bool cancelled = false;
  if (upload_ && upload_->session_id == session_id) {
    discard_upload_locked();
    cancelled = true;
  }
  if (token_ && token_session_ == session_id) {
    token_.reset();
    cancelled = true;
  }
  if (cancelled) set_phase_locked("canceled", 0, "Software update cancelled: the computer disconnected");
}

void SoftwareUpdateService::install(std::filesystem::path package) {
  {
    std::lock_guard guard(mutex_);
    set_phase_locked("installing", 100, "Installing software update; the unit will reboot");
  }
  InstallOutcome outcome;
  try {
    outcome = options_.installer->install(package);
  } catch (const std::exception& error) {
    outcome = {false, error.what()};
  }
  std::error_code ignored;
  std::filesystem::remove(package, ignored);
  const auto finish = [&] {
    std::lock_guard guard(mutex_);
    installing_ = false;
    if (outcome.installed) {
      set_phase_locked("complete", 100, outcome.message);
    } else {
      set_phase_locked("failed", 0, outcome.message);
    }
  };
  if (outcome.installed && options_.installer->reboot_seconds() > 0 && host_.reboot) {
    // The outcome is in place before the first client comes back.
    host_.reboot(options_.installer->reboot_seconds(), finish);
  } else {
    finish();
  }
}

}  // namespace zyl::sim
