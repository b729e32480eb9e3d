#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

struct zip;

namespace zyl::update {

// The file is not a readable ZIP archive, or one of its members is damaged.
class ZipFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ZipMember {
  std::uint64_t index = 0;
  std::string name;  // as stored, folders separated by '/'
  bool is_folder = false;
  std::uint64_t size = 0;  // declared uncompressed size
};

// Read-only view of a ZIP archive on disk. Members are read into memory only;
// nothing is ever written out, so member names cannot reach the file system.
class ZipReader {
 public:
  // Throws std::filesystem::filesystem_error when the file cannot be read at
  // all and ZipFormatError when it is not a ZIP archive. Archives whose local
  // headers leave sizes to data descriptors (libarchive, streaming writers)
  // are accepted: read() checks every member's size and CRC instead.
  explicit ZipReader(const std::filesystem::path& path);
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  const std::vector<ZipMember>& members() const { return members_; }

  // The member's bytes, checked against its CRC and declared size; never
  // reads more than the declared size plus one byte.
  std::string read(const ZipMember& member) const;

 private:
  struct Discard {
    void operator()(::zip* archive) const;
  };
  std::unique_ptr<::zip, Discard> archive_;
  std::vector<ZipMember> members_;
};

}  // namespace zyl::update
