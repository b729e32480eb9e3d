/*
 * Exercises parse_intel_hex, which turns the text of an Intel HEX file into a list of records plus
 * a byte total, raw size and digest, or throws with a message naming the fault. The accepting
 * tests compare those fields with values worked out from the input text. The refusing tests go
 * through failure_of, which reduces success and failure to one string that a table can compare.
 * The last tests cover the digest helpers, valid_sha256 and sha256_hex.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "update/digest.hpp"
#include "update/intel_hex.hpp"
#include "update/update_test_support.hpp"

namespace zyl::update {
namespace {

using testing::hex_record;
using testing::real_firmware_hex;

// The bytes 04 00 00 00 01 02 03 04 add up to 0E, so the checksum F2 brings the sum to 100 hex,
// zero in its low byte.
const std::string DATA = ":0400000001020304F2";  // 4 data bytes at address 0
const std::string END = ":00000001FF";

// Another exception type is not caught here and fails the calling test, so a message match also
// proves the type.
std::string failure_of(const std::string& file, std::size_t maximum = MAX_FIRMWARE_BYTES) {
  try {
    parse_intel_hex(file, maximum);
  } catch (const FirmwareImageError& error) {
    return error.what();
  }
  return "<accepted>";
}

TEST(IntelHex, AcceptsTheImageObjcopyMakesOfARealProgram) {
  const std::string file = real_firmware_hex();
  const IntelHexImage image = parse_intel_hex(file);

  // objcopy writes CR LF; every line comes back without its line end.
  std::size_t newlines = 0;
  // This equals the record count because the last line ends in a newline too.
  for (char c : file) newlines += c == '\n';
  ASSERT_EQ(image.lines.size(), newlines);
  std::size_t total = 0;
  std::string types;
  for (const auto& line : image.lines) {
    ASSERT_EQ(line.front(), ':');
    ASSERT_EQ(line.find_first_of("\r\n"), std::string::npos);
    // In ":04000000..." characters 1-2 are the byte count, 3-6 the address and 7-8 the record
    // type.
    total += std::stoul(line.substr(1, 2), nullptr, 16);
    // The blank keeps a two-digit search from matching across two neighbouring types.
    types += line.substr(7, 2) + " ";
  }
  // Extended-address and start-address records count in the byte total.
  EXPECT_THAT(types, ::testing::HasSubstr("04"));
  EXPECT_THAT(types, ::testing::HasSubstr("05"));
  EXPECT_EQ(image.lines.back(), END);
  EXPECT_EQ(image.byte_count, total);
  EXPECT_GT(image.byte_count, 2048u);
  // Size and digest cover the text as given, line ends included, not the stripped records.
  EXPECT_EQ(image.raw_size, file.size());
  EXPECT_EQ(image.sha256, sha256_hex(file));
}

TEST(IntelHex, KeepsRecordsAsTheBootloaderWillReceiveThem) {
  const IntelHexImage image = parse_intel_hex(DATA + "\r\n" + END + "\r\n");
  EXPECT_EQ(image.lines, (std::vector<std::string>{DATA, END}));
  EXPECT_EQ(image.byte_count, 4u);

  // Surrounding blanks go, lower-case digits and blanks between pairs stay.
  const std::string spaced = ":04 0000 00 01020304 f2";
  // The last record has no line end here and is still accepted.
  const IntelHexImage kept = parse_intel_hex("  " + spaced + "\t\n" + END);
  EXPECT_EQ(kept.lines.front(), spaced);
}

TEST(IntelHex, SplitsAtEveryLineBreakKind) {
  for (const std::string separator : {"\n", "\r", "\r\n", "\v", "\f", "\x1c", "\x1d", "\x1e"}) {
    SCOPED_TRACE(::testing::PrintToString(separator));
    const IntelHexImage image = parse_intel_hex(DATA + separator + END + separator);
    EXPECT_EQ(image.lines.size(), 2u);
  }
  // The unit separator is white space, not a line break.
  EXPECT_EQ(parse_intel_hex(DATA + "\x1f\n" + END).lines.size(), 2u);
}

TEST(IntelHex, SizeLimitIsInclusiveAndShownInWholeMebibytes) {
  // A valid file of exactly 8 MiB: data records, then an EOF record padded
  // with trailing blanks (stripped) up to the limit.
  const std::string record = hex_record(0, 0, std::vector<unsigned>(32, 0xA5)) + "\r\n";
  std::string file;
  while (file.size() + record.size() + END.size() + 2 < MAX_FIRMWARE_BYTES) file += record;
  file += END;
  // The loop stops while the EOF record and CR LF still fit, so this subtraction cannot wrap below
  // zero.
  file += std::string(MAX_FIRMWARE_BYTES - file.size() - 2, ' ') + "\r\n";
  ASSERT_EQ(file.size(), MAX_FIRMWARE_BYTES);
  EXPECT_EQ(parse_intel_hex(file).raw_size, MAX_FIRMWARE_BYTES);

  EXPECT_EQ(failure_of(file + " "), "Firmware file exceeds the 8 MiB limit");
  EXPECT_EQ(failure_of(DATA + "\n" + END, 3 * 1048576 + 1000), "<accepted>");
  // The text is one byte over the limit and entirely blank, so the size must be tested before the
  // contents. The limit of 3 MiB and 1000 bytes is shown rounded down.
  EXPECT_EQ(failure_of(std::string(3 * 1048576 + 1001, ' '), 3 * 1048576 + 1000),
            "Firmware file exceeds the 3 MiB limit");
}

TEST(IntelHex, RefusesFaultyFilesWithTheFirstFaultFound) {
  struct Case {
    std::string file;
    std::string message;
  };
  // Rows for later rules satisfy the earlier ones, so the expected message can come from one rule.
  // ":00000101FE" and ":01000001AA54" have correct checksums and fail just for an address or data
  // in the EOF record. ":0 4000000010203 04F2" has an even length, but its first blank splits a
  // digit pair.
  const std::vector<Case> cases = {
      {"", "The selected firmware file is empty"},
      {DATA + "\n\xC3\xA9" + END, "Firmware must be an ASCII Intel HEX file"},
      {"\x80", "Firmware must be an ASCII Intel HEX file"},
      {"\n", "Intel HEX line 1 is blank"},
      {DATA + "\r\n\r\n" + END + "\r\n", "Intel HEX line 2 is blank"},
      {DATA + "\n" + END + "\n\n", "Intel HEX line 3 is blank"},
      {DATA + "\n" + END + "\n   \n" + DATA, "Intel HEX line 3 is blank"},
      {DATA + "\n" + END + "\n" + DATA, "Intel HEX contains records after the EOF record"},
      {DATA + "\n" + END + "\n" + END, "Intel HEX contains records after the EOF record"},
      {DATA + "\n0400000001020304F2\n" + END, "Intel HEX line 2 does not start with ':'"},
      {":00000001F", "Intel HEX line 1 has an invalid length"},
      {":0000001FF", "Intel HEX line 1 has an invalid length"},
      {":00 000001FF", "Intel HEX line 1 has an invalid length"},  // blanks count in the length
      {":0400000001020304FG\n" + END, "Intel HEX line 1 contains non-hexadecimal data"},
      {":0 4000000010203 04F2\n" + END, "Intel HEX line 1 contains non-hexadecimal data"},
      {":0500000001020304F1\n" + END, "Intel HEX line 1 byte count does not match its data"},
      {":0300000001020304F3\n" + END, "Intel HEX line 1 byte count does not match its data"},
      {DATA + "\n:0400000001020304F3\n" + END, "Intel HEX line 2 checksum is invalid"},
      {":0400000601020304EC\n" + END, "Intel HEX line 1 uses unsupported record type 06"},
      {":040000FF01020304F3\n" + END, "Intel HEX line 1 uses unsupported record type FF"},
      {DATA + "\n:00000101FE", "Intel HEX EOF record is malformed"},
      {DATA + "\n:01000001AA54", "Intel HEX EOF record is malformed"},
      {DATA + "\n", "Intel HEX file has no EOF record"},
      {END + "\r\n", "Intel HEX file contains no firmware data records"},
      {":020000040800F2\n" + END, "Intel HEX file contains no firmware data records"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of(c.file), c.message) << ::testing::PrintToString(c.file);
  }
}

TEST(IntelHex, ErrorsBelongToTheFirmwareFamily) {
  // Both calls throw types that a single handler for the base class can catch.
  EXPECT_THROW(parse_intel_hex(""), FirmwareError);
  EXPECT_THROW(valid_sha256(""), FirmwareError);
}

TEST(IntelHex, DeclaredDigestsAreNormalisedOrRefused) {
  const std::string lower(64, 'a');
  EXPECT_EQ(valid_sha256(std::string(64, 'A') + " "), lower);
  EXPECT_EQ(valid_sha256("\t0123456789ABCDEFabcdef0123456789abcdef0123456789abcdef0123456789\n"),
            "0123456789abcdefabcdef0123456789abcdef0123456789abcdef0123456789");
  // The last value has 64 hex digits, but the blank in the middle is not trimmed as outer ones
  // are.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(),
                                std::string(63, 'a') + "g", std::string(32, 'a') + " " + std::string(32, 'a')}) {
    try {
      valid_sha256(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const FirmwareTransferError& error) {
      EXPECT_STREQ(error.what(), "Firmware SHA-256 value is invalid");
    }
  }
}

// The other digest comparison calls sha256_hex on both sides, so this fixed value is what pins the
// algorithm and the lower-case output.
TEST(Digest, Sha256MatchesTheStandardTestVector) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace zyl::update
