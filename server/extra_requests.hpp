#pragma once

#include <functional>
#include <optional>
#include <string>

#include "link/json_line.hpp"

namespace zyl::server {

// Requests a hardware server answers beyond the wire protocol (a simulated
// unit's own, for one); none answers the type with an empty result, and the
// server then refuses it as unknown.
using ExtraRequests = std::function<std::optional<link::Json>(const std::string& type, const link::Json& request)>;

}  // namespace zyl::server
