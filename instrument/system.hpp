#pragma once

// The few calls of the instrument library that differ between Linux and
// Windows; system_posix.cpp and system_windows.cpp implement them and the
// build picks one.

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace zyl::instrument {

// Replaces `path` with `text` whole or not at all: a hidden temporary in the
// same folder (never ending in ".csv"), flushed to disk, renamed over the
// target. The system's error when it fails; nothing is left behind then.
std::error_code replace_file_contents(const std::filesystem::path& path, std::string_view text);

// fopen(path, "rb") with the path as the system spells it (wide on Windows).
std::FILE* open_for_reading(const std::filesystem::path& path);

// A letter or digit of any script, by the system's Unicode tables; true for
// characters the tables do not cover.
bool is_unicode_letter_or_digit(char32_t code_point);

// The local calendar time of `seconds`.
std::tm local_time(std::time_t seconds);

}  // namespace zyl::instrument
