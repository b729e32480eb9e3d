#pragma once

#include <string>
#include <string_view>

namespace zyl::update {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// 32 lower-case hexadecimal digits of a random version-4 UUID (no dashes).
std::string random_upload_id();

}  // namespace zyl::update
