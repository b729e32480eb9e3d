/*
 * Opens a ZIP archive read-only through libzip, lists its members once in the constructor and
 * reads single members into memory on request. Reading relies on the index and size recorded in
 * that listing, so a member must come from the same reader. While opening, file-access failures
 * throw filesystem_error; faults in the archive throw ZipFormatError.
 */
#include "update/zip_reader.hpp"

#include <zip.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace zyl::update {
namespace {

struct ZipErrorGuard {
  zip_error_t error;
  ZipErrorGuard() { zip_error_init(&error); }
  ~ZipErrorGuard() { zip_error_fini(&error); }
};

struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

}  // namespace

void ZipReader::Discard::operator()(::zip* archive) const { zip_discard(archive); }

ZipReader::ZipReader(const std::filesystem::path& path) {
  int code = 0;
  // No ZIP_CHECKCONS: it compares local and central headers field by field
  // and so refuses valid archives that keep sizes in data descriptors.
  // libzip takes UTF-8 names on every system.
  const std::u8string name = path.u8string();
  archive_.reset(zip_open(reinterpret_cast<const char*>(name.c_str()), ZIP_RDONLY, &code));
  if (!archive_) {
    ZipErrorGuard guard;
    zip_error_init_with_code(&guard.error, code);
    const std::string text = zip_error_strerror(&guard.error);
    // These codes concern access to the file or memory rather than the archive's format. With no
    // system error recorded, ENOENT stands in, because an error_code of 0 would mean success.
    if (code == ZIP_ER_NOENT || code == ZIP_ER_OPEN || code == ZIP_ER_READ || code == ZIP_ER_MEMORY) {
      const int system_error = zip_error_code_system(&guard.error);
      throw std::filesystem::filesystem_error(
          text, path, std::error_code(system_error != 0 ? system_error : ENOENT, std::generic_category()));
    }
    throw ZipFormatError(text);
  }
  const zip_int64_t count = zip_get_num_entries(archive_.get(), 0);
  if (count < 0) throw ZipFormatError("cannot list the archive");
  members_.reserve(static_cast<std::size_t>(count));
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive_.get(), i, ZIP_FL_ENC_GUESS, &stat) != 0 || (stat.valid & ZIP_STAT_NAME) == 0) {
      throw ZipFormatError(zip_strerror(archive_.get()));
    }
    ZipMember member;
    member.index = i;
    member.name = stat.name;
    member.is_folder = !member.name.empty() && member.name.back() == '/';
    // A size the directory does not give counts as 0, and read() then accepts the member only if
    // it is empty.
    member.size = (stat.valid & ZIP_STAT_SIZE) != 0 ? stat.size : 0;
    members_.push_back(std::move(member));
  }
}

std::string ZipReader::read(const ZipMember& member) const {
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive_.get(), member.index, 0));
  if (!file) throw ZipFormatError(zip_strerror(archive_.get()));
  std::string data;
  // The extra byte exposes a member longer than its declared size. The buffer starts at 1 MiB at
  // most and doubles only as data arrives, so a large declared size alone does not cause a large
  // allocation: for 3,000,000 bytes it grows from 1,048,576 to 2,097,152 to 3,000,001.
  const std::uint64_t limit = member.size + 1;
  data.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, 1 << 20)));
  std::uint64_t total = 0;
  while (total < limit) {
    if (total == data.size()) data.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, total * 2)));
    const zip_int64_t got = zip_fread(file.get(), data.data() + total, data.size() - total);
    if (got < 0) throw ZipFormatError(zip_file_strerror(file.get()));
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
  }
  if (total != member.size) throw ZipFormatError("member size does not match the archive directory");
  data.resize(static_cast<std::size_t>(total));
  return data;
}

}  // namespace zyl::update
