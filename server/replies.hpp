#pragma once

#include <exception>

#include "link/error_kind.hpp"
#include "link/json_line.hpp"
#include "server/error_kinds.hpp"

namespace zyl::server {

// The reply to a request that failed, whichever part refused it: the
// request's id (null when it had none), the failure's text and its kind.
inline link::Json failed_reply(const link::Json& id, const std::exception& error) {
  // A text may quote what a peer sent, invalid bytes and all.
  return link::Json{{"type", "reply"},
                    {"id", id},
                    {"ok", false},
                    {"error", link::utf8_replace_invalid(error.what())},
                    {link::ERROR_KIND_MEMBER, std::string(link::wire_word(error_kind_of(error)))}};
}

}  // namespace zyl::server
