/*
 * Checks parse_line by itself, with no session or server behind it. A line goes in, and the result
 * holds the commands recognised so far plus an optional error, so the tests look at both: which
 * commands came out, in what order and with which parameters, and which code stopped the parse.
 * Units are attached to numbers here but not matched to the command, which is why a frequency
 * header can carry milliseconds in these cases.
 */
#include <gtest/gtest.h>

#include <string>

#include "server/scpi_parser.hpp"

namespace zyl::server::scpi {
namespace {

// One line holding a single command, with the command and the query flag it must give.
struct HeaderCase {
  const char* line;
  Cmd id;
  bool query;
};

TEST(ScpiParser, MnemonicsInShortOrLongFormAnyCaseWithOptionalNodes) {
  // Different spellings share an id because optional nodes may be left out: "FREQ", "freq:cw" and
  // "SOURce:FREQuency:FIXed" all give freq_cw. "power:amplitude" skips the two middle nodes that
  // "POW:LEV:IMM:AMPL" writes out.
  const HeaderCase cases[] = {
      {"FREQ 1", Cmd::freq_cw, false},
      {"freq:cw 1", Cmd::freq_cw, false},
      {"SOURce:FREQuency:FIXed 1", Cmd::freq_cw, false},
      {":sour:Freq?", Cmd::freq_cw, true},
      {"POW:LEV:IMM:AMPL -5", Cmd::power, false},
      {"power:amplitude -5", Cmd::power, false},
      {"pow?", Cmd::power, true},
      {"OUTPut:STATe ON", Cmd::output, false},
      {"outp?", Cmd::output, true},
      {"PHAS:ADJ 10", Cmd::phase, false},
      {"PHASE:STATE ON", Cmd::phase_state, false},
      {"ROSC:SOUR INT", Cmd::rosc_source, false},
      {"SYST:ERR:NEXT?", Cmd::syst_err, true},
      {"system:error?", Cmd::syst_err, true},
      {"*idn?", Cmd::idn, true},
      {"*OPC", Cmd::opc, false},
      {"*opc?", Cmd::opc, true},
      {"TRIG:SEQ:SOUR BUS", Cmd::trig_source, false},
      {"TRIGGER", Cmd::trig_immediate, false},
      {"INIT:IMM", Cmd::init_immediate, false},
      {"init", Cmd::init_immediate, false},
      {"init:cont?", Cmd::init_continuous, true},
      {"LIST:FREQ:POIN?", Cmd::list_freq_points, true},
      {"STAT:SWE?", Cmd::stat_sweep_state, true},
      {"STAT:SWE:IND?", Cmd::stat_sweep_index, true},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_line(c.line);
    ASSERT_FALSE(parsed.error) << c.line << " -> " << parsed.error->code;
    ASSERT_EQ(parsed.commands.size(), 1u) << c.line;
    EXPECT_EQ(parsed.commands[0].id, c.id) << c.line;
    EXPECT_EQ(parsed.commands[0].query, c.query) << c.line;
  }
}

TEST(ScpiParser, HeadersThatAreNeitherFormOrNotOfferedAreUndefined) {
  // Neither short nor long form; a query-only or command-only header used
  // the other way; a node where none belongs; a header run into its number.
  for (const char* line : {"FREQU 1", "FREQUENCYX 1", "*IDN", "*RST?", "ABOR?", "FREQ:CW:FIX 1", "SYST:LOCK:REQ",
                           "FREQ1GHZ", "*XYZ"}) {
    const auto parsed = parse_line(line);
    ASSERT_TRUE(parsed.error) << line;
    EXPECT_EQ(parsed.error->code, -113) << line;
    // A refused header must leave no command behind that a caller could still run.
    EXPECT_TRUE(parsed.commands.empty()) << line;
  }
}

TEST(ScpiParser, CompoundLinesKeepThePathAndStopAtTheFirstError) {
  struct Case {
    const char* line;
    // The commands expected before the error; those after it are not parsed into the result.
    std::vector<Cmd> ids;
    int error;  // 0: none
  };
  // After "FREQ:STAR" the path is FREQ, so a bare STOP means FREQ:STOP. Empty parts between or
  // after semicolons are skipped, so "FREQ 1;;FREQ?;" gives two commands. In the last case the
  // first command itself is faulty, so the list is empty.
  const Case cases[] = {
      {"SOUR:FREQ 1;POW -10", {Cmd::freq_cw, Cmd::power}, 0},
      {"FREQ:STAR 1GHZ;STOP 2GHZ;STEP 1MHZ", {Cmd::freq_start, Cmd::freq_stop, Cmd::freq_step}, 0},
      // A common command leaves the path where it was.
      {"FREQ:STAR 1;*OPC;STOP 2", {Cmd::freq_start, Cmd::opc, Cmd::freq_stop}, 0},
      // ':' goes back to the root, where STOP means nothing.
      {"FREQ:STAR 1;:STOP 2", {Cmd::freq_start}, -113},
      // A header unknown at the path is tried from the root.
      {"FREQ 1;OUTP ON;OUTP?", {Cmd::freq_cw, Cmd::output, Cmd::output}, 0},
      {"FREQ 1;;FREQ?;", {Cmd::freq_cw, Cmd::freq_cw}, 0},
      {"FREQ 1;BOGUS;POW 1", {Cmd::freq_cw}, -113},
      {"FREQ 1 2;POW 1", {}, -103},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_line(c.line);
    std::vector<Cmd> ids;
    for (const auto& command : parsed.commands) ids.push_back(command.id);
    EXPECT_EQ(ids, c.ids) << c.line;
    EXPECT_EQ(parsed.error ? parsed.error->code : 0, c.error) << c.line;
  }
}

TEST(ScpiParser, NumbersAreKeptExactlyAsTypedWithTheirUnits) {
  struct Case {
    const char* text;
    Unit unit;
    std::optional<std::int64_t> hz;  // the value in the unit's base, when whole
  };
  // The decimal digits are shifted, not rounded: 1500.000001 MHz is exactly 1500000001 Hz, while
  // 1500.0000001 MHz leaves 0.1 Hz over and has no whole value.
  const Case cases[] = {
      {"1.5GHZ", Unit::ghz, 1'500'000'000},
      {"1500.000001 MHz", Unit::mhz, 1'500'000'001},
      {"4221.503051mhz", Unit::mhz, 4'221'503'051},
      {"1e9", Unit::none, 1'000'000'000},
      {"+.5khz", Unit::khz, 500},
      {"2.2E+1 ghz", Unit::ghz, 22'000'000'000},
      {"000100", Unit::none, 100},
      {"-0.0", Unit::none, 0},
      {"1500.0000001MHZ", Unit::mhz, std::nullopt},  // a tenth of a hertz
      {"1e-3", Unit::none, std::nullopt},
      {"10 ms", Unit::ms, std::nullopt},  // milliseconds are a fraction of the base
  };
  for (const auto& c : cases) {
    const auto parsed = parse_line(std::string("FREQ ") + c.text);
    ASSERT_FALSE(parsed.error) << c.text;
    const Param& param = parsed.commands.at(0).params.at(0);
    ASSERT_EQ(param.kind, Param::Kind::number) << c.text;
    EXPECT_EQ(param.unit, c.unit) << c.text;
    // unit_exponent gives the power of ten of the suffix, 6 for MHz and 9 for GHz, and to_int64
    // yields nothing when a fraction remains.
    EXPECT_EQ(param.number.scaled(unit_exponent(param.unit)).to_int64(), c.hz) << c.text;
  }
  // Reals come out as the double nearest the decimal typed.
  const auto power = parse_line("POW -10.55DBM").commands.at(0).params.at(0);
  // Exact equality is intended: the literal is also the double nearest to -10.55.
  EXPECT_EQ(power.number.to_double(), -10.55);
  const auto dwell = parse_line("SWE:DWEL 0.1").commands.at(0).params.at(0);
  // Scaling by 10^3 comes before the conversion, so 0.1 s becomes exactly 100 and no binary
  // rounding of 0.1 is multiplied.
  EXPECT_EQ(dwell.number.scaled(3).to_double(), 100.0);
}

TEST(ScpiParser, MalformedDataIsRefusedWithItsCode) {
  struct Case {
    const char* line;
    int code;
  };
  // Exponents out of range give -123 in both directions, and so does one with too many digits to
  // fit an integer. An empty place in a list counts as missing, whether between commas or after
  // the last one.
  const Case cases[] = {
      {"FREQ 1.5XYZ", -131},
      {"FREQ 1.5.5", -103},
      {"FREQ .", -121},
      {"FREQ -", -121},
      {"FREQ 1E400", -123},
      {"FREQ 1E-400", -123},
      {"FREQ 1E99999999999999999999", -123},
      {"FREQ 12345678901234567890123456789012345678901234567890123456789012345", -124},
      {"FREQ #15hello", -168},
      {"FREQ \"1", -151},
      {"LIST:FREQ 1,,2", -109},
      {"LIST:FREQ 1,", -109},
      {"FREQ (1)", -101},
      {"FREQ 1GHZ,", -109},
      {":", -102},
      {"FREQ:", -102},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_line(c.line);
    // Must stop on failure, since the next line dereferences the error.
    ASSERT_TRUE(parsed.error) << c.line;
    EXPECT_EQ(parsed.error->code, c.code) << c.line;
  }
}

TEST(ScpiParser, WordsStringsAndTerminators) {
  // Covers the clean-up of parameters: blanks around commas are dropped, a doubled quote inside a
  // string stands for one, and the carriage return at the end does not become part of "on". Bare
  // words come out in upper case in word, while quoted strings keep their case in text.
  const auto parsed = parse_line("LIST:FREQ min , 'it''s' ,\"a\"\"b\";OUTP on\r");
  ASSERT_FALSE(parsed.error);
  ASSERT_EQ(parsed.commands.size(), 2u);
  const auto& params = parsed.commands[0].params;
  ASSERT_EQ(params.size(), 3u);
  EXPECT_EQ(params[0].word, "MIN");
  EXPECT_EQ(params[1].text, "it's");
  EXPECT_EQ(params[2].text, "a\"b");
  EXPECT_EQ(parsed.commands[1].params.at(0).word, "ON");
}

}  // namespace
}  // namespace zyl::server::scpi
