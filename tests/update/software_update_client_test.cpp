/*
 * Checks how a software update package is picked and how its header is validated. The first tests
 * build package bytes in memory and pass them to inspect_update_header, comparing the returned
 * metadata or the error message. The UpdateSelection tests write files, folders and ZIP archives
 * into a temporary directory of their own and pass the path to load_selected_update, which finds
 * the one package, reads it and applies the same header checks. Each group has a helper that turns
 * a refusal into its message and success into "<accepted>", so tables can compare strings.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "update/update_test_support.hpp"
#include "update/zyl_software_update_client.hpp"

namespace zyl::update {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

const std::string NONCE_12 = "AAECAwQFBgcICQoL";  // bytes 0..11
// This is not the hash of the payloads built below. Header inspection accepts it, and 64 F's as
// well, because it checks the form and does not hash the payload.
const std::string HASH = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// The size is a parameter so that the metadata can agree with the payload actually attached. The
// "notes" key is unknown to the checks and must come back unchanged.
Json good_metadata(std::size_t payload_size) {
  return Json{{"format", 1},
              {"product", "ZYL-9220T"},
              {"release", "2026.12.1"},
              {"payload_size", payload_size},
              {"nonce", NONCE_12},
              {"payload_sha256", HASH},
              {"notes", "passes through unread"}};
}

// Most significant byte first: 16385 is 4001 hex and becomes 00 00 40 01.
std::string be32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

// The layout is an 8-byte magic, a 4-byte metadata length, the metadata, the payload and a 32-byte
// tail, so the length sits at offset 8 and the metadata at offset 12. The payload size is passed
// apart from the metadata, which lets a test make the two disagree.
std::string package_from(const std::string& metadata_bytes, std::size_t payload_size) {
  return std::string(PACKAGE_MAGIC) + be32(static_cast<std::uint32_t>(metadata_bytes.size())) + metadata_bytes +
         std::string(payload_size, 'P') + std::string(32, 'T');
}

// A package whose metadata is the good one changed by edit.
std::string package(const std::function<void(Json&)>& edit = {}, std::size_t payload_size = 100) {
  Json metadata = good_metadata(payload_size);
  // Calling an empty std::function would throw. The edit runs before dump(), so the length field
  // always fits the edited metadata, while the payload keeps the size passed in.
  if (edit) edit(metadata);
  return package_from(metadata.dump(), payload_size);
}

// Just this exception type is caught; another one escapes and fails the test.
std::string failure_of(const std::string& bytes) {
  try {
    inspect_update_header(bytes);
  } catch (const SoftwarePackageSelectionError& error) {
    return error.what();
  }
  return "<accepted>";
}

TEST(UpdateHeader, ReturnsTheMetadataOfAGoodPackage) {
  const Json metadata = inspect_update_header(package());
  EXPECT_EQ(metadata, good_metadata(100));
  // Key order is kept.
  EXPECT_EQ(metadata.begin().key(), "format");
}

TEST(UpdateHeader, PayloadMustHoldAtLeastOneByte) {
  const std::string ten = R"({"a":1234})";
  ASSERT_EQ(ten.size(), 10u);
  const std::string no_payload = package_from(ten, 0);
  // 12 bytes of magic and length, 10 of metadata and 32 of tail leave nothing for a payload.
  ASSERT_EQ(no_payload.size(), 12u + 10u + 32u);
  EXPECT_EQ(failure_of(no_payload), "Software update package has no payload");
  // One more byte gets past the payload test to the metadata checks.
  EXPECT_EQ(failure_of(package_from(ten, 1)), "Software update package format is unsupported");
  // With proper metadata a single payload byte is enough.
  EXPECT_EQ(failure_of(package({}, 1)), "<accepted>");
}

TEST(UpdateHeader, RefusesDamagedOrForeignPackages) {
  const std::string good = package();
  std::string wrong_length = good;
  // Overwrites the length field in place; the rest of the package stays good.
  wrong_length.replace(8, 4, be32(0));
  std::string huge_length = good;
  // The file is far too short to hold 16385 bytes of metadata, yet the size message is expected,
  // so the length's range is tested before the room left for a payload.
  huge_length.replace(8, 4, be32(16385));
  struct Case {
    std::string name, bytes, message;
  };
  // The rows also fix the order of the checks. The oversized file is all Z's but fails on size,
  // and "ZYLUPD" is too short for a header but fails on the magic. The pair C3 28 is broken UTF-8
  // because 28 cannot continue a sequence, and ED A0 80 encodes a surrogate, which UTF-8 forbids.
  const std::vector<Case> cases = {
      {"empty", "", "Software update package size is outside the allowed range"},
      {"too big", std::string(MAX_PACKAGE_BYTES + 1, 'Z'), "Software update package size is outside the allowed range"},
      {"other magic", "ZYLUPD2" + good.substr(7), "This is not an ZYL software update package"},
      {"magic without zero", "ZYLUPD1" + std::string(60, ' '), "This is not an ZYL software update package"},
      {"short magic", "ZYLUPD", "This is not an ZYL software update package"},
      {"truncated", good.substr(0, 45), "Software update package is truncated"},
      {"metadata length 0", wrong_length, "Software update metadata size is invalid"},
      {"metadata length 16385", huge_length, "Software update metadata size is invalid"},
      {"metadata longer than file", package_from(std::string(200, ' '), 1).substr(0, 100),
       "Software update package has no payload"},
      {"not UTF-8", package_from("{\"release\":\"\xC3\x28\"}", 5), "Software update metadata is invalid"},
      {"encoded surrogate", package_from("{\"r\":\"\xED\xA0\x80\"}", 5), "Software update metadata is invalid"},
      {"not JSON", package_from("format=1", 5), "Software update metadata is invalid"},
      {"byte-order mark", package_from("\xEF\xBB\xBF{}", 5), "Software update metadata is invalid"},
      {"array", package_from("[1,2]", 5), "Software update metadata must be an object"},
      {"text", package_from("\"x\"", 5), "Software update metadata must be an object"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(c.bytes), c.message) << c.name;
}

TEST(UpdateHeader, ChecksEachMetadataField) {
  // Numbers are cut to whole ones, so 1.9 passes as 1. Text must be a whole integer apart from
  // outer blanks, so " 1 " passes and "1.0" does not.
  const std::string unsupported = "Software update package format is unsupported";
  // The product must match exactly: case counts and a trailing blank is not trimmed.
  const std::string product = "Software update targets a different product";
  // Outer blanks are trimmed first, then 1 to 80 characters are allowed. The limit counts
  // characters, not bytes: 40 + 3 + 37 makes 80 characters, although the three accented ones take
  // two bytes each.
  const std::string release = "Software update release identifier is invalid";
  // The value is compared with the 100 payload bytes really present, after the same conversion as
  // for the format: "100" and 100.5 both give 100.
  const std::string size = "Software update payload size does not match";
  const std::string nonce = "Software update nonce is invalid";
  // Text that decodes but does not give 12 bytes gets this message; text that is not strict Base64
  // gets the one above. A missing nonce is treated like an empty one, which decodes to zero bytes.
  const std::string nonce_length = "Software update nonce has an invalid length";
  // Needs exactly 64 hex digits in either case. Unlike the digests that valid_sha256 takes, outer
  // blanks are not trimmed.
  const std::string hash = "Software update payload hash is invalid";
  const std::string ok = "<accepted>";
  struct Case {
    const char* key;
    Json value;  // a discarded value removes the key
    std::string message;
  };
  // JSON text cannot produce a discarded value, so it can mark a missing key while null stays
  // available as a value to test.
  const Json absent = Json::value_t::discarded;
  const std::vector<Case> cases = {
      {"format", 2, unsupported},
      {"format", "1", ok},
      {"format", " 1 ", ok},
      {"format", 1.9, ok},
      {"format", "one", unsupported},
      {"format", "1.0", unsupported},
      {"format", absent, unsupported},
      {"format", nullptr, unsupported},
      {"format", Json::array({1}), unsupported},
      {"product", "zyl-9220t", product},
      {"product", "ZYL-9220T ", product},
      {"product", absent, product},
      {"release", std::string(81, 'r'), release},
      {"release", "  " + std::string(80, 'r') + "\t", ok},
      {"release", "   ", release},
      {"release", absent, release},
      {"release", std::string(40, 'x') + "\xC3\xA9\xC3\xA9\xC3\xA9" + std::string(37, 'x'), ok},  // 80 characters
      {"release", "\xE3\x80\x80" + std::string(80, 'r') + "\xC2\xA0", ok},  // Unicode blanks stripped
      {"payload_size", 99, size},
      {"payload_size", "100", ok},
      {"payload_size", 100.5, ok},
      {"payload_size", absent, size},
      {"payload_size", "a hundred", size},
      {"nonce", "AAECAwQFBgcICQoLDA0ODw==", nonce_length},  // 16 bytes
      {"nonce", "AAECAwQFBgcICQo!", nonce},
      {"nonce", "AAECAwQF BgcICQoL", nonce},
      {"nonce", "AAECAwQFBgcICQo", nonce},  // missing fill
      {"nonce", "AAECAwQFBgcICQ===", nonce},
      {"nonce", "AAECAwQFBgcICQ==", nonce_length},  // 11 bytes
      {"nonce", absent, nonce_length},
      {"nonce", "", nonce_length},
      {"payload_sha256", std::string(64, 'F'), ok},
      {"payload_sha256", HASH.substr(1), hash},
      {"payload_sha256", HASH.substr(1) + "g", hash},
      {"payload_sha256", " " + HASH, hash},
      {"payload_sha256", absent, hash},
  };
  for (const auto& c : cases) {
    // One key changes and the others stay good, so the message can be put down to that key.
    const std::string bytes = package([&](Json& metadata) {
      if (c.value.is_discarded()) {
        metadata.erase(c.key);
      } else {
        metadata[c.key] = c.value;
      }
    });
    EXPECT_EQ(failure_of(bytes), c.message) << c.key << " = " << (c.value.is_discarded() ? "absent" : c.value.dump());
  }
}

TEST(UpdateHeader, StrictBase64) {
  // Empty text is valid and gives an empty string, which differs from the nullopt returned for bad
  // input.
  EXPECT_EQ(decode_base64_strict(""), "");
  EXPECT_EQ(decode_base64_strict("TWFu"), "Man");
  EXPECT_EQ(decode_base64_strict("TWE="), "Ma");
  EXPECT_EQ(decode_base64_strict("TQ=="), "M");
  // The characters + and / stand for 62 and 63 in the standard alphabet. The URL variant's "-" is
  // refused below.
  EXPECT_EQ(decode_base64_strict("+/+/"), "\xfb\xff\xbf");
  // Covers missing fill, too much fill, fill in the wrong place, and line ends or blanks that a
  // lenient decoder would skip.
  for (const char* bad : {"TQ", "T===", "====", "TW=u", "TWFu\n", "TWF-", "TWFu TWFu", "=TWF"}) {
    EXPECT_EQ(decode_base64_strict(bad), std::nullopt) << bad;
  }
}

// Selection from files, folders and ZIP archives written at test time.
class UpdateSelection : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart. The directory is removed before use
    // because a run that was cut short may have left one under the same name.
    root_ = fs::temp_directory_path() /
            ("zyl_update_selection_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path path(const std::string& relative) const { return root_ / relative; }

  // Writes a ZIP with libzip; names ending in '/' become folders. Members
  // are stored uncompressed when asked, so their bytes can be found.
  fs::path zip_with(const std::string& name, const std::vector<std::pair<std::string, std::string>>& members,
                    bool store = false) {
    const fs::path file = path(name);
    int error = 0;
    zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    // EXPECT is used because ASSERT cannot appear in a function that returns a value.
    EXPECT_NE(archive, nullptr);
    for (const auto& [member, bytes] : members) {
      // Reads the last character, so member names must not be empty.
      if (member.back() == '/') {
        EXPECT_GE(zip_dir_add(archive, member.c_str(), ZIP_FL_ENC_UTF_8), 0);
        continue;
      }
      // With 0 as the last argument libzip neither copies nor frees the bytes. It reads them in
      // zip_close, so members has to stay alive until then.
      zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
      const zip_int64_t index = zip_file_add(archive, member.c_str(), source, ZIP_FL_ENC_UTF_8);
      EXPECT_GE(index, 0);
      if (store) zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    // The archive is written to disk here and the handle is freed; before this call there is no
    // finished file to read.
    EXPECT_EQ(zip_close(archive), 0);
    return file;
  }

  // Filesystem errors are not caught, so tests for missing paths use EXPECT_THROW instead.
  std::string selection_failure(const fs::path& selected) {
    try {
      load_selected_update(selected);
    } catch (const SoftwarePackageSelectionError& error) {
      return error.what();
    }
    return "<accepted>";
  }

  fs::path root_;
};

TEST_F(UpdateSelection, PackageFileSelectedDirectly) {
  const std::string bytes = package();
  // The suffix is matched without regard to case, and the name is reported as it was written.
  write_file(path("release.ZYLUPDATE"), bytes);
  const SelectedUpdate selected = load_selected_update(path("release.ZYLUPDATE"));
  EXPECT_EQ(selected.package, bytes);
  EXPECT_EQ(selected.package_name, "release.ZYLUPDATE");
  EXPECT_EQ(selected.metadata["release"], "2026.12.1");

  // The bytes are a good package, so it is the name alone that gets this file refused.
  write_file(path("release.bin"), bytes);
  EXPECT_EQ(selection_failure(path("release.bin")), "Select an ZYL software-update ZIP or .zylupdate file");
  write_file(path("broken.zylupdate"), bytes.substr(0, 40));
  EXPECT_EQ(selection_failure(path("broken.zylupdate")), "Software update package is truncated");
  EXPECT_THROW(load_selected_update(path("missing.zylupdate")), fs::filesystem_error);
}

TEST_F(UpdateSelection, OversizedPackageFileIsRefusedBySize) {
  const fs::path big = path("big.zylupdate");
  write_file(big, package());
  // Growing the file leaves its good header in place, so the size is what must refuse it.
  fs::resize_file(big, MAX_PACKAGE_BYTES + 1);
  EXPECT_EQ(selection_failure(big), "Software update package size is outside the allowed range");
}

TEST_F(UpdateSelection, FolderMustHoldExactlyOnePackageAtAnyDepth) {
  const std::string bytes = package();
  write_file(path("download/docs/readme.txt"), "read me");
  // No package is refused with the same message as two.
  EXPECT_EQ(selection_failure(path("download")), "The selected folder must contain exactly one .zylupdate file");

  write_file(path("download/a/b/zyl-2026.12.1.zylupdate"), bytes);
  const SelectedUpdate selected = load_selected_update(path("download"));
  EXPECT_EQ(selected.package_name, "zyl-2026.12.1.zylupdate");
  EXPECT_EQ(selected.package, bytes);

  // The second file has the same name in another folder: files are counted, not distinct names.
  write_file(path("download/c/zyl-2026.12.1.zylupdate"), bytes);
  EXPECT_EQ(selection_failure(path("download")), "The selected folder must contain exactly one .zylupdate file");
}

TEST_F(UpdateSelection, ZipWithOnePackage) {
  const std::string bytes = package();
  // The upper-case suffix must still be recognised as a ZIP.
  const fs::path archive = zip_with("download.ZIP", {{"README.txt", "notes"}, {"zyl.zylupdate", bytes}});
  const SelectedUpdate selected = load_selected_update(archive);
  EXPECT_EQ(selected.package, bytes);
  EXPECT_EQ(selected.package_name, "zyl.zylupdate");
}

TEST_F(UpdateSelection, ZipMadeByZipToolWithThePackageInASubFolder) {
  const std::string bytes = package();
  write_file(path("tree/release/2026/zyl-2026.12.1.ZylUpdate"), bytes);
  write_file(path("tree/release/LICENSE"), "license text");
  // Changing into the tree first makes the member names start at "release/". The quotes keep a
  // path with blanks in one piece.
  const std::string command =
      "cd '" + path("tree").string() + "' && zip -q -r '" + path("site.zip").string() + "' release";
  // A missing zip tool also gives a non-zero status, so the test stops here rather than at a
  // confusing load error.
  ASSERT_EQ(std::system(command.c_str()), 0);
  const SelectedUpdate selected = load_selected_update(path("site.zip"));
  EXPECT_EQ(selected.package_name, "zyl-2026.12.1.ZylUpdate");
  EXPECT_EQ(selected.package, bytes);
}

// libarchive's writer (bsdtar, and the tar of current desktop systems) puts
// sizes and CRCs in data descriptors after each member; such archives are
// valid and must be read like any other.
TEST_F(UpdateSelection, ZipWrittenByBsdtar) {
  const std::string bytes = package();
  write_file(path("tree/release/2026/zyl-2026.12.1.zylupdate"), bytes);
  write_file(path("tree/release/README"), std::string(5000, 'r'));
  const std::string tree = path("tree").string();
  // Each name is also the base name of the archive its command writes, and the loop builds the
  // path from it, so the two must be kept in step.
  const struct {
    const char* name;
    std::string command;
  } writers[] = {
      {"deflated", "bsdtar -a -cf '" + path("deflated.zip").string() + "' release"},
      {"stored", "bsdtar --format zip --options zip:compression=store -cf '" + path("stored.zip").string() + "' release"},
      {"streamed", "bsdtar --format zip -cf - release > '" + path("streamed.zip").string() + "'"},
      {"zip64", "bsdtar --format zip --options zip:zip64 -cf '" + path("zip64.zip").string() + "' release"},
  };
  for (const auto& writer : writers) {
    SCOPED_TRACE(writer.name);
    ASSERT_EQ(std::system(("cd '" + tree + "' && " + writer.command).c_str()), 0);
    const SelectedUpdate selected = load_selected_update(path(std::string(writer.name) + ".zip"));
    EXPECT_EQ(selected.package_name, "zyl-2026.12.1.zylupdate");
    EXPECT_EQ(selected.package, bytes);
  }

  // The member's own CRC still guards its bytes.
  std::string raw = read_file(path("stored.zip"));
  const auto at = raw.find(std::string(100, 'P'));
  ASSERT_NE(at, std::string::npos);
  // One changed payload byte alters neither sizes nor metadata, so the header checks would not
  // notice it.
  raw[at + 10] = 'Q';
  write_file(path("stored.zip"), raw);
  EXPECT_EQ(selection_failure(path("stored.zip")), "The selected ZIP file is invalid");
}

TEST_F(UpdateSelection, PackageBytesKeepNoSpareBuffer) {
  const std::string bytes = package();
  write_file(path("release.zylupdate"), bytes);
  write_file(path("folder/release.zylupdate"), bytes);
  for (const char* selected : {"release.zylupdate", "folder"}) {
    const SelectedUpdate update = load_selected_update(path(selected));
    EXPECT_EQ(update.package, bytes) << selected;
    // The package is a few hundred bytes long. A buffer reserved for the largest allowed package
    // would keep far more capacity than this bound.
    EXPECT_LT(update.package.capacity(), 64u * 1024) << selected << ": buffer sized from the file, not the limit";
  }
}

TEST_F(UpdateSelection, ZipRefusals) {
  const std::string bytes = package();
  const std::string not_one = "The selected ZIP must contain exactly one .zylupdate file";
  const std::string exposed = "The selected download exposes source files and is not a protected release";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> members;
    std::string message;
  };
  // Source files are recognised by a .cpp or .hpp ending in either case, and one of them refuses
  // the archive even beside a good package. Folder entries are ignored for both rules, so
  // "tools.cpp/" and "old.zylupdate/" count as neither source nor package. In the last row the
  // choice succeeds and the header check then gives its own message.
  const std::vector<Case> cases = {
      {"none", {{"README.txt", "notes"}, {"pkg/", ""}}, not_one},
      {"two", {{"a/zyl.zylupdate", bytes}, {"b/zyl.zylupdate", bytes}}, not_one},
      {"source file", {{"zyl.zylupdate", bytes}, {"server/main.cpp", "int main() {}"}}, exposed},
      {"header in upper case", {{"include/ZYL/LINK.HPP", "#pragma once"}, {"zyl.zylupdate", bytes}}, exposed},
      {"mixed case suffix", {{"zyl.zylupdate", bytes}, {"src/server.Cpp", "x"}}, exposed},
      {"folder named like source", {{"tools.cpp/", ""}, {"zyl.zylupdate", bytes}}, "<accepted>"},
      {"source-like names", {{"notes.cpp.txt", "x"}, {"api.hpp~", "x"}, {"zyl.zylupdate", bytes}}, "<accepted>"},
      {"other languages' sources", {{"tools/flash.py", "x"}, {"zyl.c", "x"}, {"zyl.zylupdate", bytes}}, "<accepted>"},
      {"folder named like a package", {{"old.zylupdate/", ""}, {"zyl.zylupdate", bytes}}, "<accepted>"},
      {"package not a package", {{"zyl.zylupdate", "plain text"}}, "This is not an ZYL software update package"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(selection_failure(zip_with(c.name + ".zip", c.members)), c.message) << c.name;
  }
}

TEST_F(UpdateSelection, MemberNameKeepsNoFolderOfEitherKind) {
  // On POSIX systems a backslash is an ordinary file name character, so std::filesystem alone
  // would keep this whole text as the name. Backslashes must therefore be cut at as well as
  // slashes.
  const fs::path archive = zip_with("odd.zip", {{"..\\..\\evil\\zyl.zylupdate", package()}});
  EXPECT_EQ(load_selected_update(archive).package_name, "zyl.zylupdate");
}

TEST_F(UpdateSelection, OversizedMemberIsRefusedBeforeExtraction) {
  // Zero bytes compress extremely well, so the archive stays under 1 MiB while the member is one
  // byte over the limit. The refusal has to rest on the member's size, not on the size of the
  // archive.
  const std::string huge(MAX_PACKAGE_BYTES + 1, '\0');
  const fs::path archive = zip_with("huge.zip", {{"zyl.zylupdate", huge}});
  EXPECT_LT(fs::file_size(archive), 1u << 20);
  EXPECT_EQ(selection_failure(archive), "Software update package exceeds the size limit");
  // With its data damaged too, the size still decides: nothing was extracted.
  std::string raw = read_file(archive);
  // The middle of the file lies in the compressed data, while the directory at the end, which
  // states the size, stays whole. Extracting first would give the message for an invalid ZIP
  // instead.
  raw[raw.size() / 2] ^= 0x5A;
  write_file(archive, raw);
  EXPECT_EQ(selection_failure(archive), "Software update package exceeds the size limit");
}

TEST_F(UpdateSelection, DamagedArchivesAreInvalid) {
  const std::string invalid = "The selected ZIP file is invalid";
  const std::string bytes = package();

  // A flipped byte in the stored member fails its CRC on extraction.
  const fs::path damaged = zip_with("damaged.zip", {{"zyl.zylupdate", bytes}}, true);
  std::string raw = read_file(damaged);
  const auto at = raw.find(std::string(100, 'P'));
  ASSERT_NE(at, std::string::npos);
  // The byte lies inside the payload, so the package header still reads as good and the CRC is
  // what must catch the change.
  raw[at + 50] = 'Q';
  write_file(damaged, raw);
  EXPECT_EQ(selection_failure(damaged), invalid);

  write_file(path("text.zip"), "this is not an archive");
  EXPECT_EQ(selection_failure(path("text.zip")), invalid);

  const std::string whole = read_file(zip_with("whole.zip", {{"zyl.zylupdate", bytes}}));
  // A ZIP ends with a record of at least 22 bytes that leads to its directory. Cutting 30 bytes
  // removes it, so the members can no longer be found.
  write_file(path("cut.zip"), whole.substr(0, whole.size() - 30));
  EXPECT_EQ(selection_failure(path("cut.zip")), invalid);

  // An empty file counts as a broken archive, not as one without a package.
  write_file(path("empty.zip"), "");
  EXPECT_EQ(selection_failure(path("empty.zip")), invalid);

  // A missing file is a filesystem error, kept apart from the message for damaged archives.
  EXPECT_THROW(load_selected_update(path("missing.zip")), fs::filesystem_error);
}

}  // namespace
}  // namespace zyl::update
