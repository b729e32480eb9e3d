// The SCPI command table: every row's header, in each of its forms, parses
// to that row's command, and a set of a row that names a request becomes
// that request with its value.
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "link/record_json.hpp"
#include "server/scpi_commands.hpp"
#include "server/scpi_parser.hpp"
#include "server/scpi_session.hpp"

namespace zyl::server::scpi {
namespace {

using link::Json;

// Uses the command table as the source of its own test input. Headers are spelled out from a row's
// notation, where capitals and digits form the short form, and sent through parse_line to see that
// the same row comes back. Rows that name a request are then run through a ScpiSession whose
// server is a lambda that stores the request, so the type, name and params sent can be compared
// with the row. The last test sends refused parameters the same way and compares the exact text
// left in the session's error list.
std::string short_form(const std::string& form) {
  std::string out;
  for (char c : form) {
    if (std::isupper(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c))) out += c;
  }
  return out;
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A header written out: each node in its short or long form (the node's
// `alternative`-th form, or its first), optional nodes in or out.
std::string written(const std::vector<Node>& nodes, bool long_forms, bool optional_in, std::size_t alternative = 0) {
  std::string out;
  for (const auto& node : nodes) {
    if (node.optional && !optional_in) continue;
    // The index is clamped so that nodes with fewer forms stay on their last one while another
    // node moves on: with alternative 1, "[SOURce:]FREQuency[:CW|:FIXed]" gives FIXed for its
    // third node and keeps SOURce and FREQuency. A node must have at least one form, or size() - 1
    // would wrap.
    const std::string& form = node.forms[std::min(alternative, node.forms.size() - 1)];
    // The colon depends on what has been written, not on the node's position, so a skipped leading
    // optional node leaves no stray ":" in front.
    out += (out.empty() ? "" : ":") + (long_forms ? form : short_form(form));
  }
  return out;
}

TEST(ScpiCommandTable, EveryFormOfEachRowsHeaderParsesToItsCommand) {
  std::set<Cmd> ids;
  for (const auto& row : command_rows()) {
    // insert() reports false in second when the id is already there, which catches two rows
    // sharing a command.
    EXPECT_TRUE(ids.insert(row.id).second) << row.header << ": one row per command";
    EXPECT_TRUE(row.query || row.set) << row.header;
    std::vector<std::string> headers;
    // Starred headers have no nodes to vary, so just their letter case is tried.
    if (row.header[0] == '*') {
      headers = {row.header, lower(row.header)};
    } else {
      const auto nodes = header_nodes(row.header);
      ASSERT_FALSE(nodes.empty()) << row.header;
      std::size_t alternatives = 1;
      for (const auto& node : nodes) alternatives = std::max(alternatives, node.forms.size());
      for (std::size_t alternative = 0; alternative < alternatives; ++alternative) {
        for (bool long_forms : {false, true}) {
          for (bool optional_in : {false, true}) {
            headers.push_back(written(nodes, long_forms, optional_in, alternative));
            // Adds the header just pushed once more, in lower case and with the leading colon that
            // starts from the root. A header without optional nodes is listed twice, which does no
            // harm.
            headers.push_back(":" + lower(headers.back()));
          }
        }
      }
    }
    for (const auto& header : headers) {
      if (row.query) {
        const auto parsed = parse_line(header + "?");
        // Stops the test here on failure, because the lines below index commands[0]. The streamed
        // error->code is evaluated only when the assertion fails, that is when an error exists.
        ASSERT_FALSE(parsed.error) << header << "? -> " << parsed.error->code;
        ASSERT_EQ(parsed.commands.size(), 1u) << header;
        EXPECT_EQ(parsed.commands[0].id, row.id) << header << "?";
        EXPECT_TRUE(parsed.commands[0].query);
      }
      // The same " 1" serves all rows, whatever parameter they take: parsing settles the header,
      // and whether the value suits the command is decided later, by the session.
      const auto set = parse_line(header + " 1");
      if (row.set) {
        ASSERT_FALSE(set.error) << header << " -> " << set.error->code;
        EXPECT_EQ(set.commands.at(0).id, row.id) << header;
      } else {
        ASSERT_TRUE(set.error) << header << ": a query only";
        EXPECT_EQ(set.error->code, -113) << header;
      }
    }
  }
  EXPECT_EQ(header_nodes("[SOURce:]FREQuency[:CW|:FIXed]").size(), 3u);
  EXPECT_EQ(header_nodes("[SOURce:]FREQuency[:CW|:FIXed]")[2].forms, (std::vector<std::string>{"CW", "FIXed"}));
}

// A session whose server records each request and accepts it.
struct Recorder {
  static Json capabilities() {
    // These limits decide which frequencies the session accepts: 30 GHz is refused further down
    // because it lies above the 22 GHz given here.
    instrument::DeviceCapabilities caps;
    caps.model = "ZYL-7220";
    caps.minimum_frequency_hz = 20000000;
    caps.maximum_frequency_hz = 22000000000;
    return link::to_json(caps);
  }
  // Declared before session so that it exists before the lambda can use it and is destroyed after
  // it. The lambda holds this, so a Recorder must stay where it was built.
  std::vector<Json> requests;
  ScpiSession session{[this](const Json& request) {
                        requests.push_back(request);
                        return Json{{"type", "reply"},
                                    {"id", request.value("id", Json())},
                                    {"ok", true},
                                    {"capabilities", capabilities()}};
                      },
                      "SCPI test", "scpi-test"};
};

TEST(ScpiCommandTable, ASetOfARowWithARequestBecomesThatRequest) {
  // A value of each kind, and what the request carries for it.
  struct Sample {
    ParamKind kind;
    const char* text;
    Json sent;
  };
  const Sample samples[] = {
      {ParamKind::frequency, "1.5 GHZ", Json(1500000000)},
      {ParamKind::power, "-7.25 DBM", Json(-7.25)},
      {ParamKind::degrees, "MAX", Json(359.0)},
      {ParamKind::boolean, "ON", Json(true)},
  };
  std::size_t rows_with_requests = 0;
  for (const auto& row : command_rows()) {
    if (!row.request) continue;
    ++rows_with_requests;
    std::vector<std::pair<std::string, Json>> cases;
    for (const auto& sample : samples) {
      // Rows whose parameter is a list of choices match no sample here and get their cases from
      // the loop below.
      if (sample.kind == row.param.kind) cases.emplace_back(sample.text, sample.sent);
    }
    for (const auto& choice : row.param.choices) {
      cases.emplace_back(choice.short_form, Json(choice.value));
      cases.emplace_back(lower(choice.long_form), Json(choice.value));
    }
    ASSERT_FALSE(cases.empty()) << row.header << ": no sample for its parameter";
    for (const auto& [text, sent] : cases) {
      // A new session for each case keeps errors and settings of one value from affecting the
      // next.
      Recorder recorder;
      // Uses the shortest spelling, for example "FREQ 1.5 GHZ", since the other spellings are
      // covered by the parsing test.
      const std::string line = written(header_nodes(row.header), false, false) + " " + text;
      EXPECT_TRUE(recorder.session.execute_line(line).empty()) << line;
      EXPECT_TRUE(recorder.session.errors().empty()) << line << ": " << recorder.session.errors().front();
      ASSERT_FALSE(recorder.requests.empty()) << line;
      // Takes the last request, so anything the session sends before the command itself does not
      // matter.
      const Json& request = recorder.requests.back();
      EXPECT_EQ(request.value("type", ""), "command") << line;
      EXPECT_EQ(request.value("name", ""), row.request) << line;
      // Compares the whole params object, so an extra member fails as well as a wrong value.
      EXPECT_EQ(request.value("params", Json()), (Json{{row.member, sent}})) << line;
    }
  }
  // Keeps the test from passing with nothing checked, should the rows lose their requests.
  EXPECT_GE(rows_with_requests, 6u);
}

}  // namespace
}  // namespace zyl::server::scpi

namespace zyl::server::scpi {
namespace {

// What a refused parameter queues, its texts made from the unit table and
// the rule book's limits.
TEST(ScpiCommandTable, ARefusedParameterSaysWhatItTakes) {
  struct Case {
    const char* line;
    const char* entry;
  };
  // Several values sit just past a limit: 4 ms is below 5, 256 is above 255, and 1 point is below
  // 2. 1000S is 1000000 ms after conversion, far over 10000.
  const Case cases[] = {
      {"POW 1HZ", "-138,\"Suffix not allowed;a power takes DBM\""},
      {"PHAS 1 DBM", "-138,\"Suffix not allowed;a phase takes DEG\""},
      {"SWE:DWEL 1HZ", "-138,\"Suffix not allowed;a dwell takes S, MS or US\""},
      {"FREQ 1 MS", "-138,\"Suffix not allowed;a frequency takes HZ, KHZ, MHZ or GHZ\""},
      {"SWE:DWEL 1000S", "-222,\"Data out of range;dwell must be 5-10000 ms\""},
      {"LIST:DWEL 4 MS", "-222,\"Data out of range;dwell must be 5-10000 ms\""},
      {"SWE:POIN 1", "-222,\"Data out of range;points must be a whole number 2-100000\""},
      {"*ESE 256", "-222,\"Data out of range;a mask is 0-255\""},
      {"FREQ:STAR 30GHZ", "-222,\"Data out of range;frequency 30000000000 Hz is outside 20000000-22000000000 Hz\""},
  };
  for (const auto& c : cases) {
    Recorder recorder;
    recorder.session.execute_line(c.line);
    // Exactly one entry is expected, so a refusal that queued a second error would fail too.
    ASSERT_EQ(recorder.session.errors().size(), 1u) << c.line;
    EXPECT_EQ(recorder.session.errors().front(), c.entry) << c.line;
  }
  // Within range, in another unit: 250 ms, 0.25 s and 250000 us are one dwell.
  for (const char* dwell : {"250 MS", "0.25", "250000US"}) {
    Recorder recorder;
    recorder.session.execute_line(std::string("SWE:DWEL ") + dwell);
    EXPECT_TRUE(recorder.session.errors().empty()) << dwell;
    EXPECT_EQ(recorder.session.sweep_setup().sweep_dwell_ms, 250.0) << dwell;
  }
}

}  // namespace
}  // namespace zyl::server::scpi
