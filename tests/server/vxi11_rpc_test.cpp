/*
 * Checks the three layers that carry a call as bytes: XDR words and padded data, record marking on
 * a stream, and RPC call and reply messages. The first test pins the encoder to literal bytes;
 * later ones build input with words(), mark() and call_header(), which rest on that encoder. Calls
 * go through answer_call with a small program table, and decode_reply reads the replies back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/vxi11/record_marking.hpp"
#include "server/vxi11/rpc_message.hpp"
#include "server/vxi11/xdr.hpp"

namespace zyl::server::vxi11 {
namespace {

using namespace std::string_literals;

std::string words(std::initializer_list<std::uint32_t> values) {
  XdrEncoder out;
  for (auto value : values) out.write_uint32(value);
  return out.take();
}

TEST(Vxi11Xdr, EncodesBigEndianWordsAndPadsDataToFourBytes) {
  XdrEncoder out;
  out.write_uint32(0x0607AF);
  out.write_int32(-2);
  out.write_bool(true);
  out.write_opaque("abcde");
  out.write_string("");
  out.write_opaque("abcd");
  // The s suffix keeps the zero bytes, at which a plain literal would end. The text is split from
  // \x05 because a hex escape would swallow the letters a to e as more digits. Five bytes of data
  // get three of padding, four get none, and an empty string is only its length.
  EXPECT_EQ(out.bytes(), "\x00\x06\x07\xAF"s
                         "\xFF\xFF\xFF\xFE"s
                         "\x00\x00\x00\x01"s
                         "\x00\x00\x00\x05" "abcde\x00\x00\x00"s
                         "\x00\x00\x00\x00"s
                         "\x00\x00\x00\x04" "abcd"s);
  EXPECT_THROW(out.write_opaque("abc", 2), XdrError);
}

TEST(Vxi11Xdr, DecodesWhatItEncodes) {
  XdrEncoder out;
  out.write_uint32(0xFFFFFFFF);
  out.write_int32(-7);
  out.write_bool(false);
  // A zero byte inside the data is kept, since the length and not a terminator ends it; four bytes
  // exactly meet the bound.
  out.write_opaque("xy\0z"s, 4);
  out.write_string("inst0");
  XdrDecoder in(out.bytes());
  EXPECT_EQ(in.read_uint32(), 0xFFFFFFFFu);
  EXPECT_EQ(in.read_int32(), -7);
  EXPECT_FALSE(in.read_bool());
  EXPECT_EQ(in.read_opaque(4), "xy\0z"s);
  EXPECT_EQ(in.read_string(5), "inst0");
  EXPECT_EQ(in.remaining(), 0u);
}

// Every refusal leaves the decoder where it was, and nothing is read beyond
// the buffer (the sanitizer builds would see it).
TEST(Vxi11Xdr, RefusesShortDataBrokenBoundsAndBadBooleansWithoutMoving) {
  struct Case {
    const char* what;
    std::string bytes;
    int kind;  // 0 uint32, 1 bool, 2 opaque<max>
    std::size_t max = 8;
  };
  // A length of 9 breaks the bound of 8, a length of 8 has 7 bytes behind it, and 5 bytes lack
  // their 3 of padding. 0xFFFFFFFD rounded up to a multiple of four is 2^32, which wraps to 0 in
  // 32 bits and would then seem to fit.
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"three bytes", "\x00\x00\x01"s, 0},
      {"boolean 2", words({2}), 1},
      {"boolean all ones", words({0xFFFFFFFF}), 1},
      {"length above the bound", words({9}) + "123456789\0\0\0"s, 2},
      {"length beyond the buffer", words({8}) + "1234567", 2},
      {"padding missing", words({5}) + "12345", 2},
      {"length near 2^32, no bound", words({0xFFFFFFFD}) + "abcd", 2, UINT32_MAX},
      {"length of 2^32 - 1", words({0xFFFFFFFF}), 2},
  };
  for (const auto& c : cases) {
    XdrDecoder in(c.bytes);
    switch (c.kind) {
      case 0:
        EXPECT_THROW(in.read_uint32(), XdrError) << c.what;
        break;
      case 1:
        EXPECT_THROW(in.read_bool(), XdrError) << c.what;
        break;
      default:
        EXPECT_THROW(in.read_opaque(c.max), XdrError) << c.what;
    }
    // For opaque data the length word may be readable, yet it must not stay consumed when the data
    // is refused.
    EXPECT_EQ(in.position(), 0u) << c.what;
  }
}

// The top bit marks a record's last fragment and the other 31 give the length: mark(2, true) is 80
// 00 00 02.
std::string mark(std::uint32_t length, bool last) { return words({length | (last ? 0x80000000u : 0)}); }

TEST(Vxi11RecordMarking, JoinsFragmentsFedInPiecesOfAnySize) {
  // Two records in 22 bytes: "abc", an empty fragment and "de" join to "abcde", then "f" stands
  // alone. Pieces of 1 to 3 bytes split the marks themselves; 100 brings both records at once.
  const std::string stream = mark(3, false) + "abc" + mark(0, false) + mark(2, true) + "de" + mark(1, true) + "f";
  for (std::size_t piece : {1u, 2u, 3u, 5u, 7u, 100u}) {
    RecordAssembler assembler;
    std::vector<std::string> records;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      std::string_view input = std::string_view(stream).substr(at, piece);
      // feed() takes the view by reference and drops what it has used. It stops at the end of a
      // record, so the rest belongs to the next one, and next() must come before feeding it.
      while (!input.empty()) {
        if (assembler.feed(input) == RecordAssembler::Status::RECORD) {
          records.push_back(assembler.record());
          assembler.next();
        }
      }
    }
    EXPECT_EQ(records, (std::vector<std::string>{"abcde", "f"})) << "pieces of " << piece;
    EXPECT_FALSE(assembler.in_record());
  }
}

TEST(Vxi11RecordMarking, AnEmptyLastFragmentIsAnEmptyRecord) {
  RecordAssembler assembler;
  const std::string stream = mark(0, true);
  std::string_view input(stream);
  EXPECT_EQ(assembler.feed(input), RecordAssembler::Status::RECORD);
  EXPECT_EQ(assembler.record(), "");
}

TEST(Vxi11RecordMarking, RefusesRecordsBeyondTheirBoundsBeforeStoringThem) {
  struct Case {
    const char* what;
    std::string stream;
    RecordAssembler::Status expected;
  };
  const std::string five(5, 'x');
  // Against limits of 10 bytes and 3 fragments: 11 is over at once, 5 + 5 + 1 makes 11 at the
  // third mark, and the fourth empty fragment is one too many.
  const std::vector<Case> cases = {
      {"one fragment too long", mark(11, true), RecordAssembler::Status::TOO_LARGE},
      {"fragments together too long", mark(5, false) + five + mark(5, false) + five + mark(1, true),
       RecordAssembler::Status::TOO_LARGE},
      {"largest length announced", mark(0x7FFFFFFF, true), RecordAssembler::Status::TOO_LARGE},
      {"too many empty fragments", mark(0, false) + mark(0, false) + mark(0, false) + mark(0, true),
       RecordAssembler::Status::TOO_MANY_FRAGMENTS},
  };
  for (const auto& c : cases) {
    RecordAssembler assembler(RecordLimits{10, 3});
    std::string_view input(c.stream);
    RecordAssembler::Status status = RecordAssembler::Status::NEED_MORE;
    while (!input.empty() && status == RecordAssembler::Status::NEED_MORE) status = assembler.feed(input);
    EXPECT_EQ(status, c.expected) << c.what;
    EXPECT_LE(assembler.record().size(), 10u) << c.what;
    // The stream stays refused.
    std::string_view more("abcd");
    EXPECT_EQ(assembler.feed(more), c.expected) << c.what;
  }
  // Exactly at the bounds is fine.
  RecordAssembler assembler(RecordLimits{10, 3});
  // 5 + 0 + 5 bytes in three fragments meets both limits, as the empty one counts too.
  const std::string stream = mark(5, false) + five + mark(0, false) + mark(5, true) + five;
  std::string_view input(stream);
  EXPECT_EQ(assembler.feed(input), RecordAssembler::Status::RECORD);
  EXPECT_EQ(assembler.record(), five + five);
}

TEST(Vxi11RecordMarking, FramesOneLastFragment) { EXPECT_EQ(frame_record("abcde"), "\x80\x00\x00\x05" "abcde"s); }

// A call's header: xid, CALL, RPC version, program, version, procedure,
// credentials and verifier.
std::string call_header(std::uint32_t rpc_version, std::uint32_t program, std::uint32_t version,
                        std::uint32_t procedure, std::uint32_t flavor = 0, const std::string& credentials = "") {
  XdrEncoder out;
  // 0xABCD is the xid a reply must repeat, and the 0 after it marks a call. The verifier below
  // stays at flavour 0 with no bytes; only the credentials vary.
  for (auto word : {0xABCDu, 0u, rpc_version, program, version, procedure, flavor}) out.write_uint32(word);
  out.write_opaque(credentials);
  out.write_uint32(0);
  out.write_opaque("");
  return out.take();
}

std::vector<RpcProgram> test_programs() {
  auto handler = [](const CallHeader& call, XdrDecoder& in, XdrEncoder& out) {
    if (call.procedure == 0) return AcceptStat::SUCCESS;
    if (call.procedure != 7) return AcceptStat::PROC_UNAVAIL;
    out.write_uint32(in.read_uint32() + 1);  // throws on a short argument
    return AcceptStat::SUCCESS;
  };
  // Versions 3 and 5 leave a gap, so a call for version 4 is a mismatch although it lies between
  // the lowest and highest reported.
  return {{500, 3, handler}, {500, 5, handler}};
}

TEST(Vxi11RpcReplies, AnswerEachKindOfCallAsTheProtocolSays) {
  struct Case {
    const char* what;
    std::string call;
    std::string reply;  // after the xid and REPLY words
  };
  const std::string accepted = words({0, 0, 0});  // MSG_ACCEPTED, AUTH_NONE verifier of no bytes
  // AUTH_SYS: stamp, machine name, uid, gid, no further groups.
  XdrEncoder sys;
  sys.write_uint32(1);
  sys.write_string("bench");
  for (auto word : {1000u, 1000u, 0u}) sys.write_uint32(word);
  // After the accepted words come the status and any results: argument 41 gives 0 and 42, version
  // 4 gives 2 with the range 3 to 5. Denied replies start with 1. The cut at 30 bytes falls inside
  // the credentials' length word, which starts at byte 28.
  const std::vector<Case> cases = {
      {"success", call_header(2, 500, 3, 7) + words({41}), accepted + words({0, 42})},
      {"NULL", call_header(2, 500, 5, 0), accepted + words({0})},
      {"AUTH_SYS accepted", call_header(2, 500, 3, 7, 1, sys.bytes()) + words({1}), accepted + words({0, 2})},
      {"unknown program", call_header(2, 501, 3, 7), accepted + words({1})},
      {"unknown version", call_header(2, 500, 4, 7), accepted + words({2, 3, 5})},
      {"unknown procedure", call_header(2, 500, 3, 8), accepted + words({3})},
      {"arguments too short", call_header(2, 500, 3, 7) + "\x00\x01"s, accepted + words({4})},
      {"RPC version 3", call_header(3, 500, 3, 7), words({1, 0, 2, 2})},
      {"credentials of another flavour", call_header(2, 500, 3, 7, 6, "key"), words({1, 1, 5})},
      {"credentials above 400 bytes", call_header(2, 500, 3, 7, 1, std::string(401, 'c')), words({1, 1, 1})},
      {"header cut in the credentials", call_header(2, 500, 3, 7).substr(0, 30), words({1, 1, 1})},
  };
  for (const auto& c : cases) {
    const auto reply = answer_call(c.call, test_programs());
    ASSERT_TRUE(reply) << c.what;
    EXPECT_EQ(*reply, words({0xABCD, 1}) + c.reply) << c.what;
    // The client's side reads the same reply back.
    EXPECT_NO_THROW(decode_reply(*reply)) << c.what;
  }
}

TEST(Vxi11RpcReplies, GiveNoAnswerToWhatIsNoCall) {
  // In turn: nothing, an xid alone, a message whose type word 1 says reply, a call that ends
  // before the RPC version, and a type word cut in half.
  for (const std::string& message : {""s, words({1}), words({1, 1, 0}), words({1, 0}), "\x00\x00\x00\x01\x00\x00"s}) {
    EXPECT_FALSE(answer_call(message, test_programs())) << message.size() << " bytes";
  }
}

TEST(Vxi11RpcReplies, ClientReadsAcceptedAndDeniedReplies) {
  // The results are a view into the message: it must outlive them.
  const std::string message = *answer_call(call_header(2, 500, 3, 7) + words({9}), test_programs());
  const auto success = decode_reply(message);
  EXPECT_TRUE(success.succeeded());
  EXPECT_EQ(success.results, words({10}));
  const auto mismatch = decode_reply(*answer_call(call_header(2, 500, 9, 7), test_programs()));
  EXPECT_EQ(mismatch.accept_stat, AcceptStat::PROG_MISMATCH);
  EXPECT_EQ(mismatch.low, 3u);
  EXPECT_EQ(mismatch.high, 5u);
  const auto denied = decode_reply(*answer_call(call_header(2, 500, 3, 7, 3), test_programs()));
  EXPECT_EQ(denied.reply_stat, ReplyStat::DENIED);
  EXPECT_EQ(denied.auth_stat, AuthStat::TOOWEAK);
  // A call has 0 where a reply's type word has 1.
  EXPECT_THROW(decode_reply(call_header(2, 500, 3, 7)), XdrError);
  // The words say an accepted reply, but the message ends after the verifier's flavour, before its
  // length.
  EXPECT_THROW(decode_reply(words({1, 1, 0, 0})), XdrError);
}

}  // namespace
}  // namespace zyl::server::vxi11
