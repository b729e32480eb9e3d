/*
 * Makes the logger once; concurrent first calls wait for that single initialisation.
 */
#include "server/server_log.hpp"

#include "instrument/logging.hpp"

namespace zyl::server {

std::shared_ptr<spdlog::logger> server_logger() {
  static const auto logger = instrument::named_logger("zyl_server");
  return logger;
}

}  // namespace zyl::server
