// The client side of both uploads against recorded unit operations: chunk
// offsets and progress, the cancel rules, the uncertain commit, and the
// operator's texts.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "update/digest.hpp"
#include "update/firmware_upload_store.hpp"
#include "update/update_upload.hpp"
#include "update/zyl_software_update_client.hpp"

namespace zyl::update {
namespace {

// A unit that records every call and can be told to misbehave.
struct RecordingUnit {
  // Order matters here: tests look at the front for how an upload opened and at the back for how
  // it ended. Chunks are not listed, so a cancel or commit directly follows the begin.
  std::vector<std::string> calls;
  std::vector<std::int64_t> offsets;
  // Decoded chunk bytes joined in arrival order, compared with the payload to show that nothing
  // was lost or repeated.
  std::string received;
  std::int64_t shortfall_at_chunk = -1;  // this chunk is acknowledged one byte short
  bool fail_commit = false;

  // The lambdas capture this, so the unit must outlive the operations it hands out.
  SoftwareUploadOperations software() {
    SoftwareUploadOperations ops;
    ops.prepare = [this] {
      calls.push_back("prepare");
      return std::string("token");
    };
    ops.begin = [this](const std::string& token, const std::string& name, std::int64_t size, const std::string& sha) {
      calls.push_back("begin " + token + " " + name + " " + std::to_string(size) + " " + sha);
      // This fixed id comes back in the cancel call, which is then recorded as "cancel upload".
      return std::string("upload");
    };
    ops.chunk = [this](const std::string&, std::int64_t offset, const std::string& data) { return chunk(offset, data); };
    ops.commit = [this](const std::string&) { return commit(); };
    ops.cancel = [this](const std::string& id) { calls.push_back("cancel " + id); };
    return ops;
  }
  FirmwareUploadOperations firmware() {
    FirmwareUploadOperations ops;
    // The two unnamed strings next to the sizes are not recorded, so the firmware tests check the
    // digests on the prepared firmware instead.
    ops.begin = [this](const std::string& picker, const std::string& name, std::int64_t raw_size, const std::string&,
                       std::int64_t transfer_size, const std::string&, const std::string& encoding) {
      calls.push_back("begin " + picker + " " + name + " " + std::to_string(raw_size) + " " +
                      std::to_string(transfer_size) + " " + encoding);
      return std::string("upload");
    };
    ops.chunk = [this](const std::string&, std::int64_t offset, const std::string& data) { return chunk(offset, data); };
    ops.commit = [this](const std::string&) { return commit(); };
    // The two cancels are recorded under different words, so a test can tell an upload that was
    // dropped from a picker request that never became one.
    ops.cancel_upload = [this](const std::string& id) { calls.push_back("cancel upload " + id); };
    ops.cancel_picker = [this](const std::string& id) { calls.push_back("cancel picker " + id); };
    return ops;
  }

  // Shared by both upload kinds. The acknowledgement is the running total of decoded bytes, not
  // the size of this chunk: after 24576 and 5424 bytes the answer is 30000.
  std::int64_t chunk(std::int64_t offset, const std::string& data) {
    offsets.push_back(offset);
    received += *decode_base64_strict(data);
    // The offset is already stored, so size - 1 is the zero-based index of this chunk. It is at
    // least 0, which is why the default of -1 matches no chunk.
    const bool short_ack = static_cast<std::int64_t>(offsets.size()) - 1 == shortfall_at_chunk;
    return static_cast<std::int64_t>(received.size()) - (short_ack ? 1 : 0);
  }
  Json commit() {
    // Recorded before the possible throw, so a commit whose answer is lost still shows up as
    // attempted.
    calls.push_back("commit");
    if (fail_commit) throw std::runtime_error("Server connection closed before reply");
    return Json{{"software_update", Json{{"phase", "scheduled"}}}};
  }
};

// With 50000 bytes the chunks start at 0, 24576 and 49152, the last one holding 848 bytes.
// Progress counts bytes already sent: 24576 of 50000 is 49.15 percent and 49152 is 98.3, reported
// as 49 and 98, then 100.
TEST(SoftwareUpload, SendsWholeChunksInOrderAndReportsTruncatedPercent) {
  RecordingUnit unit;
  const std::string package(50000, 'p');
  std::vector<int> percents;
  const Json reply = upload_software_package(unit.software(), "r.zylupdate", package, NETWORK_CHUNK_BYTES,
                                             [&](int percent, const std::string&) { percents.push_back(percent); });
  EXPECT_EQ(unit.offsets, (std::vector<std::int64_t>{0, 24576, 49152}));
  EXPECT_EQ(percents, (std::vector<int>{49, 98, 100}));
  EXPECT_EQ(unit.received, package);
  EXPECT_EQ(unit.calls.front(), "prepare");
  // The token from prepare has to reach begin, along with the size and digest of the whole
  // package.
  EXPECT_EQ(unit.calls[1], "begin token r.zylupdate 50000 " + sha256_hex(package));
  EXPECT_EQ(reply["software_update"]["phase"], "scheduled");
}

// A software upload is cancelled even when the commit was sent and its answer lost. The firmware
// upload treats that same case differently, as FailureRules checks.
TEST(SoftwareUpload, FailuresBeforeTheCommitReturnsCancelTheUpload) {
  struct Case {
    const char* name;
    std::int64_t shortfall_at_chunk;
    bool fail_commit;
    const char* error;
  };
  const Case cases[] = {
      {"short acknowledgement", 1, false, "The unit did not acknowledge the complete software update chunk"},
      {"commit without answer", -1, true, "Server connection closed before reply"},
  };
  // The 30000-byte package makes two chunks, so shortfall index 1 hits the last one, of 5424
  // bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingUnit unit;
    unit.shortfall_at_chunk = c.shortfall_at_chunk;
    unit.fail_commit = c.fail_commit;
    try {
      upload_software_package(unit.software(), "r.zylupdate", std::string(30000, 'p'), NETWORK_CHUNK_BYTES);
      // ADD_FAILURE records a failure without throwing by default, so the catch below does not
      // swallow it.
      ADD_FAILURE() << "no error";
    } catch (const std::exception& error) {
      EXPECT_STREQ(error.what(), c.error);
    }
    // This is the software cancel, "cancel " plus the id "upload".
    EXPECT_EQ(unit.calls.back(), "cancel upload");
  }
}

TEST(FirmwareUpload, CompressedFileGoesOutInUsbSizedChunksAndCommits) {
  std::string file;
  // Sixteen data bytes 00 to 0F sum to 120, and with the length byte 16 to 136, so the checksum is
  // 256 - 136 = 120, or 78 in hex.
  for (int i = 0; i < 200; ++i) file += ":10000000000102030405060708090A0B0C0D0E0F78\r\n";
  file += ":00000001FF\r\n";
  const PreparedFirmware firmware = prepare_firmware_bytes("dir/Release.HEX", file);
  // The directory part is dropped, while the upper-case extension is accepted and kept.
  EXPECT_EQ(firmware.filename, "Release.HEX");
  EXPECT_EQ(firmware.raw_sha256, sha256_hex(file));
  // The bound is exactly the original size, so the expansion must succeed with no room to spare.
  EXPECT_EQ(expand_zlib_bounded(firmware.compressed, file.size()), file);
  EXPECT_EQ(firmware.transfer_sha256, sha256_hex(firmware.compressed));

  RecordingUnit unit;
  upload_firmware(unit.firmware(), "picker", firmware, USB_CHUNK_BYTES);
  EXPECT_EQ(unit.received, firmware.compressed);
  // Chunk starts must be multiples of 1024, the USB chunk size.
  for (std::size_t i = 0; i < unit.offsets.size(); ++i) EXPECT_EQ(unit.offsets[i], static_cast<std::int64_t>(i * 1024));
  // begin carries both sizes, the raw file first and the compressed transfer second.
  EXPECT_EQ(unit.calls.front(), "begin picker Release.HEX " + std::to_string(file.size()) + " " +
                                    std::to_string(firmware.compressed.size()) + " zlib");
  EXPECT_EQ(unit.calls.back(), "commit");
}

TEST(FirmwareUpload, FailureRules) {
  // A minimal image with one four-byte data record and bare line feeds. Compressed, it fits in one
  // network chunk, so shortfall index 0 below hits the only chunk.
  std::string file = ":0400000001020304F2\n:00000001FF\n";
  const PreparedFirmware firmware = prepare_firmware_bytes("fw.hex", file);
  {
    RecordingUnit unit;  // short acknowledgement: the upload is cancelled
    unit.shortfall_at_chunk = 0;
    EXPECT_THROW(upload_firmware(unit.firmware(), "picker", firmware, NETWORK_CHUNK_BYTES), std::runtime_error);
    // The firmware prefix "cancel upload " is followed by the id, which is also "upload".
    EXPECT_EQ(unit.calls.back(), "cancel upload upload");
  }
  {
    RecordingUnit unit;  // no upload yet: the picker request is cancelled
    auto ops = unit.firmware();
    // The generic lambda takes whatever begin is given. Its return type is spelled out because a
    // body that only throws would otherwise be deduced as void.
    ops.begin = [](auto&&...) -> std::string { throw std::runtime_error("Unsupported firmware transfer encoding"); };
    EXPECT_THROW(upload_firmware(ops, "picker", firmware, NETWORK_CHUNK_BYTES), std::runtime_error);
    EXPECT_EQ(unit.calls.back(), "cancel picker picker");
  }
  {
    RecordingUnit unit;  // the commit's answer is lost: uncertain, nothing cancelled
    unit.fail_commit = true;
    // The unit may have acted on the commit before the answer was lost, so the client reports a
    // distinct error type and sends no cancel.
    EXPECT_THROW(upload_firmware(unit.firmware(), "picker", firmware, NETWORK_CHUNK_BYTES), FirmwareCommitUncertain);
    EXPECT_EQ(unit.calls.back(), "commit");
  }
  // The content is the same valid image as above, so the file name alone causes the refusal.
  EXPECT_THROW(prepare_firmware_bytes("fw.bin", file), FirmwareImageError);
}

TEST(UpdateTexts, ConfirmationsAsTheOperatorReadsThem) {
  EXPECT_EQ(group_thousands(0), "0");
  EXPECT_EQ(group_thousands(999), "999");
  EXPECT_EQ(group_thousands(1234567), "1,234,567");
  const std::string firmware = firmware_confirmation_text("ZYL-7220", "fw.hex", 23456, 1234567);
  EXPECT_NE(firmware.find("Update the connected ZYL-7220 using fw.hex?\n\n"), std::string::npos);
  EXPECT_NE(firmware.find("23,456 records (1,234,567 firmware bytes)"), std::string::npos);
  // The expected opening is exactly 54 characters long, so text after the serial number is not
  // checked here.
  EXPECT_EQ(software_confirmation_text("2026.12", "4455").substr(0, 54),
            "Install software release 2026.12 on ZYL-9220T S/N 4455");
}

}  // namespace
}  // namespace zyl::update
