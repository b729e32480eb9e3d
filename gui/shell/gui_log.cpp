/*
 * Keeps the window's logger in a function-local static, fetched once on the first call, and writes
 * each failure through it with the reason error_text draws from the exception.
 */
#include "gui/shell/gui_log.hpp"

#include "gui/shell/window_context.hpp"
#include "instrument/logging.hpp"

namespace zyl::gui {

std::shared_ptr<spdlog::logger> gui_logger() {
  static const std::shared_ptr<spdlog::logger> logger = instrument::named_logger(GUI_LOGGER_NAME);
  return logger;
}

void log_failure(const std::string& what, std::exception_ptr error, spdlog::level::level_enum level) {
  gui_logger()->log(level, "{} failed: {}", what, error_text(error));
}

}  // namespace zyl::gui
