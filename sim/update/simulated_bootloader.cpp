/*
 * Plays the device's side of a record-by-record firmware load over a serial line. Received bytes
 * gather into lines; a line is either a command, which may change the mode, or a record, which
 * answers the one outstanding request. Each good record leads to the next request until the
 * end-of-file record and everything before it are held and the byte count agrees; then the image
 * is confirmed. The host has to send *BOOTMODE, *FWLD with the total, the requested records and
 * *BOOT, in that order. One mutex guards the state: public calls take it, and the private helpers
 * expect it to be held.
 */
#include "sim/update/simulated_bootloader.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

#include "instrument/parsing.hpp"

namespace zyl::sim {
namespace {

// Longest line the bootloader buffers; longer input is noise.
constexpr std::size_t MAX_LINE = 1024;
// Every this many distinct records the bootloader asks for an earlier one again.
constexpr std::size_t REPEAT_EVERY = 5;

// The result is a view into the caller's text, so it must not outlive that text.
std::string_view strip(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

using instrument::upper;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a record line (":" and hexadecimal pairs) and checks its length
// and checksum; false when it does not hold together.
bool decode_record(std::string_view line, std::vector<unsigned>& bytes) {
  bytes.clear();
  if (line.empty() || line.front() != ':') return false;
  std::size_t i = 1;
  while (i < line.size()) {
    if (std::isspace(static_cast<unsigned char>(line[i]))) {
      ++i;
      continue;
    }
    // A digit without a partner fails the line. Whitespace may stand between pairs but not inside
    // one.
    if (i + 1 >= line.size()) return false;
    const int high = hex_digit(line[i]);
    const int low = hex_digit(line[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes.push_back(static_cast<unsigned>(high * 16 + low));
    i += 2;
  }
  // The five bytes besides the data are the length, two address bytes, the type and the checksum.
  // ":00000001FF" decodes to 0, 0, 0, 1, 255: length 0 calls for exactly five bytes, and their sum
  // 256 leaves 0 modulo 256, so it passes.
  if (bytes.size() < 5 || bytes.size() != bytes[0] + 5u) return false;
  unsigned sum = 0;
  for (unsigned b : bytes) sum += b;
  return sum % 256 == 0;
}

}  // namespace

SimulatedBootloader::SimulatedBootloader(std::shared_ptr<instrument::Clock> clock) : clock_(std::move(clock)) {}
SimulatedBootloader::~SimulatedBootloader() = default;

void SimulatedBootloader::set_faults(const BootloaderFaults& faults) {
  std::lock_guard lock(mutex_);
  faults_ = faults;
}

void SimulatedBootloader::receive(std::string_view bytes, int baud_rate) {
  std::lock_guard lock(mutex_);
  if (baud_rate != BAUD_RATE) {
    // At the wrong speed the UART sees only framing errors.
    garbled_bytes_ += bytes.size();
    // A line begun at the right speed must not be joined to bytes that arrive after the garbled
    // ones.
    input_.clear();
    return;
  }
  for (char c : bytes) {
    if (c == '\r' || c == '\n') {
      // The copy is needed because strip() returns a view of input_, which is cleared next. With
      // CR LF the LF yields an empty line, which is dropped.
      const std::string line(strip(input_));
      input_.clear();
      if (!line.empty()) handle_line(line);
    } else if (input_.size() < MAX_LINE) {
      input_.push_back(c);
    } else {
      input_.clear();
    }
  }
}

std::string SimulatedBootloader::take_output() {
  std::lock_guard lock(mutex_);
  // There is no timer: the repeat happens only when the host polls for output. An unanswered
  // request holds back the next one, and the interval restarts when the answer arrives.
  if (faults_.never_confirm && mode_ == Mode::loading && final_check_done_ && !pending_ &&
      clock_->monotonic() - last_request_time_ >= NEVER_CONFIRM_INTERVAL_SECONDS) {
    request(0);
  }
  return std::exchange(output_, {});
}

bool SimulatedBootloader::booted() const {
  std::lock_guard lock(mutex_);
  return booted_;
}

bool SimulatedBootloader::confirmed() const {
  std::lock_guard lock(mutex_);
  return mode_ == Mode::confirmed || mode_ == Mode::booted;
}

std::optional<std::size_t> SimulatedBootloader::announced_bytes() const {
  std::lock_guard lock(mutex_);
  return announced_;
}

std::map<std::size_t, std::string> SimulatedBootloader::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::size_t> SimulatedBootloader::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> SimulatedBootloader::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

std::size_t SimulatedBootloader::checksum_errors() const {
  std::lock_guard lock(mutex_);
  return checksum_errors_;
}

std::size_t SimulatedBootloader::garbled_bytes() const {
  std::lock_guard lock(mutex_);
  return garbled_bytes_;
}

void SimulatedBootloader::handle_line(std::string_view line) {
  // Nothing leads out of either mode, so a halted bootloader stays mute to every later line,
  // *BOOTMODE included.
  if (mode_ == Mode::booted || mode_ == Mode::halted) return;
  if (line.front() == ':') {
    if (mode_ == Mode::loading && !faults_.silent) handle_record(line);
    return;
  }
  commands_.emplace_back(line);
  if (faults_.silent) return;
  const std::string command = upper(line);
  if (command == "*BOOTMODE") {
    // The count runs over the object's whole life; set_faults() does not restart it.
    if (bootmodes_ignored_ < faults_.ignored_bootmodes) {
      ++bootmodes_ignored_;
      return;
    }
    if (mode_ == Mode::confirmed) return;
    // Entering load mode again abandons a load in progress.
    mode_ = Mode::load_mode;
    pending_.reset();
    planned_.clear();
    say("#OK");
  } else if (command == "*IDN?") {
    say("#BTLDR ZYL-7000 BOOTLOADER 2.1");
  } else if (command.rfind("*FWLD", 0) == 0 && mode_ == Mode::load_mode) {
    const std::string_view number = strip(std::string_view(command).substr(5));
    std::size_t total = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), total);
    // from_chars() stops at the first character it cannot use, so the end is compared too: " 1200"
    // is accepted after stripping, "12x" is refused. A refusal leaves load mode in place, and the
    // host may send *FWLD again.
    if (number.empty() || error != std::errc{} || end != number.data() + number.size()) {
      say("#ERR FWLD");
      return;
    }
    expected_bytes_ = total;
    announced_ = total;
    records_.clear();
    record_bytes_.clear();
    eof_index_.reset();
    final_check_done_ = false;
    first_request_used_ = false;
    mode_ = Mode::loading;
    request_next();
  } else if (command == "*BOOT" && mode_ == Mode::confirmed) {
    mode_ = Mode::booted;
    booted_ = true;
  }
}

void SimulatedBootloader::handle_record(std::string_view line) {
  if (!pending_) return;  // nobody asked for it
  // A record line does not say which index it is, so it is filed under the one last requested.
  // Clearing the request first makes a second line for the same request go unheard.
  const std::size_t index = *pending_;
  pending_.reset();
  std::vector<unsigned> bytes;
  if (!decode_record(line, bytes)) {
    ++checksum_errors_;
    request(index);
    return;
  }
  const bool first_copy = records_.count(index) == 0;
  records_[index] = std::string(line);
  record_bytes_[index] = bytes[0];
  // Type 1 marks the end-of-file record. Reading bytes[3] is within bounds because decode_record()
  // accepts no fewer than five bytes.
  if (bytes[3] == 1) eof_index_ = index;

  const std::size_t distinct = records_.size();
  if (faults_.reboot_after_records && distinct >= *faults_.reboot_after_records) {
    // It comes back up waiting for a host, as after any restart, and the
    // upset that restarted it has passed: the load can be started over.
    say("#BOOTLOADER RESTART");
    faults_.reboot_after_records.reset();
    mode_ = Mode::waiting;
    pending_.reset();
    planned_.clear();
    return;
  }
  if (faults_.stall_after_records && distinct >= *faults_.stall_after_records) {
    mode_ = Mode::halted;
    return;
  }
  // Without faults the requests begin 1, 0, 3, 2, 5; record 5 is the fifth distinct one, so 5 / 2
  // = 2 is asked for again ahead of the planned 4. The repeat leaves the distinct count at 5, and
  // first_copy keeps it from scheduling another.
  if (first_copy && index > 0 && distinct % REPEAT_EVERY == 0) planned_.push_front(index / 2);
  request_next();
}

void SimulatedBootloader::request_next() {
  if (faults_.first_request && !first_request_used_) {
    first_request_used_ = true;
    request(*faults_.first_request);
    return;
  }
  if (!planned_.empty()) {
    const std::size_t index = planned_.front();
    planned_.pop_front();
    request(index);
    return;
  }
  const std::size_t next = first_missing();
  // The first gap lies past the end-of-file record only when every index from 0 up to it is held.
  if (eof_index_ && next > *eof_index_) {
    if (received_bytes() != expected_bytes_) {
      say("#FWERR BYTE COUNT");
      mode_ = Mode::halted;
      return;
    }
    if (!final_check_done_) {
      // One last look at the first record before confirming.
      final_check_done_ = true;
      // The answer comes back through handle_record() to this function, which checks the byte
      // count again, as the new copy replaces the old, and then confirms.
      request(0);
      return;
    }
    if (faults_.never_confirm) {
      last_request_time_ = clock_->monotonic();
      return;
    }
    mode_ = Mode::confirmed;
    say("#FWC");
    return;
  }
  // While announced bytes are still missing, a record with data and the
  // end-of-file record both lie ahead, so the next two indices exist and
  // can be asked for in reverse.
  if (!eof_index_ && received_bytes() < expected_bytes_ && records_.count(next + 1) == 0) {
    planned_.push_back(next);
    request(next + 1);
    return;
  }
  // Reached once the announced bytes are in and only the end-of-file record is awaited, or to fill
  // a gap whose successor is already held.
  request(next);
}

void SimulatedBootloader::request(std::size_t index) {
  pending_ = index;
  requests_.push_back(index);
  last_request_time_ = clock_->monotonic();
  say("*FWRQ=" + std::to_string(index));
}

void SimulatedBootloader::say(std::string line) {
  if (faults_.lower_case) {
    for (auto& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  output_ += line;
  output_ += '\n';
}

// Relies on the map's ascending keys: with 0, 1 and 3 held, the loop stops at 3 and returns 2.
std::size_t SimulatedBootloader::first_missing() const {
  std::size_t index = 0;
  for (const auto& entry : records_) {
    if (entry.first != index) break;
    ++index;
  }
  return index;
}

// Adds the length byte of each stored record whatever its type, so the total announced by *FWLD
// has to be counted the same way. A repeated record replaces its entry and is not counted twice.
std::size_t SimulatedBootloader::received_bytes() const {
  std::size_t total = 0;
  for (const auto& entry : record_bytes_) total += entry.second;
  return total;
}

}  // namespace zyl::sim
