#pragma once

#include <exception>

#include "link/json_line.hpp"

namespace zyl::server {

// The reply to a request that failed, whichever part refused it: the
// request's id (null when it had none) and the failure's text.
inline link::Json failed_reply(const link::Json& id, const std::exception& error) {
  // A text may quote what a peer sent, invalid bytes and all.
  return link::Json{{"type", "reply"}, {"id", id}, {"ok", false}, {"error", link::utf8_replace_invalid(error.what())}};
}

}  // namespace zyl::server
