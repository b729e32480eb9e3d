#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zyl::instrument {

// The first signed decimal number in an instrument answer, unit text around
// it ignored ("1000000000HZ", "-10.00dBm", "Rev 6", "2.5E+3"). A digit must
// precede a point, so ".5" reads as 5. CommunicationError
// "No numeric value in response: '...'" when there is none.
double extract_number(std::string_view response);

// A numeric answer read as the instrument gives one: the number, then at most
// a unit ("1000000000HZ", "-10.00dBm", "2.5 GHZ", "40"), white space around
// it allowed. Anything else (a stray status line such as "#PLL relock 12",
// noise bytes, two numbers) is a malformed answer, never a number taken from
// inside it: CommunicationError "Malformed numeric response: '...'" (or, with
// no number at all, the message of extract_number).
double numeric_answer(std::string_view response);

// The hardware revision of a *REV? answer, rounded half to even.
// UnsupportedDeviceError "Invalid hardware revision: '...'" when negative
// (or too large for an integer).
std::int64_t parse_revision(std::string_view response);

// A number rounded half to even as an integer. CommunicationError when the
// number does not fit (infinite, not a number, beyond 64 bits); `response`
// names the answer it came from.
std::int64_t round_to_integer(double value, std::string_view response);

// Leading and trailing white space (blank, tab, CR, LF, VT, FF and the
// ASCII separators 0x1C-0x1F) removed.
std::string strip(std::string_view text);

// Only blanks, tabs, CR and LF removed from both ends: a line as a serial
// peer reads it, where any other control byte is part of what it got.
std::string strip_line(std::string_view text);

// Stripped as above, and every run of that white space inside turned into
// one blank: the words joined by single blanks.
std::string collapse_white_space(std::string_view text);

// ASCII letters in upper case; everything else unchanged.
std::string upper(std::string_view text);
std::string lower(std::string_view text);

// Bytes read from the line as text: every byte outside ASCII becomes the
// replacement character U+FFFD (UTF-8 encoded).
std::string decode_ascii(std::string_view bytes);

// True when every byte is ASCII.
bool is_ascii(std::string_view text);

}  // namespace zyl::instrument
