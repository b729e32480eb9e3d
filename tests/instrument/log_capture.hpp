/*
 * Captures log output in memory so that tests can check it. A logger passes each message to the
 * sink, which stores its level and text; the queries search a copy taken under the sink's mutex.
 */
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

namespace zyl::instrument::testing {

struct LogRecord {
  spdlog::level::level_enum level;
  std::string text;
};

// A sink that keeps every record, for checks of log texts and levels.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogRecord> records() {
    std::lock_guard guard(mutex_);
    return records_;
  }
  bool contains(spdlog::level::level_enum level, const std::string& text) {
    for (const auto& record : records())
      if (record.level == level && record.text == text) return true;
    return false;
  }
  // Searching from position 0 only makes this a prefix test; an empty prefix matches any record of
  // that level.
  bool contains_prefix(spdlog::level::level_enum level, const std::string& prefix) {
    for (const auto& record : records())
      if (record.level == level && record.text.rfind(prefix, 0) == 0) return true;
    return false;
  }
  void clear() {
    std::lock_guard guard(mutex_);
    records_.clear();
  }

 protected:
  // The base class already holds mutex_ here, so locking it again would deadlock. The payload is
  // only a view, hence the copy into a string.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LogRecord> records_;
};

// A logger of its own (not registered) that records down to debug level.
inline std::pair<std::shared_ptr<spdlog::logger>, std::shared_ptr<CaptureSink>> capture_logger(
    const std::string& name = "test") {
  auto sink = std::make_shared<CaptureSink>();
  auto logger = std::make_shared<spdlog::logger>(name, sink);
  // A new logger starts at info, which would drop trace and debug messages.
  logger->set_level(spdlog::level::trace);
  return {logger, sink};
}

}  // namespace zyl::instrument::testing
