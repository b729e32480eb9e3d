#pragma once

#include <cstddef>
#include <string>

#include "link/json_line.hpp"

namespace zyl::server {

// The whole shared GUI state, as encoded on the wire, stays below this. It is
// sent in every get_state reply and every shared-state push, so it bounds
// those lines too; a full sweep list with every other member takes about 4 kB.
inline constexpr std::size_t MAX_SHARED_STATE_BYTES = 16 * 1024;

// Longest text member (page names, trigger values: a few words).
inline constexpr std::size_t MAX_SHARED_TEXT_CHARACTERS = 64;

// Client ids (32 hexadecimal digits from the window) and client labels
// ("{host name} laptop") are bounded in bytes of UTF-8, so that nothing a
// client names can blow up the control status, the discovery reply or the
// logs. Longer ids are refused; longer labels are cut.
inline constexpr std::size_t MAX_CLIENT_ID_BYTES = 64;
inline constexpr std::size_t MAX_CLIENT_LABEL_BYTES = 64;

// Checks a client's `updates` map before anything of it is stored: only the
// sections clients write (sweep, cw, ui), only their members, each of the
// type the windows use, a sweep list no longer than the unit takes. Throws
// std::runtime_error naming the first thing refused. The sections the server
// alone writes (device, firmware, software_update) pass here; the caller
// ignores them as before.
void check_shared_updates(const link::Json& updates);

// The number of characters (code points) of a UTF-8 text.
std::size_t character_count(const std::string& text);

// The UTF-8 text cut to at most `bytes` bytes, never inside a character.
std::string truncate_utf8(const std::string& text, std::size_t bytes);

}  // namespace zyl::server
