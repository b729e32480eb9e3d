#pragma once

#include <cstddef>
#include <string_view>

namespace zyl::instrument {

// Length of the UTF-8 sequence that starts at `i`, or 0 when it is not valid
// UTF-8 (truncated, overlong forms, surrogates, code points beyond U+10FFFF).
// The decoded code point goes to `code_point` when one is given.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i, char32_t* code_point = nullptr);

// Whether the whole text is valid UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace zyl::instrument
