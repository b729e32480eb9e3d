/*
 * Implements file replacement, character classification and time conversion on POSIX calls.
 * Replacement has the strictest order: the text goes into a newly created temporary, which is
 * synced and closed before the rename puts it over the target. The functions do not call one
 * another.
 */
#include <fcntl.h>
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "instrument/system.hpp"

namespace zyl::instrument {

std::error_code replace_file_contents(const std::filesystem::path& path, std::string_view text) {
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::filesystem::path temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    // The process id separates programs and the counter separates calls; if the name is taken,
    // O_EXCL fails and the next number is tried.
    temporary = folder / (".sweep-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + ".tmp");
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return {errno, std::system_category()};
  // Takes the error by value, because close and unlink may overwrite errno.
  const auto fail = [&](int error) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    return std::error_code(error, std::system_category());
  };
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    // write may accept only part of the text, so the loop continues from the new offset.
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  const int closed = ::close(fd);
  // Keeps fail from closing the same descriptor number twice.
  fd = -1;
  if (closed != 0) return fail(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

std::FILE* open_for_reading(const std::filesystem::path& path) { return std::fopen(path.c_str(), "rb"); }

bool is_unicode_letter_or_digit(char32_t code_point) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8 == static_cast<locale_t>(nullptr)) return true;
  return iswalnum_l(static_cast<wint_t>(code_point), utf8) != 0;
}

std::tm local_time(std::time_t seconds) {
  std::tm local{};
  localtime_r(&seconds, &local);
  return local;
}

}  // namespace zyl::instrument
