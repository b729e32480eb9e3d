#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/errors.hpp"
#include "link/json_line.hpp"
#include "link/link_client.hpp"

namespace zyl::link {
namespace {

TEST(JsonLineEncoding, WritesSpacedAsciiTextInMemberOrder) {
  struct Case {
    const char* what;
    Json value;
    const char* spaced;
    const char* compact;
  };
  const Case cases[] = {
      {"member order kept", Json{{"type", "get_state"}, {"id", "ab"}, {"a", 1}}, R"({"type": "get_state", "id": "ab", "a": 1})",
       R"({"type":"get_state","id":"ab","a":1})"},
      {"nested", Json{{"p", Json{{"x", Json::array({1, 2})}, {"y", nullptr}}}},
       R"({"p": {"x": [1, 2], "y": null}})", R"({"p":{"x":[1,2],"y":null}})"},
      {"flags and reals", Json{{"t", true}, {"f", false}, {"hz", 1000000000.0}, {"big", 1e16}, {"small", 1e-05}, {"p", -10.5}},
       R"({"t": true, "f": false, "hz": 1000000000.0, "big": 1e+16, "small": 1e-05, "p": -10.5})", nullptr},
      {"two-byte character", Json{{"name", "Caf\xC3\xA9"}}, R"({"name": "Caf\u00e9"})", R"({"name":"Caf\u00e9"})"},
      {"three-byte character", Json{{"u", "\xE2\x82\xAC"}}, R"({"u": "\u20ac"})", nullptr},
      {"beyond the basic plane", Json{{"e", "\xF0\x9F\x98\x80"}}, R"({"e": "\ud83d\ude00"})", nullptr},
      {"escapes", Json{{"s", "a\"b\\c\nd\te\x01"}}, R"({"s": "a\"b\\c\nd\te\u0001"})", nullptr},
      {"non-ASCII key", Json{{"\xC3\xA4", 1}}, R"({"\u00e4": 1})", nullptr},
      {"empty containers", Json{{"o", Json::object()}, {"a", Json::array()}}, R"({"o": {}, "a": []})", R"({"o":{},"a":[]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_json(c.value), c.spaced) << c.what;
    if (c.compact) {
      EXPECT_EQ(encode_json_compact(c.value), c.compact) << c.what;
    }
    // What we write must read back to the same value.
    EXPECT_EQ(Json::parse(encode_json(c.value)), c.value) << c.what;
  }
  EXPECT_EQ(encode_line(Json{{"a", 1}}), "{\"a\": 1}\n");
}

TEST(JsonLineEncoding, RefusesTextThatIsNotUtf8) {
  EXPECT_THROW(encode_json(Json{{"bad", std::string("\xC3\x28")}}), std::invalid_argument);
  EXPECT_THROW(encode_json(Json{{"surrogate", std::string("\xED\xA0\x80")}}), std::invalid_argument);
  EXPECT_THROW(encode_json(Json{{"overlong", std::string("\xC0\xAF")}}), std::invalid_argument);
}

TEST(JsonLineParsing, AcceptsOnlyOneObjectPerLine) {
  EXPECT_EQ(parse_message(R"({"type": "hello", "x": [1]})")["type"], "hello");
  EXPECT_EQ(parse_message("{\"a\": 1}\r")["a"], 1);  // a trailing carriage return is blank space
  // Every refusal is the link's own error kind, whatever the JSON library
  // thought of the text (a number out of range included).
  const std::string deep = std::string(MAX_JSON_DEPTH + 1, '[') + std::string(MAX_JSON_DEPTH + 1, ']');
  for (const std::string& bad : std::vector<std::string>{"", "   ", "[1, 2]", "\"text\"", "42", "{\"a\": 1} {\"b\": 2}", "{\"a\": ",
                                "{\"s\": \"\xC3\x28\"}", "9080900e9998 J", "{\"n\": 1e999}", "{\"a\": " + deep + "}"}) {
    EXPECT_THROW(parse_message(bad), LinkProtocolError) << bad;
  }
  // Brackets inside strings are text, not nesting.
  const std::string brackets(200, '[');
  EXPECT_EQ(parse_message("{\"s\": \"" + brackets + "\"}")["s"], brackets);
  std::string nested = "{\"a\": 1}";
  for (std::size_t depth = 1; depth < MAX_JSON_DEPTH; ++depth) nested = "{\"a\": " + nested + "}";
  EXPECT_NO_THROW(parse_message(nested));
}

// Objects keep insertion order, so building one of n members costs n^2/2
// key comparisons: the member count is refused before anything is built.
TEST(JsonLineParsing, RefusesObjectsWithMoreMembersThanAnyMessageHas) {
  const auto object_of = [](std::size_t members) {
    std::string text = "{";
    for (std::size_t i = 0; i < members; ++i) text += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": 1";
    return text + "}";
  };
  EXPECT_EQ(parse_message(object_of(MAX_JSON_MEMBERS)).size(), MAX_JSON_MEMBERS);
  EXPECT_THROW(parse_message(object_of(MAX_JSON_MEMBERS + 1)), LinkProtocolError);
  // Nested, inside an array, and after a sibling that was small.
  EXPECT_THROW(parse_message("{\"a\": [" + object_of(MAX_JSON_MEMBERS + 1) + "]}"), LinkProtocolError);
  EXPECT_THROW(parse_message("{\"a\": {\"b\": 1}, \"c\": " + object_of(MAX_JSON_MEMBERS + 1) + "}"), LinkProtocolError);
  // Siblings each within the limit are fine, however many of them; colons
  // inside strings are not members.
  std::string siblings = "{\"list\": [";
  for (int i = 0; i < 50; ++i) siblings += (i ? ", " : "") + object_of(MAX_JSON_MEMBERS);
  siblings += "], \"text\": \"" + std::string(500, ':') + "\"}";
  EXPECT_NO_THROW(parse_message(siblings));
}

// Every array and object the library builds is an allocation or more: a
// line of many small ones is refused before anything is built, whether they
// sit side by side, nest or mix with objects; brackets in strings are text.
TEST(JsonLineParsing, RefusesLinesOfMoreArraysAndObjectsThanAnyMessageHas) {
  // The message itself and its "pad" array are two of them.
  const auto line_of = [](std::size_t containers, const std::string& unit, std::size_t per_unit) {
    std::string items;
    std::size_t held = 2;
    for (; held + per_unit <= containers; held += per_unit) items += (items.empty() ? "" : ", ") + unit;
    for (; held < containers; ++held) items += (items.empty() ? "" : ", ") + std::string("[]");
    return "{\"type\": \"get_state\", \"pad\": [" + items + "]}";
  };
  const std::string tree = std::string(MAX_JSON_DEPTH - 3, '[') + "1" + std::string(MAX_JSON_DEPTH - 3, ']');
  const struct {
    const char* what;
    std::string unit;
    std::size_t per_unit;
  } shapes[] = {{"empty arrays side by side", "[]", 1},
                {"objects in arrays", "[{\"a\": {}}, 1]", 3},
                {"arrays nested as deep as a line may", tree, MAX_JSON_DEPTH - 3}};
  for (const auto& shape : shapes) {
    const Json at_limit = parse_message(line_of(MAX_JSON_CONTAINERS, shape.unit, shape.per_unit));
    EXPECT_FALSE(at_limit["pad"].empty()) << shape.what;
    try {
      parse_message(line_of(MAX_JSON_CONTAINERS + 1, shape.unit, shape.per_unit));
      ADD_FAILURE() << shape.what << ": one more was taken";
    } catch (const LinkProtocolError& error) {
      EXPECT_EQ(std::string(error.what()), "JSON line holds more than 1024 arrays and objects") << shape.what;
    }
  }
  const std::string brackets = std::string(4 * MAX_JSON_CONTAINERS, '[') + std::string(4 * MAX_JSON_CONTAINERS, '{');
  EXPECT_EQ(parse_message("{\"s\": \"" + brackets + "\"}")["s"], brackets);
}

// Long plain strings (an upload chunk's Base64 text) take a faster way
// through the parser; every line must still read as the JSON library reads
// it, and be refused where the library refuses it.
TEST(JsonLineParsing, LongStringsReadAsTheLibraryReadsThem) {
  const std::string a(4000, 'A');
  const std::string b(700, 'b');
  const std::string base64 = [] {
    std::string text;
    for (int i = 0; i < 32768; ++i) text += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i % 64];
    return text;
  }();
  std::string numbers = "1";
  for (int i = 0; i < 300; ++i) numbers += ", 1";
  const std::string q = "\"" + a + "\"";  // a long string value
  const std::string valid[] = {
      R"({"type": "firmware_upload_chunk", "id": "1", "upload_id": "u", "offset": 0, "data": ")" + base64 + "\"}",
      // Several, with short, empty and escaped strings between them and a
      // long key, which stays where it is.
      "{\"x\": [" + q + ", \"\", \"s\", " + q + "], \"" + b + "\": \"" + b + "\", \"e\": \"\", \"y\": {\"z\": " + q + "}}",
      "{\"esc\": \"" + a + "\\n" + a + "\", \"after\": " + q + "}",
      "{\"quote\": \"" + a + "\\\"" + b + "\", \"after\": " + q + "}",
      // An escaped quote does not end a string: were it taken to, the long
      // list of numbers would look like a string to lift.
      "{\"s\": \"\\\"\", \"n\": [" + numbers + "], \"t\": \"x\"}",
      "{\"utf8\": \"" + a + "\xC3\xA9\", \"after\": " + q + "}",
      "{\"del\": \"" + a + "\x7F\", \"n\": [1, true, null, \"" + b + "\"]}",
      // Blank space around the colon of a long key, and a duplicate member.
      "{\"" + a + "\"\t :\r\n" + q + ", \"d\": " + q + ", \"d\": \"" + b + "\"}",
      "{\"short\": \"" + std::string(511, 'c') + "\", \"edge\": \"" + std::string(512, 'c') + "\"}",
  };
  for (const auto& line : valid) {
    EXPECT_EQ(parse_message(line), Json::parse(line)) << line.substr(0, 80);
  }
  const std::string invalid[] = {
      "{\"a\": " + q + " " + q + "}",               // two values, no comma
      "{\"a\": " + q + ", \"b\": \"" + a,            // not closed
      "{\"a\": " + q + ", \"b\": \"\x01" + a + "\"}",  // a control character in a string
      "{\"a\": " + q + ", \"b\": \"\\x" + a + "\"}",   // an unknown escape
      "{" + q + "}",                                 // a string where a member belongs
      "{\"a\": " + q + "]",
      q,                                             // a string, not an object
  };
  for (const auto& line : invalid) {
    EXPECT_THROW(parse_message(line), LinkProtocolError) << line.substr(0, 80);
  }
}

TEST(JsonLineHelpers, UuidsAreRandomVersionFourInLowerCaseHex) {
  const std::string a = random_uuid_hex();
  const std::string b = random_uuid_hex();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a[12], '4');
  EXPECT_NE(std::string("89ab").find(a[16]), std::string::npos);
}

TEST(JsonLineHelpers, InvalidUtf8IsReplacedNotDropped) {
  EXPECT_EQ(utf8_replace_invalid("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(utf8_replace_invalid("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_replace_invalid("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(RequestBuilding, PutsTypeAndIdFirstAndRefusesReservedNames) {
  const Json message = build_request("acquire_control", "id1", Json{{"client_id", "c"}, {"client_label", "L"}});
  EXPECT_EQ(encode_json(message), R"({"type": "acquire_control", "id": "id1", "client_id": "c", "client_label": "L"})");
  EXPECT_EQ(encode_json(build_request("get_state", "x", Json::object())), R"({"type": "get_state", "id": "x"})");
  EXPECT_THROW(build_request("get_state", "x", Json{{"id", "y"}}), std::invalid_argument);
  EXPECT_THROW(build_request("get_state", "x", Json{{"type", "y"}}), std::invalid_argument);
  EXPECT_THROW(build_request("get_state", "x", Json::array()), std::invalid_argument);
}

}  // namespace
}  // namespace zyl::link
