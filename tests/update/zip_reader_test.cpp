/*
 * Checks that ZipReader closes its archive when its constructor fails after the file has been
 * opened. The program defines its own zip_stat_index in front of the library's, and a flag makes
 * it fail on demand while the test compares open descriptor counts.
 */
#include "update/zip_reader.hpp"

#include <dlfcn.h>
#include <unistd.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

namespace {

// Lets a test make the archive directory unreadable after the archive was
// opened; otherwise every call goes to the library.
std::atomic<bool> fail_member_stat{false};

}  // namespace

extern "C" int zip_stat_index(zip_t* archive, zip_uint64_t index, zip_flags_t flags, zip_stat_t* stat) {
  using StatIndex = int (*)(zip_t*, zip_uint64_t, zip_flags_t, zip_stat_t*);
  // RTLD_NEXT looks past this definition to the library's own; calling the function by name here
  // would recurse.
  static const auto library = reinterpret_cast<StatIndex>(dlsym(RTLD_NEXT, "zip_stat_index"));
  if (fail_member_stat) return -1;
  return library(archive, index, flags, stat);
}

namespace zyl::update {
namespace {

namespace fs = std::filesystem;

std::size_t open_descriptors() {
  // The iteration holds a descriptor of its own, but it does so in both counts, so the comparison
  // still holds.
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

fs::path small_zip() {
  const fs::path file = fs::temp_directory_path() / ("zyl_zip_reader_" + std::to_string(::getpid()) + ".zip");
  int error = 0;
  zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  // libzip does not copy the buffer and reads it only in zip_close, so the text must live until
  // then.
  static const std::string text = "member";
  zip_file_add(archive, "a.txt", zip_source_buffer(archive, text.data(), text.size(), 0), 0);
  zip_close(archive);
  return file;
}

TEST(ZipReader, AFailureAfterOpeningReleasesTheArchive) {
  const fs::path file = small_zip();
  // Proves the archive is readable first, so the failures below come from the flag; this reader is
  // gone before the count is taken.
  ASSERT_EQ(ZipReader(file).members().size(), 1u);
  const std::size_t before = open_descriptors();
  fail_member_stat = true;
  for (int i = 0; i < 20; ++i) EXPECT_THROW(ZipReader{file}, ZipFormatError);
  fail_member_stat = false;
  EXPECT_EQ(open_descriptors(), before) << "every failed constructor closed its archive";
  fs::remove(file);
}

}  // namespace
}  // namespace zyl::update
