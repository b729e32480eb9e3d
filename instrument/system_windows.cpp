/*
 * Windows versions of four platform helpers: replacing a file's whole content, opening a file for
 * binary reading, classifying a character and turning a time into local time. The replacement
 * writes a temporary file in the target's folder, flushes and closes it, then moves it over the
 * target, so the old content stays in place until the new text is complete. Failed system calls on
 * that path come back as error codes.
 */
#include <windows.h>

#include <atomic>
#include <cwctype>
#include <string>

#include "instrument/system.hpp"

namespace zyl::instrument {

std::error_code replace_file_contents(const std::filesystem::path& path, std::string_view text) {
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::filesystem::path temporary;
  HANDLE file = INVALID_HANDLE_VALUE;
  DWORD error = 0;
  for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
    temporary = folder / (".sweep-" + std::to_string(::GetCurrentProcessId()) + "-" +
                          std::to_string(counter.fetch_add(1)) + ".tmp");
    // Wide paths throughout: a user folder may hold any character.
    file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NORMAL, nullptr);
    // Read at once, before another system call can replace it. Only a name that is already taken
    // leads to another attempt, with the next counter value.
    error = ::GetLastError();
    if (file == INVALID_HANDLE_VALUE && error != ERROR_FILE_EXISTS) break;
  }
  if (file == INVALID_HANDLE_VALUE) return {static_cast<int>(error), std::system_category()};
  // The code arrives by value, so closing and deleting here cannot overwrite the error being
  // reported.
  const auto fail = [&](DWORD code) {
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
    ::DeleteFileW(temporary.c_str());
    return std::error_code(static_cast<int>(code), std::system_category());
  };
  std::size_t written = 0;
  while (written < text.size()) {
    DWORD n = 0;
    // WriteFile takes a 32-bit count, so a 3 GiB text goes out in at least three writes.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - written, 1u << 30));
    if (!::WriteFile(file, text.data() + written, chunk, &n, nullptr)) return fail(::GetLastError());
    written += n;
  }
  if (!::FlushFileBuffers(file)) return fail(::GetLastError());
  const BOOL closed = ::CloseHandle(file);
  // Marks the handle as gone, so fail does not close it a second time.
  file = INVALID_HANDLE_VALUE;
  if (!closed) return fail(::GetLastError());
  if (!::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(::GetLastError());
  }
  // The target keeps no hidden attribute from its temporary.
  ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  return {};
}

std::FILE* open_for_reading(const std::filesystem::path& path) { return ::_wfopen(path.c_str(), L"rb"); }

bool is_unicode_letter_or_digit(char32_t code_point) {
  // wchar_t holds the basic plane only; other planes are kept as they are.
  if (code_point > 0xFFFF) return true;
  return std::iswalnum(static_cast<wint_t>(code_point)) != 0;
}

std::tm local_time(std::time_t seconds) {
  std::tm local{};
  localtime_s(&local, &seconds);
  return local;
}

}  // namespace zyl::instrument
