/*
 * Receives a software package from a client, stages it in a folder and hands it to the installer
 * on a worker thread. A request goes through handle to one step: prepare issues a token, begin
 * trades it for an upload, chunk appends and hashes bytes, and commit checks size and SHA-256
 * before install runs. The token, the upload, installing_ and the section shown to clients share
 * mutex_, and an upload and an installation never exist together. Staged files are created and
 * removed through the open handle of StagingFolder, which an upload or installation keeps alive
 * for as long as it needs it.
 */
#include "server/software_update_service.hpp"

#include "server/server_log.hpp"
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "link/error_kind.hpp"
#include "link/json_members.hpp"
#include "update/digest.hpp"
#include "update/text.hpp"
#include "update/zyl_software_update_client.hpp"

namespace zyl::server {

using link::Json;
using link::RequestType;
using link::SoftwarePhase;
using link::text_member;

namespace {

// Accepts lower-case digits only; begin converts the client's value to lower case before asking.
bool is_sha256(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

constexpr const char* STAGED_SUFFIX = ".part";
constexpr const char* STAGING_REFUSED = "The unit cannot stage software updates: its staging folder is not safe";
// Must equal the length of the ids from update::random_upload_id. is_staged_name relies on it, and
// with another length remove_leftovers would pass over the staged files.
constexpr std::size_t UPLOAD_ID_LENGTH = 32;

std::string os_error(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// pwrite may take fewer bytes than asked, so the rest is sent from where it stopped: if 4 of 10
// bytes at offset 100 are taken, the next call writes 6 at 104. An interrupted call is repeated;
// any other error, or no progress, returns false.
bool write_at(int fd, const std::string& bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

// Fills `bytes` to the size the caller gave it. Reaching the end of the file first counts as
// failure, so a short read is never compared as if it were complete.
bool read_at(int fd, std::string& bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

// The folder is opened first and then examined through the descriptor, so the checks apply to the
// very folder that is held, whatever happens to its name meanwhile.
StagingFolder::StagingFolder(const std::filesystem::path& configured)
    : path_(configured.empty() ? default_path() : configured) {
  // True whenever the default path is used, even if the folder already existed; `created` tells
  // whether this call made it.
  const bool made_here = configured.empty();
  const std::string shown = "Software staging folder " + path_.string();
  bool created = false;
  // An existing folder is no error here, but it has to pass the same ownership and mode checks as
  // a new one.
  if (::mkdir(path_.c_str(), 0700) == 0) {
    created = true;
  } else if (errno != EEXIST) {
    throw std::runtime_error(os_error(shown + " cannot be created", errno));
  }
  // O_NOFOLLOW: a link planted at the folder's name is refused, not followed.
  fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) {
    // Saved at once, because the lstat below may overwrite errno.
    const int error = errno;
    // With O_DIRECTORY a link reads as "not a folder"; say which it is.
    struct stat named {};
    if (error == ELOOP || (::lstat(path_.c_str(), &named) == 0 && S_ISLNK(named.st_mode))) {
      throw std::runtime_error(shown + " is a symbolic link");
    }
    if (error == ENOTDIR) throw std::runtime_error(shown + " is not a folder");
    throw std::runtime_error(os_error(shown + " cannot be opened", error));
  }
  // A constructor that throws gets no destructor call, so the catch block has to close fd_ itself.
  try {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) throw std::runtime_error(os_error(shown + " cannot be examined", errno));
    if (!S_ISDIR(info.st_mode)) throw std::runtime_error(shown + " is not a folder");
    if (info.st_uid != ::geteuid()) throw std::runtime_error(shown + " is owned by another user");
    if (created) {
      // The umask may have taken bits away; a folder made here is exactly 0700.
      if (::fchmod(fd_, 0700) != 0) throw std::runtime_error(os_error(shown + " cannot be made private", errno));
      // `info` was read before fchmod, so its twelve permission bits are brought up to date for
      // the checks below; the file type bits stay.
      info.st_mode = (info.st_mode & ~07777) | 0700;
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    // The default folder may grant others nothing, while a configured one may be readable but not
    // writable. Mode 0755 leaves 055 under mask 077 and is refused here, but leaves 0 under 022
    // and passes below; 0775 leaves 020 there and is refused.
    if (made_here && (info.st_mode & 077) != 0) {
      throw std::runtime_error(shown + " is open to other users (mode " + mode + ")");
    }
    if (!made_here && (info.st_mode & 022) != 0) {
      throw std::runtime_error(shown + " can be written by other users (mode " + mode + ")");
    }
    // Held while this object lives; see remove_leftovers.
    if (::flock(fd_, LOCK_SH) != 0) throw std::runtime_error(os_error(shown + " cannot be locked", errno));
  } catch (...) {
    ::close(fd_);
    throw;
  }
}

// Closing the descriptor also gives up the shared lock taken in the constructor, so no separate
// unlock is needed.
StagingFolder::~StagingFolder() {
  if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path StagingFolder::default_path() {
  return std::filesystem::temp_directory_path() / ("zyl-software-update-" + std::to_string(::geteuid()));
}

// A match has 32 + 5 = 37 characters. The first character that is not a hexadecimal digit must be
// the suffix's dot at index 32, which proves that all 32 before it are digits.
bool StagingFolder::is_staged_name(const std::string& name) {
  const std::size_t suffix = std::strlen(STAGED_SUFFIX);
  return name.size() == UPLOAD_ID_LENGTH + suffix && name.compare(UPLOAD_ID_LENGTH, suffix, STAGED_SUFFIX) == 0 &&
         name.find_first_not_of("0123456789abcdef") == UPLOAD_ID_LENGTH;
}

// Device and inode together identify a folder, so one removed and made again under the same name
// does not match. lstat keeps a link put at the name from passing for its target.
bool StagingFolder::still_in_place() const {
  struct stat held {}, named {};
  if (::fstat(fd_, &held) != 0 || ::lstat(path_.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino && held.st_nlink > 0;
}

int StagingFolder::create(const std::string& name) const {
  // O_EXCL with O_CREAT fails on any existing name, a dangling link too.
  const int fd = ::openat(fd_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(os_error("Cannot stage " + (path_ / name).string(), errno));
  return fd;
}

// Works on the held folder even if its path now leads elsewhere. The result is ignored, so a file
// already gone is no error.
void StagingFolder::remove(const std::string& name) const { ::unlinkat(fd_, name.c_str(), 0); }

int StagingFolder::remove_leftovers() const {
  // Alone with the folder only if no other server holds its shared lock.
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) return 0;
  // Puts the shared lock back on every return below. If the exclusive lock stayed, another server
  // opening this folder would wait in its constructor.
  struct BackToShared {
    int fd;
    ~BackToShared() { ::flock(fd, LOCK_SH); }
  } back_to_shared{fd_};
  // A separate open of the same folder: closedir closes this descriptor, while fd_ and the lock on
  // it remain.
  const int listing = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return 0;
  DIR* folder = ::fdopendir(listing);
  if (folder == nullptr) {
    ::close(listing);
    return 0;
  }
  // Names are gathered before anything is deleted, since POSIX does not specify what readdir
  // returns for entries removed during the listing.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(folder)) {
    // Only names this server gives: a folder chosen by the operator may hold other files.
    if (is_staged_name(entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(folder);
  int removed = 0;
  for (const auto& name : names) {
    if (::unlinkat(fd_, name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

// Closes the file but leaves it on disk. commit depends on this to pass the staged file to the
// installation; where the file must go too, discard_upload_locked removes it first.
SoftwareUpdateService::Upload::~Upload() {
  if (fd >= 0) ::close(fd);
}

SoftwareUpdateService::SoftwareUpdateService(UpdateHost host, SoftwareUpdateOptions options)
    : host_(std::move(host)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : instrument::system_clock()),
      logger_(options_.logger ? options_.logger : server_logger()),
      section_(link::update_section(to_text(SoftwarePhase::idle), 0, "")) {
  // A unit that cannot install needs no staging folder.
  if (!options_.installer) return;
  std::lock_guard guard(mutex_);
  // Opening the folder now logs a refusal at start and sweeps leftovers early. A refusal does not
  // stop construction, because prepare and begin try again.
  staging_locked();
}

SoftwareUpdateService::~SoftwareUpdateService() {
  // Must come before the lock: the worker takes mutex_ in install, so joining it with the lock
  // held could wait forever.
  stop();
  std::lock_guard guard(mutex_);
  discard_upload_locked();
}

void SoftwareUpdateService::stop() {
  if (worker_.joinable()) worker_.join();
}

// Stored without mutex_, and prepare reads it without the lock too, so it must not change once
// requests can arrive.
void SoftwareUpdateService::set_other_busy(std::function<bool()> other_busy) { other_busy_ = std::move(other_busy); }

void SoftwareUpdateService::set_faults(const SoftwareUpdateFaults& faults) {
  std::lock_guard guard(mutex_);
  faults_ = faults;
}

// A token alone does not count: a client that has prepared but not begun leaves the service free.
bool SoftwareUpdateService::busy() const {
  std::lock_guard guard(mutex_);
  return installing_ || upload_ != nullptr;
}

// Changes section_ directly and returns it, publishing nothing. A phase other than complete or
// failed leaves the section as it was, and a status file that cannot be parsed is shown as a
// failed update.
Json SoftwareUpdateService::initial_section() {
  std::lock_guard guard(mutex_);
  if (!options_.status_file.empty() && std::filesystem::exists(options_.status_file)) {
    // The outcome of an installation that ended in a reboot.
    try {
      std::ifstream file(options_.status_file);
      const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      const Json reported = link::parse_message(text);
      const std::string phase = update::to_lower_ascii(reported.value("phase", ""));
      const auto outcome = link::from_text<SoftwarePhase>(phase);
      if (outcome == SoftwarePhase::complete || outcome == SoftwarePhase::failed) {
        const bool installed = outcome == SoftwarePhase::complete;
        section_ = link::update_section(
            phase, installed ? 100 : 0,
            reported.value("message", installed ? "Software update installed" : "Software update failed"));
      }
    } catch (const std::exception&) {
      section_ = link::update_section(to_text(SoftwarePhase::failed), 0,
                                      "The software installer left an unreadable status");
    }
    // Removed even when unreadable, so that the next start does not report it again. The
    // error_code form keeps a failed removal from throwing.
    std::error_code ignored;
    std::filesystem::remove(options_.status_file, ignored);
  }
  return section_;
}

// Takes no lock itself, as each step locks mutex_ and std::mutex cannot be locked twice by one
// thread. Refusals leave as exceptions; an empty result means the type belongs to someone else.
std::optional<Json> SoftwareUpdateService::handle(int session_id, const std::string& type, const Json& request) {
  if (type == to_text(RequestType::software_update_prepare)) return prepare(session_id, request);
  if (type == to_text(RequestType::software_update_begin)) return begin(session_id, request);
  if (type == to_text(RequestType::software_update_chunk)) return chunk(session_id, request);
  if (type == to_text(RequestType::software_update_commit)) return commit(session_id, request);
  if (type == to_text(RequestType::software_update_cancel)) return cancel(session_id, request);
  return std::nullopt;
}

// Publishes with mutex_ held, so clients see phases in the order they were set. host_.publish must
// therefore not call back into a method here that locks mutex_.
void SoftwareUpdateService::set_phase_locked(SoftwarePhase phase, int progress, const std::string& message) {
  section_ = link::update_section(to_text(phase), progress, message);
  host_.publish("software_update", section_);
}

std::shared_ptr<StagingFolder> SoftwareUpdateService::staging_locked() {
  if (staging_ && staging_->still_in_place()) return staging_;
  // Only the service lets go of the old folder; an upload or installation holds its own reference
  // and can still remove its file there.
  staging_.reset();
  try {
    staging_ = std::make_shared<StagingFolder>(options_.staging_directory);
  } catch (const std::exception& error) {
    // A repeated reason is logged once. Success clears the text below, so the same trouble coming
    // back later is logged again.
    if (staging_refusal_ != error.what()) {
      staging_refusal_ = error.what();
      logger_->error("{}; software updates are refused until this is put right", staging_refusal_);
    }
    return nullptr;
  }
  staging_refusal_.clear();
  // The file of a running upload or installation has a staged name as well and would be swept away
  // with the leftovers.
  if (!upload_ && !installing_) {
    // Packages of an earlier run never get installed; they only take space.
    const int removed = staging_->remove_leftovers();
    if (removed > 0) logger_->info("Removed {} staged software package(s) left by an earlier run", removed);
  }
  return staging_;
}

// The file is removed before the reset, which destroys the name and the folder reference needed
// for it. Does nothing when there is no upload.
void SoftwareUpdateService::discard_upload_locked() {
  if (!upload_) return;
  if (upload_->staging) upload_->staging->remove(upload_->staged_name);
  upload_.reset();
}

Json SoftwareUpdateService::prepare(int session_id, const Json& request) {
  const std::string client_id = text_member(request, "client_id");
  if (client_id.empty()) throw link::BadRequestError("Missing 'client_id'");
  // Asked before this service's lock: the firmware service asks this one
  // the same question under its own lock.
  const bool firmware_busy = other_busy_ && other_busy_();
  std::lock_guard guard(mutex_);
  if (!options_.installer) throw link::RejectedError("This unit has no software installer configured");
  if (installing_) throw link::BusyError("A software update is already being installed");
  if (firmware_busy) throw link::BusyError("A firmware update is in progress");
  // Refused before the operator sends anything; the reason is in the server's log.
  if (!staging_locked()) throw std::runtime_error(STAGING_REFUSED);
  // Only the client id is compared, so the same client may start over from a new session while its
  // old upload still exists.
  if (upload_ && upload_->client_id != client_id) {
    throw link::BusyError("Another computer is uploading a software update");
  }
  discard_upload_locked();  // the same client starting over
  // There is one token at a time: a new prepare replaces it, and a begin with the earlier one is
  // refused.
  token_ = update::random_upload_id();
  token_client_ = client_id;
  token_session_ = session_id;
  set_phase_locked(SoftwarePhase::ready, 0, "Ready to receive the software update");
  // The token goes into a copy. section_ is published to the shared state, where other clients
  // would see it.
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
  if (installing_) throw link::BusyError("A software update is already being installed");
  // Token, client and session must all be those of the last prepare. A begin refused for its name,
  // size or digest leaves the token valid, so the client can correct the request and send it
  // again.
  if (!token_ || token.empty() || token != *token_ || client_id != token_client_ || session_id != token_session_) {
    throw link::BadRequestError("Software update session was not prepared");
  }
  // The name is used only in messages; the staged file is named after a random id, so client text
  // never becomes part of a path.
  if (filename.empty() || filename.find_first_of("/\\") != std::string::npos || filename == "." || filename == "..") {
    throw link::BadRequestError("Software update filename must not contain a path");
  }
  if (!update::ends_with_ignoring_case(filename, update::PACKAGE_SUFFIX)) {
    throw link::BadRequestError("Only .zylupdate software update packages are accepted");
  }
  const auto size = update::json_integer(request.value("package_size", Json()));
  // The lower bound is tested before the cast, which would turn a negative number into a huge one.
  // It also guarantees that chunk never divides by a size of zero.
  if (!size || *size < 1 || static_cast<std::uint64_t>(*size) > update::MAX_PACKAGE_BYTES) {
    throw link::OutOfRangeError("Software update package size is outside the allowed range");
  }
  const std::string sha = update::to_lower_ascii(update::strip_ascii(text_member(request, "package_sha256")));
  if (!is_sha256(sha)) throw link::BadRequestError("Software update SHA-256 value is invalid");

  // Filled in locally and moved to upload_ only once its file exists, so a failure on the way
  // leaves no half-made upload behind.
  auto upload = std::make_unique<Upload>();
  upload->id = update::random_upload_id();
  upload->client_id = client_id;
  upload->session_id = session_id;
  upload->filename = filename;
  upload->size = static_cast<std::uint64_t>(*size);
  upload->sha256 = sha;
  discard_upload_locked();  // never leave a staged file without its upload
  const auto staging = staging_locked();
  if (!staging) throw std::runtime_error(STAGING_REFUSED);
  upload->staged_name = upload->id + STAGED_SUFFIX;
  try {
    upload->fd = staging->create(upload->staged_name);
    upload->staging = staging;
  } catch (const std::exception& error) {
    // The log gets the path and the system's error; the client gets only the general message
    // below.
    logger_->error("{}", error.what());
    throw std::runtime_error("The unit cannot stage the software update");
  }
  upload_ = std::move(upload);
  // A token serves for one successful begin; another upload needs a new prepare.
  token_.reset();
  set_phase_locked(SoftwarePhase::uploading, 0, "Receiving software update " + filename);
  Json reply = host_.shared_reply();
  reply["upload_id"] = upload_->id;
  return reply;
}

// The reference is valid only while mutex_ is held and upload_ is not reset. The session must
// match as well as the client id, so a client that returns under a new session id has to prepare
// again.
SoftwareUpdateService::Upload& SoftwareUpdateService::upload_for(int session_id, const Json& request) {
  const std::string upload_id = text_member(request, "upload_id");
  if (!upload_ || upload_id.empty() || upload_id != upload_->id) {
    throw link::BadRequestError("Software upload session was not found");
  }
  if (text_member(request, "client_id") != upload_->client_id || session_id != upload_->session_id) {
    throw link::ControlledError("Software upload belongs to a different controller");
  }
  return *upload_;
}

// Chunks arrive in order. With 300 bytes received, offset 300 appends, offset 400 would leave a
// gap and is refused, and offset 200 is a retry: 100 bytes are compared with the file, while 150
// would reach 350 and are refused.
Json SoftwareUpdateService::chunk(int session_id, const Json& request) {
  std::lock_guard guard(mutex_);
  Upload& upload = upload_for(session_id, request);
  const auto offset = update::json_integer(request.value("offset", Json()));
  if (!offset || *offset < 0) throw link::BadRequestError("Software update chunk offset is invalid");
  const auto data = request.find("data");
  if (data == request.end() || !data->is_string()) throw link::BadRequestError("Software update chunk is not valid Base64");
  const auto bytes = update::decode_base64_strict(data->get<std::string>());
  if (!bytes) throw link::BadRequestError("Software update chunk is not valid Base64");
  if (bytes->empty()) throw link::BadRequestError("Software update chunk is empty");
  const auto at = static_cast<std::uint64_t>(*offset);
  if (at < upload.received) {
    // A retry of a chunk whose acknowledgement was lost: it must repeat what is staged.
    if (at + bytes->size() > upload.received) {
      throw link::BadRequestError("Retried software update chunk does not match staged data");
    }
    std::string staged(bytes->size(), '\0');
    if (!read_at(upload.fd, staged, at) || staged != *bytes) {
      throw link::BadRequestError("Retried software update chunk does not match staged data");
    }
    // A matching retry changes nothing: its bytes are already hashed and counted, and hashing them
    // twice would make the digest in commit differ.
    return Json{{"received", upload.received}};
  }
  if (at > upload.received) {
    throw link::BadRequestError("Software update chunk offset " + std::to_string(at) + " does not match expected offset " +
                                std::to_string(upload.received));
  }
  if (upload.received + bytes->size() > upload.size) throw link::BadRequestError("Software update exceeds its declared size");
  // Count and hash move on only after a complete write. If it fails, the client may send the same
  // chunk again, and it overwrites whatever part reached the file.
  if (!write_at(upload.fd, *bytes, upload.received)) {
    logger_->error("Cannot write the staged software update: {}", std::strerror(errno));
    throw std::runtime_error("The unit cannot stage the software update");
  }
  upload.hasher.add(*bytes);
  upload.received += bytes->size();
  ++upload.chunks;
  // Rounded down, so 100 appears only with the last byte: 1000 of 3000 bytes gives 33. Publishing
  // only on a change keeps small chunks from causing a push each; last_percent starts at -1, so 0
  // is published too.
  const int percent = static_cast<int>(upload.received * 100 / upload.size);
  if (percent != upload.last_percent) {
    upload.last_percent = percent;
    set_phase_locked(SoftwarePhase::uploading, percent, "Receiving software update " + upload.filename);
  }
  std::uint64_t acknowledged = upload.received;
  // Only the reply is altered; upload.received keeps the true count. Retries do not raise
  // `chunks`, so they do not shift which chunk is meant.
  if (faults_.short_acknowledgement_chunk && *faults_.short_acknowledgement_chunk == upload.chunks) --acknowledged;
  return Json{{"received", acknowledged}};
}

Json SoftwareUpdateService::commit(int session_id, const Json& request) {
  std::lock_guard guard(mutex_);
  Upload& upload = upload_for(session_id, request);
  // An incomplete upload is kept, and the client can send the remaining chunks and commit again. A
  // wrong digest below ends the upload.
  if (upload.received != upload.size) {
    throw link::BadRequestError("Software update upload is incomplete (" + std::to_string(upload.received) + " of " +
                                std::to_string(upload.size) + " bytes)");
  }
  if (upload.hasher.finish_hex() != upload.sha256) {
    discard_upload_locked();
    set_phase_locked(SoftwarePhase::failed, 0, "Software update SHA-256 does not match");
    throw link::BadRequestError("Software update SHA-256 does not match");
  }
  // Copied first, because `upload` refers to the object that the reset destroys.
  std::shared_ptr<StagingFolder> staging = upload.staging;
  std::string staged_name = upload.staged_name;
  upload_.reset();  // the staged file now belongs to the installation
  // Set under the same lock that clears upload_, so busy() never sees a gap between upload and
  // installation.
  installing_ = true;
  set_phase_locked(SoftwarePhase::scheduled, 100, "Software accepted; the unit is installing it and will reboot");
  // Assigning to a thread that is still joinable would end the process. begin refuses while
  // installing_ is set, so an earlier worker has already finished its installation and the wait is
  // not for a running installer.
  if (worker_.joinable()) worker_.join();
  // The worker first waits for mutex_, which this method holds until its reply is built, so the
  // reply still shows the scheduled phase.
  worker_ = std::thread([this, staging, staged_name] { install(staging, staged_name); });
  Json reply = host_.shared_reply();
  reply["software_update"] = section_;
  return reply;
}

Json SoftwareUpdateService::cancel(int session_id, const Json& request) {
  std::lock_guard guard(mutex_);
  // After commit there is no upload left, and without this test the client would be told that its
  // session was not found.
  if (!upload_ && installing_) throw link::BusyError("The software update is already being installed");
  // Called for its checks alone: it throws unless the request comes from the upload's own client
  // and session.
  upload_for(session_id, request);
  discard_upload_locked();
  set_phase_locked(SoftwarePhase::canceled, 0, "Software update cancelled");
  Json reply = host_.shared_reply();
  reply["software_update"] = section_;
  return reply;
}

// An installation already committed goes on, since its upload is gone by then. Nothing is
// published unless this session held the upload or the token, so a phase that belongs to another
// client is not overwritten.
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
  if (cancelled) set_phase_locked(SoftwarePhase::canceled, 0, "Software update cancelled: the computer disconnected");
}

// Runs on worker_ and holds mutex_ only to change the phase. The installer may take long, and
// requests and busy() must be answered meanwhile.
void SoftwareUpdateService::install(std::shared_ptr<StagingFolder> staging, std::string staged_name) {
  {
    std::lock_guard guard(mutex_);
    set_phase_locked(SoftwarePhase::installing, 100, "Installing software update; the unit will reboot");
  }
  InstallOutcome outcome;
  // An exception leaving a thread's function would end the whole server, so it becomes a failed
  // outcome with its text as the message.
  try {
    outcome = options_.installer->install(staging->path() / staged_name);
  } catch (const std::exception& error) {
    outcome = {false, error.what()};
  }
  // The package is removed whether or not it was installed, and before installing_ is cleared.
  staging->remove(staged_name);
  const auto finish = [&] {
    std::lock_guard guard(mutex_);
    installing_ = false;
    if (outcome.installed) {
      set_phase_locked(SoftwarePhase::complete, 100, outcome.message);
    } else {
      set_phase_locked(SoftwarePhase::failed, 0, outcome.message);
    }
  };
  // With a reboot ahead, installing_ stays set until the host calls finish, so new updates are
  // refused as busy until then. A failed installation, a reboot time of 0 or a host without a
  // reboot function finishes at once.
  if (outcome.installed && options_.installer->reboot_seconds() > 0 && host_.reboot) {
    // The outcome is in place before the first client comes back.
    host_.reboot(options_.installer->reboot_seconds(), finish);
  } else {
    finish();
  }
}

}  // namespace zyl::server
