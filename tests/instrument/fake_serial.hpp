#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "instrument/records.hpp"
#include "instrument/serial_port.hpp"

namespace zyl::instrument::testing {

// The far end of a fake serial line. `device` sees every line the host
// writes (without its line feed) and returns the raw bytes of the reply; an
// empty reply to a query reads as a time-out. Everything is recorded.
struct FakeLine {
  std::mutex mutex;
  std::function<std::string(const std::string&)> device;
  std::vector<std::string> written;
  std::vector<std::string> raw_writes;
  std::vector<SerialSettings> opened;
  int closes = 0;
  int discards = 0;
  std::optional<std::string> open_error;  // opener throws SerialPortError with this text

  std::vector<std::string> lines() {
    std::lock_guard guard(mutex);
    return written;
  }
  void clear() {
    std::lock_guard guard(mutex);
    written.clear();
    raw_writes.clear();
  }
};

class FakePort final : public SerialPort {
 public:
  explicit FakePort(std::shared_ptr<FakeLine> line) : line_(std::move(line)) {}

  void write(std::string_view bytes) override {
    std::string command(bytes);
    {
      std::lock_guard guard(line_->mutex);
      line_->raw_writes.push_back(command);
    }
    if (!command.empty() && command.back() == '\n') command.pop_back();
    {
      std::lock_guard guard(line_->mutex);
      line_->written.push_back(command);
    }
    reply_ = line_->device ? line_->device(command) : std::string();
  }
  std::string read_line() override {
    std::string reply;
    reply.swap(reply_);
    return reply;
  }
  void discard_input() override {
    std::lock_guard guard(line_->mutex);
    ++line_->discards;
  }
  void close() override {
    if (closed_) return;
    closed_ = true;
    std::lock_guard guard(line_->mutex);
    ++line_->closes;
  }

 private:
  std::shared_ptr<FakeLine> line_;
  std::string reply_;
  bool closed_ = false;
};

inline PortOpener fake_opener(std::shared_ptr<FakeLine> line) {
  return [line](const SerialSettings& settings) -> std::unique_ptr<SerialPort> {
    {
      std::lock_guard guard(line->mutex);
      if (line->open_error) throw SerialPortError(*line->open_error);
      line->opened.push_back(settings);
    }
    return std::make_unique<FakePort>(line);
  };
}

// A small scripted instrument: answers queries from a table (by default the
// dry-run table), applies the usual writes to it so that readbacks confirm
// them, and lets a test queue one-off answers or make commands fail.
class FakeInstrument {
 public:
  static constexpr const char* TIMEOUT = "<timeout>";
  static constexpr const char* PORT_ERROR = "<port error>";

  FakeInstrument() {
    for (const auto& [query, answer] : DRY_RUN_RESPONSES) answers[query] = answer;
  }

  std::map<std::string, std::string> answers;            // query -> answer
  std::map<std::string, std::deque<std::string>> queued;  // one-off answers, consumed first
  std::set<std::string> failing;                          // commands whose write fails at the port
  bool apply_writes = true;
  // Runs first; a value answers the command instead of the table.
  std::function<std::optional<std::string>(const std::string&)> hook;

  std::string handle(const std::string& command) {
    if (failing.count(command)) throw SerialPortError("Input/output error");
    if (hook) {
      if (auto answer = hook(command)) return wire(*answer);
    }
    if (!command.empty() && command.back() == '?') {
      auto queue = queued.find(command);
      if (queue != queued.end() && !queue->second.empty()) {
        std::string answer = queue->second.front();
        queue->second.pop_front();
        return wire(answer);
      }
      auto entry = answers.find(command);
      return wire(entry != answers.end() ? entry->second : "[BADCOMMAND]");
    }
    if (apply_writes) apply(command);
    return {};
  }

  void attach(FakeLine& line) {
    line.device = [this](const std::string& command) { return handle(command); };
  }

 private:
  static std::string wire(const std::string& answer) {
    if (answer == TIMEOUT) return {};
    if (answer == PORT_ERROR) throw SerialPortError("Input/output error");
    return answer + "\r\n";
  }

  void set_if_known(const std::string& query, const std::string& value) {
    if (answers.count(query)) answers[query] = value;
  }

  void apply(const std::string& command) {
    if (command == "TRIG:OFF") return set_if_known("TRIG?", "OFF");
    if (command == "TRIG:SWEEP") return set_if_known("TRIG?", "SWEEP");
    if (command == "LIST:CLEAR") return set_if_known("LIST:SIZE?", "0");
    const auto space = command.find(' ');
    if (space == std::string::npos) return;
    const std::string head = command.substr(0, space);
    const std::string argument = command.substr(space + 1);
    if (head == "LIST:ADD") {
      const auto size = std::stoll(answers.count("LIST:SIZE?") ? answers["LIST:SIZE?"] : "0");
      return set_if_known("LIST:SIZE?", std::to_string(size + 1));
    }
    set_if_known(head + "?", argument);
  }
};

}  // namespace zyl::instrument::testing
