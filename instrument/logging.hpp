#pragma once

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace zyl::instrument {

// The logger registered under `name`, or a new one on standard error,
// registered under it (safe when two threads ask at once).
std::shared_ptr<spdlog::logger> named_logger(const std::string& name);

// The backend's shared logger "hardware_v2": created on first use (or taken
// from spdlog's registry when someone registered it already). Every class of
// the backend logs here unless its creator passes another logger.
std::shared_ptr<spdlog::logger> hardware_logger();

// `logger` itself, or the shared logger when it is empty.
std::shared_ptr<spdlog::logger> logger_or_default(std::shared_ptr<spdlog::logger> logger);

}  // namespace zyl::instrument
