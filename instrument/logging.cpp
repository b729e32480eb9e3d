/*
 * Finds or creates spdlog loggers by name and holds one shared logger for callers that bring none.
 */
#include "instrument/logging.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>

#include "instrument/constants.hpp"

namespace zyl::instrument {

std::shared_ptr<spdlog::logger> named_logger(const std::string& name) {
  if (auto existing = spdlog::get(name)) return existing;
  try {
    return spdlog::stderr_color_mt(name);
  } catch (const spdlog::spdlog_ex&) {
    // Registered by someone else in the meantime.
    if (auto existing = spdlog::get(name)) return existing;
    // Last resort: a logger without sinks, so its messages go nowhere, but the caller still gets a
    // usable object.
    return std::make_shared<spdlog::logger>(name);
  }
}

std::shared_ptr<spdlog::logger> hardware_logger() {
  static const std::shared_ptr<spdlog::logger> logger = named_logger(LOGGER_NAME);
  return logger;
}

std::shared_ptr<spdlog::logger> logger_or_default(std::shared_ptr<spdlog::logger> logger) {
  return logger ? std::move(logger) : hardware_logger();
}

}  // namespace zyl::instrument
