/*
 * Turns one line of SCPI text into commands, stopping at the first error and keeping the commands
 * read before it. Parser moves a single position through the line: run() splits it at ';', unit()
 * reads a header and its parameters, and parameter() picks a reader by the first character.
 * Headers are upper-cased and matched against the command table, whose patterns are split into
 * nodes once and kept. Whether the parameters suit the command, in number, kind or range, is not
 * checked here. The header path passes from one unit to the next, so the order of units matters.
 */
#include "server/scpi_parser.hpp"

#include <array>
#include <cctype>
#include <cstdlib>
#include <limits>

#include "server/scpi_commands.hpp"

namespace zyl::server::scpi {

namespace {

// Each row with its header's nodes, split once; the common commands ("*IDN")
// by their name.
struct HeaderEntry {
  // Points into the static command table, which outlives this one and does not change.
  const CommandRow* row;
  std::vector<Node> nodes;
};

// Built on first use and then only read, so matching a header does not split the patterns again.
const std::vector<HeaderEntry>& header_table() {
  static const std::vector<HeaderEntry> table = [] {
    std::vector<HeaderEntry> out;
    for (const auto& row : command_rows()) {
      if (row.header[0] != '*') out.push_back({&row, header_nodes(row.header)});
    }
    return out;
  }();
  return table;
}

// An exact comparison: common commands have no short form and no path, and the name must already
// be in upper case.
const CommandRow* common_row(const std::string& name) {
  for (const auto& row : command_rows()) {
    if (row.header[0] == '*' && name == row.header) return &row;
  }
  return nullptr;
}

// The cast is needed because the <cctype> functions are undefined for negative values, which a
// plain char above 127 may have.
char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }
bool is_alpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_mnemonic_char(char c) { return is_alpha(c) || is_digit(c) || c == '_'; }

std::string to_upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = upper(c);
  return out;
}

// The short form is the capitals and digits of the pattern, the long form all of it. "FREQuency"
// takes FREQ and FREQUENCY, but not FREQU. The token must be in upper case.
bool mnemonic_matches(const std::string& form, const std::string& token) {
  std::string short_form;
  std::string long_form;
  for (const char c : form) {
    if (std::isupper(static_cast<unsigned char>(c)) || is_digit(c)) short_form += c;
    long_form += upper(c);
  }
  return token == short_form || token == long_form;
}

// Matches nodes from node on against tokens from token on, by recursion. An optional node is first
// tried as left out, then as present. For "FREQ:CW", SOURce is left out and FREQ matches; leaving
// out the last node would strand the token CW, so that node is matched as well.
bool match_nodes(const std::vector<Node>& nodes, std::size_t node, const std::vector<std::string>& tokens,
                 std::size_t token) {
  // Both sides must run out together; a leftover token means that the header is longer than the
  // pattern.
  if (node == nodes.size()) return token == tokens.size();
  if (nodes[node].optional && match_nodes(nodes, node + 1, tokens, token)) return true;
  if (token == tokens.size()) return false;
  for (const auto& form : nodes[node].forms) {
    if (mnemonic_matches(form, tokens[token])) return match_nodes(nodes, node + 1, tokens, token + 1);
  }
  return false;
}

// The first matching row in table order wins, so a new pattern must not overlap an earlier one.
const CommandRow* find_row(const std::vector<std::string>& tokens) {
  for (const auto& entry : header_table()) {
    if (match_nodes(entry.nodes, 0, tokens, 0)) return entry.row;
  }
  return nullptr;
}

// Reads one line, left to right; every step moves forward, so the cost is
// linear in the line's length.
class Parser {
 public:
  // Keeps a view and not a copy, so the text must outlive the parser. One carriage return at most
  // is removed.
  explicit Parser(std::string_view line) : text_(line) {
    if (!text_.empty() && text_.back() == '\r') text_.remove_suffix(1);
  }

  ParsedLine run() {
    ParsedLine out;
    std::vector<std::string> path;  // the previous command's nodes but its last
    while (true) {
      skip_blanks();
      if (at_end()) break;
      if (peek() == ';') {
        // Empty units are skipped without an error and leave the path as it was, so "FREQ:STAR
        // 1GHZ;;STOP 2GHZ" still works.
        ++pos_;  // an empty unit
        continue;
      }
      Command command;
      // The failed command is not added, even if its header and some of its parameters were
      // already read.
      if (auto failure = unit(command, path)) {
        out.error = std::move(failure);
        break;
      }
      out.commands.push_back(std::move(command));
      skip_blanks();
      if (at_end()) break;
      if (peek() != ';') {
        out.error = Failure{-103, {}};
        break;
      }
      ++pos_;
    }
    return out;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void skip_blanks() {
    while (!at_end() && is_blank(peek())) ++pos_;
  }

  // Reads one command and on success leaves the position at ';' or the end of the line. The caller
  // must have skipped blanks and made sure that a character is left.
  std::optional<Failure> unit(Command& command, std::vector<std::string>& path) {
    const std::size_t start = pos_;
    // Common commands leave the path alone: in "FREQ:STAR 1GHZ;*WAI;STOP 2GHZ" the last header
    // still resolves to FREQ:STOP.
    if (peek() == '*') {
      ++pos_;
      while (!at_end() && is_alpha(peek())) ++pos_;
      std::string name = to_upper(text_.substr(start, pos_ - start));
      if (!at_end() && peek() == '?') {
        command.query = true;
        ++pos_;
      }
      command.header = std::string(text_.substr(start, pos_ - start));
      const CommandRow* found = common_row(name);
      if (!found || (command.query ? !found->query : !found->set)) return Failure{-113, command.header};
      command.id = found->id;
    } else {
      bool rooted = false;
      if (peek() == ':') {
        rooted = true;
        ++pos_;
      }
      std::vector<std::string> tokens;
      while (true) {
        const std::size_t begin = pos_;
        // A header that breaks off where a mnemonic is due, as in "FREQ:", is a syntax error;
        // another character there, as in "FREQ:1", is an invalid one.
        if (at_end() || !is_alpha(peek())) return Failure{at_end() || peek() == ';' ? -102 : -101, {}};
        while (!at_end() && is_mnemonic_char(peek())) ++pos_;
        tokens.push_back(to_upper(text_.substr(begin, pos_ - begin)));
        if (at_end() || peek() != ':') break;
        ++pos_;
      }
      if (!at_end() && peek() == '?') {
        command.query = true;
        ++pos_;
      }
      command.header = std::string(text_.substr(start, pos_ - start));
      const CommandRow* entry = nullptr;
      std::vector<std::string> resolved;
      if (!rooted && !path.empty()) {
        // After ';' a header continues at the previous command's node; a
        // header that fits nowhere there is tried from the root.
        resolved = path;
        resolved.insert(resolved.end(), tokens.begin(), tokens.end());
        entry = find_row(resolved);
      }
      if (!entry) {
        resolved = tokens;
        entry = find_row(resolved);
      }
      // A known header used in a form its row does not allow gets the same -113 as an unknown one.
      if (!entry || (command.query ? !entry->query : !entry->set)) return Failure{-113, command.header};
      command.id = entry->id;
      // The path is made of the nodes typed or inherited, without optional ones left out. After
      // "FREQ:STAR" it is FREQ; after plain "FREQ" it is empty, so a following "MODE" is looked up
      // from the root and fails.
      resolved.pop_back();
      path = std::move(resolved);
    }
    // Parameters must be set off by a blank: "FREQ?MAX" is refused, "FREQ? MAX" is not.
    if (!at_end() && !is_blank(peek()) && peek() != ';') return Failure{-102, {}};
    skip_blanks();
    if (at_end() || peek() == ';') return std::nullopt;
    while (true) {
      Param param;
      if (auto failure = parameter(param)) return failure;
      command.params.push_back(std::move(param));
      skip_blanks();
      if (at_end() || peek() == ';') return std::nullopt;
      // Catches a second value without a comma, such as "1 2".
      if (peek() != ',') return Failure{-103, {}};
      ++pos_;
      skip_blanks();
      // A comma promises another parameter, so both "1," and "1,,2" end here.
      if (at_end() || peek() == ';' || peek() == ',') return Failure{-109, {}};
    }
  }

  std::optional<Failure> parameter(Param& param) {
    const char c = peek();
    if (c == '"' || c == '\'') return string_data(param);
    // '#' opens SCPI block data, which no command here takes, so it is refused before its content
    // is read.
    if (c == '#') return Failure{-168, {}};
    if (is_alpha(c)) {
      const std::size_t begin = pos_;
      while (!at_end() && is_mnemonic_char(peek())) ++pos_;
      param.kind = Param::Kind::word;
      param.word = to_upper(text_.substr(begin, pos_ - begin));
      return std::nullopt;
    }
    if (is_digit(c) || c == '+' || c == '-' || c == '.') return number(param);
    return Failure{-101, {}};
  }

  // Either quote may open a string and the same one must close it; doubled inside, it stands for
  // itself, so 'it''s' gives it's. Separators within the quotes are plain text.
  std::optional<Failure> string_data(Param& param) {
    const char quote = peek();
    ++pos_;
    param.kind = Param::Kind::text;
    while (!at_end()) {
      const char c = peek();
      ++pos_;
      if (c == quote) {
        if (!at_end() && peek() == quote) {
          param.text += quote;
          ++pos_;
          continue;
        }
        return std::nullopt;
      }
      param.text += c;
    }
    return Failure{-151, {}};
  }

  // Gathers the digits without the point and corrects the exponent afterwards. "1.50E3" gives
  // digits 150, fraction 2 and exponent 3, so 150 times 10^1; dropping the trailing zero leaves 15
  // times 10^2.
  std::optional<Failure> number(Param& param) {
    param.kind = Param::Kind::number;
    bool negative = false;
    if (peek() == '+' || peek() == '-') {
      negative = peek() == '-';
      ++pos_;
    }
    std::string digits;
    int fraction = 0;
    bool any = false;
    bool too_long = false;
    auto take = [&](char d) {
      any = true;
      if (digits.empty() && d == '0') return;  // leading zeros say nothing
      // A loose cap of 256 digits that bounds memory while reading. The real limit of 64 is
      // applied once trailing zeros are gone, so a 1 followed by 100 zeros is accepted.
      if (digits.size() >= MAX_NUMBER_DIGITS * 4) {
        too_long = true;
        return;
      }
      digits += d;
    };
    while (!at_end() && is_digit(peek())) take(text_[pos_++]);
    if (!at_end() && peek() == '.') {
      ++pos_;
      while (!at_end() && is_digit(peek())) {
        take(text_[pos_++]);
        // Counts dropped zeros too: "0.05" keeps only the digit 5, and the fraction of 2 puts it
        // in the right place.
        ++fraction;
      }
    }
    if (!any) return Failure{-121, {}};
    if (too_long) return Failure{-124, {}};
    long exponent = 0;
    if (!at_end() && (peek() == 'E' || peek() == 'e')) {
      std::size_t look = pos_ + 1;
      bool exp_negative = false;
      if (look < text_.size() && (text_[look] == '+' || text_[look] == '-')) {
        exp_negative = text_[look] == '-';
        ++look;
      }
      // The E belongs to the number only if a digit follows, after an optional sign. Otherwise the
      // position stays put and the letters are read as a suffix.
      if (look < text_.size() && is_digit(text_[look])) {
        pos_ = look;
        while (!at_end() && is_digit(peek())) {
          // Saturates: such an exponent is refused below anyway.
          if (exponent < 100000) exponent = exponent * 10 + (peek() - '0');
          ++pos_;
        }
        if (exp_negative) exponent = -exponent;
      }
    }
    Decimal value;
    // Only zeros were typed: sign and exponent are dropped, so "-0" and "0E999" both pass without
    // the checks below.
    if (digits.empty()) {
      value = Decimal{};
    } else {
      long exp10 = exponent - fraction;
      while (digits.size() > 1 && digits.back() == '0') {
        digits.pop_back();
        ++exp10;
      }
      if (digits.size() > MAX_NUMBER_DIGITS) return Failure{-124, {}};
      // The limit applies to the size of the value and not to the exponent as typed: 1E299 has
      // magnitude 300 and passes, 1E300 has 301 and is refused, while 0.001E302 passes.
      const long magnitude = exp10 + static_cast<long>(digits.size());
      if (magnitude > MAX_NUMBER_EXPONENT || magnitude < -MAX_NUMBER_EXPONENT) return Failure{-123, {}};
      value = Decimal::from_digits(negative, digits, exp10);
    }
    param.number = std::move(value);
    // A unit suffix, right after the number or after blanks.
    std::size_t look = pos_;
    while (look < text_.size() && is_blank(text_[look])) ++look;
    // The position moves past the blanks only when a letter follows. An unknown suffix is an error
    // here; whether a known one fits the parameter is left to the caller.
    if (look < text_.size() && is_alpha(text_[look])) {
      const std::size_t begin = look;
      while (look < text_.size() && is_mnemonic_char(text_[look])) ++look;
      const std::string suffix = to_upper(text_.substr(begin, look - begin));
      pos_ = look;
      const auto unit = instrument::unit_from_scpi_suffix(suffix);
      if (!unit) return Failure{-131, {}};
      param.unit = *unit;
      return std::nullopt;
    }
    return std::nullopt;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

// Returns string literals, so the pointer stays valid and must not be freed.
const char* standard_error_text(int code) {
  switch (code) {
    case 0: return "No error";
    case -100: return "Command error";
    case -101: return "Invalid character";
    case -102: return "Syntax error";
    case -103: return "Invalid separator";
    case -104: return "Data type error";
    case -108: return "Parameter not allowed";
    case -109: return "Missing parameter";
    case -113: return "Undefined header";
    case -120: return "Numeric data error";
    case -121: return "Invalid character in number";
    case -123: return "Exponent too large";
    case -124: return "Too many digits";
    case -131: return "Invalid suffix";
    case -138: return "Suffix not allowed";
    case -141: return "Invalid character data";
    case -151: return "Invalid string data";
    case -168: return "Block data not allowed";
    case -200: return "Execution error";
    case -203: return "Command protected";
    case -211: return "Trigger ignored";
    case -213: return "Init ignored";
    case -221: return "Settings conflict";
    case -222: return "Data out of range";
    case -224: return "Illegal parameter value";
    case -230: return "Data corrupt or stale";
    case -240: return "Hardware error";
    case -241: return "Hardware missing";
    case -300: return "Device-specific error";
    case -350: return "Queue overflow";
    case -363: return "Input buffer overrun";
    case -400: return "Query error";
    default: return "Unknown error";
  }
}

// The result holds its own copies of headers, words and texts, so the line may be reused once this
// returns.
ParsedLine parse_line(std::string_view line) { return Parser(line).run(); }

}  // namespace zyl::server::scpi
