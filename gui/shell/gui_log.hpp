#pragma once

#include <exception>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace zyl::gui {

inline constexpr const char* GUI_LOGGER_NAME = "zyl.gui";

// The window's named logger: created on first use on standard error (or
// taken from spdlog's registry when a test or a program registered it).
std::shared_ptr<spdlog::logger> gui_logger();

// Logs that `what` failed, with the reason carried by `error` (by default the
// exception being handled). For failures the window deliberately goes on
// after, so that they still leave a trace.
void log_failure(const std::string& what, std::exception_ptr error = std::current_exception(),
                 spdlog::level::level_enum level = spdlog::level::warn);

}  // namespace zyl::gui
