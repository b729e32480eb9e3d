#include "gui/shell/gui_log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>

#include "gui/shell/window_context.hpp"

namespace zyl::gui {

std::shared_ptr<spdlog::logger> gui_logger() {
  static const std::shared_ptr<spdlog::logger> logger = [] {
    if (auto existing = spdlog::get(GUI_LOGGER_NAME)) return existing;
    try {
      return spdlog::stderr_color_mt(GUI_LOGGER_NAME);
    } catch (const spdlog::spdlog_ex&) {
      // Registered by someone else in the meantime.
      if (auto existing = spdlog::get(GUI_LOGGER_NAME)) return existing;
      return std::make_shared<spdlog::logger>(GUI_LOGGER_NAME);
    }
  }();
  return logger;
}

void log_failure(const std::string& what, std::exception_ptr error, spdlog::level::level_enum level) {
  gui_logger()->log(level, "{} failed: {}", what, error_text(error));
}

}  // namespace zyl::gui
