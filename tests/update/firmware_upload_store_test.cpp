/*
 * Checks how a firmware upload is staged, from its declaration to the parsed image. begin takes
 * the sizes and digests of the file and of its transfer form and returns an id; append stages
 * bytes under that id at a given offset; finish compares the result with the declaration, expands
 * it if needed and parses it. The calls share the staged bytes and the owner bound to the id, so
 * several tests follow a refused call with one that must still work.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zlib.h>

#include <regex>
#include <set>
#include <string>

#include "update/digest.hpp"
#include "update/firmware_upload_store.hpp"
#include "update/update_test_support.hpp"

namespace zyl::update {
namespace {

using testing::hex_file_of_records;
using testing::real_firmware_hex;
using testing::zlib_compress;

const std::string OWNER = "client-1";
const std::string REQUEST = "picker-7";

// Turns an expected error into its text, so that one comparison checks type and message. An
// exception of an unrelated type is not caught and fails the test; a call that succeeds yields a
// marker that equals no expected message.
template <typename Error = FirmwareTransferError, typename Fn>
std::string failure_of(Fn&& fn) {
  try {
    fn();
  } catch (const Error& error) {
    return error.what();
  }
  return "<no error>";
}

// A store with one session for the given transfer.
struct Upload {
  FirmwareUploadStore store;
  std::string id;
  std::string transfer;

  // Declares size and digest of the file beside those of the bytes to be sent. The transfer values
  // are computed from transfer_bytes as given, even if a test has damaged them, so such a session
  // passes the transfer checks and fails in a later one.
  Upload(const std::string& file, const std::string& transfer_bytes, const std::string& encoding,
         std::size_t maximum = MAX_FIRMWARE_BYTES)
      : store(maximum), transfer(transfer_bytes) {
    id = store.begin(OWNER, REQUEST, "firmware.hex", file.size(), sha256_hex(file), transfer.size(),
                     sha256_hex(transfer), encoding);
  }
  // Starts at offset 0 even if bytes are staged already, so no chunk may straddle their end. With
  // 200 bytes staged, chunks of 200 begin with an exact retry and go on; chunks of 300 would be
  // refused. substr shortens the last chunk.
  void send_all(std::size_t chunk = 24576) {
    for (std::size_t offset = 0; offset < transfer.size(); offset += chunk) {
      store.append(id, OWNER, offset, transfer.substr(offset, chunk));
    }
  }
  std::string finish_failure() {
    return failure_of<FirmwareError>([&] { store.finish(id, OWNER); });
  }
};

TEST(FirmwareUploadStore, CompressedUploadOfARealImageComesOutValidated) {
  const std::string file = real_firmware_hex();
  Upload upload(file, zlib_compress(file), "zlib");
  upload.send_all(1024);
  const auto [image, filename] = upload.store.finish(upload.id, OWNER);
  EXPECT_EQ(filename, "firmware.hex");
  EXPECT_EQ(image.raw_size, file.size());
  EXPECT_EQ(image.sha256, sha256_hex(file));
  EXPECT_EQ(image.lines, parse_intel_hex(file).lines);
  // A finished session is gone.
  EXPECT_EQ(upload.store.session_count(), 0u);
  EXPECT_EQ(failure_of([&] { upload.store.finish(upload.id, OWNER); }), "Firmware upload session was not found");
}

TEST(FirmwareUploadStore, IdentityUploadIsTheFileItself) {
  const std::string file = hex_file_of_records(40);
  FirmwareUploadStore store;
  // Sizes may come as text, digests in upper case with blanks, the encoding absent.
  std::string digest = sha256_hex(file);
  for (auto& c : digest) c = static_cast<char>(std::toupper(c));
  // The blanks around the owner are dropped, since append accepts the bare OWNER below. The
  // transfer size comes as a floating-point number here.
  const std::string id = store.begin(" " + OWNER + " ", REQUEST, "FIRMWARE.HEX", std::to_string(file.size()),
                                     digest + " ", Json(static_cast<double>(file.size())), sha256_hex(file));
  EXPECT_EQ(store.append(id, OWNER, 0, file), file.size());
  EXPECT_EQ(store.finish(id, OWNER).first.lines.size(), 40u);
}

TEST(FirmwareUploadStore, ChunksArriveInSequenceAndExactRetriesChangeNothing) {
  const std::string file = hex_file_of_records(20);
  Upload upload(file, file, "identity");
  auto& store = upload.store;
  const std::string first = file.substr(0, 100);
  const std::string second = file.substr(100, 100);
  // append returns the staged total and not the length of the chunk, so repeating bytes 0 to 99
  // later still answers 200. A retry need not begin at an earlier chunk boundary, as the one from
  // 150 to 199 shows.
  EXPECT_EQ(store.append(upload.id, OWNER, 0, first), 100u);
  EXPECT_EQ(store.append(upload.id, OWNER, 100, second), 200u);
  EXPECT_EQ(store.append(upload.id, OWNER, 0, first), 200u);
  EXPECT_EQ(store.append(upload.id, OWNER, 150, file.substr(150, 50)), 200u);

  std::string altered = first;
  altered[10] ^= 1;
  EXPECT_EQ(failure_of([&] { store.append(upload.id, OWNER, 0, altered); }),
            "Retried firmware chunk does not match staged data");
  // A retry reaching past the staged bytes is no exact retry.
  EXPECT_EQ(failure_of([&] { store.append(upload.id, OWNER, 150, file.substr(150, 100)); }),
            "Retried firmware chunk does not match staged data");
  // Accepting offset 300 would leave bytes 200 to 299 unfilled; the message names the offset to
  // continue from.
  EXPECT_EQ(failure_of([&] { store.append(upload.id, OWNER, 300, file.substr(300, 10)); }),
            "Firmware chunk offset 300 does not match expected offset 200");
  EXPECT_EQ(failure_of([&] { store.append(upload.id, OWNER, 200, ""); }), "Firmware chunk is empty");
  for (const Json& offset : {Json("ten"), Json(nullptr), Json::array(), Json(-1)}) {
    EXPECT_EQ(failure_of([&] { store.append(upload.id, OWNER, offset, "x"); }), "Firmware chunk offset is invalid")
        << offset.dump();
  }
  // None of the refusals touched the staged bytes.
  upload.send_all(200);
  EXPECT_EQ(store.finish(upload.id, OWNER).first.raw_size, file.size());
}

TEST(FirmwareUploadStore, ChunkPastTheDeclaredSizeIsRefusedWhole) {
  const std::string file = hex_file_of_records(3);
  Upload upload(file, file, "identity");
  EXPECT_EQ(upload.store.append(upload.id, OWNER, 0, file.substr(0, 10)), 10u);
  // The "X" is one byte too many. Nothing of the chunk is kept, so offset 10 is still the expected
  // one in the next call.
  EXPECT_EQ(failure_of([&] { upload.store.append(upload.id, OWNER, 10, file.substr(10) + "X"); }),
            "Firmware upload exceeds its declared size");
  EXPECT_EQ(upload.store.append(upload.id, OWNER, 10, file.substr(10)), file.size());
}

TEST(FirmwareUploadStore, BeginRefusesBadMetadata) {
  const std::string sha(64, 'a');
  struct Case {
    std::string owner, request, filename;
    Json raw_size, raw_sha, transfer_size, transfer_sha, encoding;
    std::string message;
  };
  // A size of -5 is readable as a number and so a range error, while "ten" or null is a metadata
  // error. Only the last extension counts, which rules out "a.hex.zip", and both kinds of slash
  // make a path. Where a row has two faults, the expected message fixes which check comes first.
  const std::vector<Case> cases = {
      {"  ", REQUEST, "a.hex", 10, sha, 10, sha, nullptr, "Firmware upload owner and request ID are required"},
      {OWNER, "", "a.hex", 10, sha, 10, sha, nullptr, "Firmware upload owner and request ID are required"},
      {OWNER, REQUEST, "a.bin", 10, sha, 10, sha, nullptr, "Only .hex firmware files are accepted"},
      {OWNER, REQUEST, "a.hex.zip", 10, sha, 10, sha, nullptr, "Only .hex firmware files are accepted"},
      {OWNER, REQUEST, "dir/a.hex", 10, sha, 10, sha, nullptr, "Firmware filename must not contain a path"},
      {OWNER, REQUEST, "..\\a.hex", 10, sha, 10, sha, nullptr, "Firmware filename must not contain a path"},
      {OWNER, REQUEST, "a.hex", "ten", sha, 10, sha, nullptr, "Firmware size metadata is invalid"},
      {OWNER, REQUEST, "a.hex", 10, sha, nullptr, sha, nullptr, "Firmware size metadata is invalid"},
      // Both sizes are read before either range is checked.
      {OWNER, REQUEST, "a.hex", 0, sha, "ten", sha, nullptr, "Firmware size metadata is invalid"},
      {OWNER, REQUEST, "a.hex", MAX_FIRMWARE_BYTES + 1, sha, Json::array(), sha, nullptr,
       "Firmware size metadata is invalid"},
      {OWNER, REQUEST, "a.hex", 0, sha, 10, sha, nullptr, "Firmware image size is outside the allowed range"},
      {OWNER, REQUEST, "a.hex", MAX_FIRMWARE_BYTES + 1, sha, 10, sha, nullptr,
       "Firmware image size is outside the allowed range"},
      {OWNER, REQUEST, "a.hex", 10, sha, -5, sha, nullptr, "Firmware transfer size is outside the allowed range"},
      {OWNER, REQUEST, "a.hex", 10, sha, MAX_FIRMWARE_BYTES + 1, sha, nullptr,
       "Firmware transfer size is outside the allowed range"},
      {OWNER, REQUEST, "a.hex", 10, sha, 10, sha, "gzip", "Unsupported firmware transfer encoding"},
      {OWNER, REQUEST, "a.hex", 10, sha, 10, sha, " ", "Unsupported firmware transfer encoding"},
      {OWNER, REQUEST, "a.hex", 10, "", 10, sha, nullptr, "Firmware SHA-256 value is invalid"},
      {OWNER, REQUEST, "a.hex", 10, sha, 10, nullptr, nullptr, "Firmware SHA-256 value is invalid"},
      {OWNER, REQUEST, "a.hex", 10, sha, 10, sha.substr(1), "zlib", "Firmware SHA-256 value is invalid"},
  };
  FirmwareUploadStore store;
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of([&] {
                store.begin(c.owner, c.request, c.filename, c.raw_size, c.raw_sha, c.transfer_size, c.transfer_sha,
                            c.encoding);
              }),
              c.message)
        << c.filename << " " << c.raw_size.dump() << " " << c.transfer_size.dump() << " " << c.encoding.dump();
  }
  // All rows share one store, so a session left behind by a refused begin would show here.
  EXPECT_EQ(store.session_count(), 0u);

  // Accepted spellings.
  EXPECT_NO_THROW(store.begin(OWNER, REQUEST, "Image.HEX", MAX_FIRMWARE_BYTES, sha, 1, sha, " ZLIB "));
  // Encoding names match in either case. The call above also shows that blanks around them are
  // dropped and that the maximum size itself is allowed.
  EXPECT_NO_THROW(store.begin(OWNER, REQUEST, "a.hex", 10, sha, 10, sha, "Identity"));
}

TEST(FirmwareUploadStore, UploadIdsAreFreshVersion4UuidsWithoutDashes) {
  FirmwareUploadStore store;
  const std::string sha(64, 'a');
  std::set<std::string> ids;
  for (int i = 0; i < 20; ++i) ids.insert(store.begin(OWNER, REQUEST, "a.hex", 10, sha, 10, sha));
  EXPECT_EQ(ids.size(), 20u);
  // 12 + 1 + 3 + 1 + 15 = 32 hex digits. The 13th is the version, and the 17th carries the
  // variant: its top bits 10 leave 8, 9, a or b.
  for (const auto& id : ids) EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")));
}

TEST(FirmwareUploadStore, SessionsBelongToTheirOwner) {
  const std::string file = hex_file_of_records(3);
  Upload upload(file, file, "identity");
  auto& store = upload.store;
  store.append(upload.id, OWNER, 0, file.substr(0, 5));
  const std::string other = "client-2";
  const std::string foreign = "Firmware upload belongs to a different controller";
  EXPECT_EQ(failure_of([&] { store.append(upload.id, other, 5, file.substr(5)); }), foreign);
  EXPECT_EQ(failure_of([&] { store.finish(upload.id, other); }), foreign);
  EXPECT_EQ(failure_of([&] { store.cancel(upload.id, other); }), foreign);
  EXPECT_EQ(failure_of([&] { store.append("", OWNER, 5, "x"); }), "Firmware upload session was not found");
  EXPECT_EQ(failure_of([&] { store.cancel("0123", OWNER); }), "Firmware upload session was not found");
  // The owner's session is untouched: it continues where it was.
  EXPECT_EQ(store.append(upload.id, OWNER, 5, file.substr(5)), file.size());

  const std::string sha(64, 'a');
  // The digests are made up but well formed, which is enough for begin and append; the comparison
  // with the bytes is left to finish.
  const std::string mine = store.begin(OWNER, REQUEST, "b.hex", 10, sha, 10, sha);
  const std::string theirs = store.begin(other, REQUEST, "c.hex", 10, sha, 10, sha);
  store.cancel(mine, OWNER);
  // A second cancel is an error, whereas cancel_owner accepts an owner without sessions.
  EXPECT_EQ(failure_of([&] { store.cancel(mine, OWNER); }), "Firmware upload session was not found");
  store.cancel_owner(OWNER);
  store.cancel_owner("nobody");
  EXPECT_EQ(failure_of([&] { store.finish(upload.id, OWNER); }), "Firmware upload session was not found");
  EXPECT_EQ(store.session_count(), 1u);
  EXPECT_EQ(store.append(theirs, other, 0, "0123456789"), 10u);
}

TEST(FirmwareUploadStore, FinishChecksSizesAndDigestsBeforeTheImage) {
  const std::string file = hex_file_of_records(5);
  {
    Upload upload(file, file, "identity");
    // These 30 bytes would fail the digest checks as well; the message shows that the count is
    // compared first.
    upload.store.append(upload.id, OWNER, 0, file.substr(0, 30));
    EXPECT_EQ(upload.finish_failure(),
              "Firmware upload is incomplete (30 of " + std::to_string(file.size()) + " bytes)");
  }
  {
    FirmwareUploadStore store;
    // The bytes and the file digest are right, so only the declared transfer digest can cause the
    // refusal.
    const std::string id =
        store.begin(OWNER, REQUEST, "a.hex", file.size(), sha256_hex(file), file.size(), std::string(64, '0'));
    store.append(id, OWNER, 0, file);
    EXPECT_EQ(failure_of([&] { store.finish(id, OWNER); }), "Transferred firmware SHA-256 does not match");
  }
  {
    // The transfer is what was declared, but the file it carries is not.
    const std::string other = hex_file_of_records(6);
    FirmwareUploadStore store;
    // Both sizes and the transfer digest describe the bytes really sent, and those are valid Intel
    // HEX. Only the file digest is left to fail.
    const std::string id =
        store.begin(OWNER, REQUEST, "a.hex", other.size(), sha256_hex(file), other.size(), sha256_hex(other));
    store.append(id, OWNER, 0, other);
    EXPECT_EQ(failure_of([&] { store.finish(id, OWNER); }), "Firmware image SHA-256 does not match");
  }
  {
    // A zlib stream that expands to fewer bytes than declared.
    const std::string compressed = zlib_compress(file.substr(1));
    FirmwareUploadStore store;
    // The stream lacks the first byte of the file, so its expanded size and digest are both wrong;
    // the message shows that the size is compared first.
    const std::string id = store.begin(OWNER, REQUEST, "a.hex", file.size(), sha256_hex(file), compressed.size(),
                                       sha256_hex(compressed), "zlib");
    store.append(id, OWNER, 0, compressed);
    EXPECT_EQ(failure_of([&] { store.finish(id, OWNER); }), "Expanded firmware size does not match");
  }
}

TEST(FirmwareUploadStore, InvalidHexFailsFinishAndTheSessionStaysUntilCancelled) {
  const std::string file = "this is not intel hex\r\n";
  Upload upload(file, zlib_compress(file), "zlib");
  upload.send_all();
  EXPECT_EQ(failure_of<FirmwareImageError>([&] { upload.store.finish(upload.id, OWNER); }),
            "Intel HEX line 1 does not start with ':'");
  // A failed finish keeps the session, unlike a successful one, so it counts until the owner
  // cancels it.
  EXPECT_EQ(upload.store.session_count(), 1u);
  upload.store.cancel(upload.id, OWNER);
  EXPECT_EQ(upload.store.session_count(), 0u);
}

TEST(FirmwareUploadStore, DeclaredSizesAreBoundedByTheStoreLimit) {
  const std::string file = hex_file_of_records(3);
  FirmwareUploadStore store(file.size() - 1);
  // The file is one byte over the store's limit and is refused before any bytes are staged. The
  // transfer size of 10 is allowed, so the message has to name the image.
  EXPECT_EQ(failure_of([&] {
              store.begin(OWNER, REQUEST, "a.hex", file.size(), sha256_hex(file), 10, sha256_hex(file));
            }),
            "Firmware image size is outside the allowed range");
}

// Compressed transfers that must not come out as firmware.
TEST(FirmwareUploadStore, DamagedOrOversizedZlibStreamsAreRefused) {
  const std::string file = hex_file_of_records(30);
  const std::string good = zlib_compress(file);
  struct Case {
    std::string name;
    std::string transfer;
    std::string message;
  };
  std::string bad_header = good;
  // The low four bits of the first zlib byte name the method, where 8 means deflate; 0x79 has 9
  // there.
  bad_header[0] = 0x79;
  std::string corrupt_body = good;
  corrupt_body[good.size() / 2] ^= 0x55;
  // A zlib stream ends with a 4-byte Adler-32 checksum, so the "bad checksum" row leaves the data
  // itself intact, and cutting 5 bytes also takes one byte of data. Cut streams share their
  // message with surplus bytes: in both cases the stream does not end where the transfer does. The
  // last row expands to 2 bytes more than declared.
  const std::vector<Case> cases = {
      {"not zlib at all", "plain text, not a stream", "Compressed firmware data is invalid"},
      {"bad header", bad_header, "Compressed firmware data is invalid"},
      {"bad checksum", good.substr(0, good.size() - 1) + char(good.back() ^ 1), "Compressed firmware data is invalid"},
      {"corrupt body", corrupt_body, "Compressed firmware data is invalid"},
      {"truncated", good.substr(0, good.size() - 5), "Compressed firmware data has unexpected trailing content"},
      {"cut at header", good.substr(0, 2), "Compressed firmware data has unexpected trailing content"},
      {"trailing bytes", good + "xyz", "Compressed firmware data has unexpected trailing content"},
      {"second stream", good + good, "Compressed firmware data has unexpected trailing content"},
      {"expands too far", zlib_compress(file + "\r\n"), "Expanded firmware exceeds its declared size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Upload hashes the damaged bytes themselves, so the transfer digest matches and finish gets
    // as far as the decoder.
    Upload upload(file, c.transfer, "zlib");
    upload.send_all();
    EXPECT_EQ(upload.finish_failure(), c.message);
    EXPECT_EQ(upload.store.session_count(), 1u);
  }
}

TEST(FirmwareUploadStore, ExpansionStopsAtTheDeclaredBound) {
  // A bomb: 64 MiB of zeros in a small stream, declared as 1000 bytes.
  std::string bomb;
  {
    z_stream z{};
    ASSERT_EQ(deflateInit(&z, 9), Z_OK);
    std::string zeros(1 << 20, '\0');
    std::string out(1 << 16, '\0');
    for (int i = 0; i < 64; ++i) {
      // deflate advances next_in and avail_in as it reads, so the same 1 MiB buffer is handed over
      // anew in each round.
      z.next_in = reinterpret_cast<Bytef*>(zeros.data());
      z.avail_in = static_cast<uInt>(zeros.size());
      const int flush = i == 63 ? Z_FINISH : Z_NO_FLUSH;
      // A full output buffer means that more may be waiting, so deflate is called again until it
      // leaves room; stopping earlier would lose part of the stream.
      do {
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, flush);
        bomb.append(out.data(), out.size() - z.avail_out);
      } while (z.avail_out == 0);
    }
    deflateEnd(&z);
  }
  ASSERT_LT(bomb.size(), 200000u);
  EXPECT_EQ(failure_of([&] { expand_zlib_bounded(bomb, 1000); }), "Expanded firmware exceeds its declared size");

  // A stream whose first block already passes the bound and whose later bytes
  // are garbage: a decoder that ran past the bound would hit the garbage and
  // call the data invalid instead.
  const std::string text(4096, 'A');
  std::string flushed;
  {
    z_stream z{};
    ASSERT_EQ(deflateInit(&z, 9), Z_OK);
    std::string out(8192, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // A full flush ends the block on a byte boundary without closing the stream, so the bytes
    // appended below are read as the start of another block.
    ASSERT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
    flushed.assign(out.data(), out.size() - z.avail_out);
    deflateEnd(&z);
  }
  // The low three bits of 0xff announce a final block of type 3, which deflate reserves, so a
  // decoder that gets here has to fail.
  const std::string poisoned = flushed + std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8);
  // With a bound of 4096 the text just fits, and the decoder must read on for the end of the
  // stream, where it meets the garbage. With 100 the first block is already too long, so the size
  // error has to come first.
  EXPECT_EQ(failure_of([&] { expand_zlib_bounded(poisoned, 4096); }), "Compressed firmware data is invalid");
  EXPECT_EQ(failure_of([&] { expand_zlib_bounded(poisoned, 100); }), "Expanded firmware exceeds its declared size");
  // Exactly the declared size is fine.
  EXPECT_EQ(expand_zlib_bounded(zlib_compress(text), 4096), text);
}

}  // namespace
}  // namespace zyl::update
