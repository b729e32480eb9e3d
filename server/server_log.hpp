#pragma once

#include <memory>

#include <spdlog/logger.h>

namespace zyl::server {

// The chassis server's own log "zyl_server", made on first use; every part
// of the server logs here unless its creator passes another logger.
std::shared_ptr<spdlog::logger> server_logger();

}  // namespace zyl::server
