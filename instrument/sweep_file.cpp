/*
 * Converts saved sweeps between CSV text and values, and handles the files that hold them. When
 * reading, the bytes are split into rows that remember their line numbers, and the first non-blank
 * row decides how the rest becomes a SavedSweep in hertz. Clamping is a separate later step that
 * turns this into megahertz within limits. When writing, megahertz values become a SavedSweep and
 * then complete text before the target is touched. The functions share no mutable state.
 */
#include "instrument/sweep_file.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>

#include "instrument/arguments.hpp"
#include "instrument/formatting.hpp"
#include "instrument/limits.hpp"
#include "instrument/parsing.hpp"
#include "instrument/quantities.hpp"
#include "instrument/system.hpp"
#include "instrument/utf8.hpp"

namespace zyl::instrument {

namespace {

// The smallest step a load applies, as the window holds it (MHz).
constexpr double MIN_STEP_MHZ = limits::FREQUENCY_STEP_HZ.minimum / HZ_PER_MHZ;
// Counted in bytes, so a long cell of multi-byte characters shows fewer than 40 of them.
constexpr std::size_t SHOWN_CELL_CHARS = 40;

// One CSV row with the line it starts on, for messages.
struct Row {
  // Counted from 1; after a quoted cell that spans lines, the next row's number jumps by more than
  // one.
  std::size_t line = 0;
  std::vector<std::string> cells;
};

std::string system_error_text(int error, const std::filesystem::path& path) {
  return std::system_category().message(error) + ": " + quote_repr(path.string());
}


// Comma-separated rows with double-quote quoting; CR LF, LF or CR end a row
// outside quotes. A quote after blanks still opens a quoted cell, since the
// blanks around a cell are not part of it. An unclosed quote runs to the end.
std::vector<Row> split_rows(std::string_view text) {
  std::vector<Row> rows;
  std::size_t line = 1;
  std::size_t i = 0;
  // Indexes without a bounds check, so the position must be tested against the size first.
  const auto at_line_end = [&](std::size_t k) { return text[k] == '\r' || text[k] == '\n'; };
  // Needs i on a line-end character. CR LF is consumed as a pair and counts as one line.
  const auto skip_line_end = [&] {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    ++i;
    ++line;
  };
  while (i < text.size()) {
    Row row;
    row.line = line;
    while (true) {
      std::string cell;
      // k looks past the blanks without moving i, so blanks before unquoted text stay in the cell
      // and are stripped by the users of the row.
      std::size_t k = i;
      while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
      if (k < text.size() && text[k] == '"') {
        i = k + 1;
        while (i < text.size()) {
          if (text[i] == '"') {
            // A doubled quote stands for one quote character: "a""b" in quotes gives a"b, and the
            // cell stays open.
            if (i + 1 < text.size() && text[i + 1] == '"') {
              cell += '"';
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          // In CR LF the CR is passed over here and the LF counts, so the pair adds one line.
          if (text[i] == '\n' || (text[i] == '\r' && !(i + 1 < text.size() && text[i + 1] == '\n'))) ++line;
          cell += text[i++];
        }
      }
      // Unquoted text, or what follows a closing quote, up to the separator.
      while (i < text.size() && text[i] != ',' && !at_line_end(i)) cell += text[i++];
      row.cells.push_back(std::move(cell));
      // A comma starts another cell even at the end of the text, so "5," gives two cells, the
      // second empty.
      if (i < text.size() && text[i] == ',') {
        ++i;
        continue;
      }
      // A line end that closes the text leaves i at the size, so no empty extra row follows.
      if (i < text.size()) skip_line_end();
      break;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// A row such as ",," is blank too, since its cells are all empty.
bool is_blank_row(const Row& row) {
  return std::all_of(row.cells.begin(), row.cells.end(), [](const std::string& cell) { return strip(cell).empty(); });
}

std::string shown_cell(const std::string& cell) {
  if (cell.size() <= SHOWN_CELL_CHARS) return quote_repr(cell);
  // Steps back over UTF-8 continuation bytes: when a two-byte character starts at byte 39, the cut
  // moves from 40 to 39 and drops it whole.
  std::size_t cut = SHOWN_CELL_CHARS;
  while (cut > 0 && (static_cast<unsigned char>(cell[cut]) & 0xC0) == 0x80) --cut;  // whole characters only
  return quote_repr(cell.substr(0, cut)) + "...";
}

// The index must lie within the row; it is not checked here. Messages count cells from 1, so index
// 0 is reported as cell 1.
double cell_number(const Row& row, std::size_t index) {
  const std::string cell = strip(row.cells[index]);
  const std::optional<double> value = parse_real(cell);
  const std::string where = "Line " + std::to_string(row.line) + ", cell " + std::to_string(index + 1);
  if (!value) throw SweepFileError(where + " is not a number: " + shown_cell(cell));
  // "inf", "nan" and overflowing exponents are no frequency or dwell.
  if (!std::isfinite(*value)) throw SweepFileError(where + " is not a finite number: " + shown_cell(cell));
  return *value;
}

std::vector<std::string> header_of(const Row& row) {
  std::vector<std::string> header;
  for (const auto& cell : row.cells) header.push_back(lower(strip(cell)));
  return header;
}

// Whole numbers as plain integers, everything else in the shortest form that
// reads back to the same double.
std::string number_text(double value) {
  if (!std::isfinite(value)) throw SweepFileError("Cannot save a value that is not a finite number: " + format_g(value));
  // Below 1e16 a whole value has at most 16 digits, which fits the buffer with its sign;
  // 2450123456.0 becomes "2450123456".
  if (value == std::trunc(value) && std::fabs(value) < 1e16) {
    char buffer[32];
    // Negative zero compares equal to 0.0, so it is written as "0" and not "-0".
    std::snprintf(buffer, sizeof buffer, "%.0f", value == 0.0 ? 0.0 : value);
    return buffer;
  }
  return shortest_real(value);
}

// If low exceeds high, low wins because max is applied last: 20 between 10 and 8 gives 10.
double clamp_between(double value, double low, double high) { return std::max(low, std::min(value, high)); }

// Letters and digits of any script, through the C library's Unicode tables.
bool is_letter_or_digit(char32_t code_point) {
  if (code_point < 0x80) return std::isalnum(static_cast<int>(code_point)) != 0;
  // Without the tables, other scripts are kept as they are: none of them is
  // a path separator.
  return is_unicode_letter_or_digit(code_point);
}

}  // namespace

std::string_view to_text(SweepFileForm form) {
  switch (form) {
    case SweepFileForm::LIST:
      return "list";
    case SweepFileForm::FREQUENCY:
      return "frequency";
    case SweepFileForm::BARE_LIST:
      return "bare_list";
  }
  return "list";
}

SavedSweep parse_sweep_file(std::string_view bytes) {
  // Tested before the byte-order mark is removed, so the mark counts towards the bound.
  if (bytes.size() > MAX_SWEEP_FILE_BYTES) {
    throw SweepFileError("Saved sweep file is larger than " + std::to_string(MAX_SWEEP_FILE_BYTES / 1024) + " KiB.");
  }
  // Left in place, the mark would become part of the first cell, which is compared with the header
  // words.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  if (!is_valid_utf8(bytes)) throw SweepFileError("Saved sweep file is not UTF-8 text.");

  std::vector<Row> rows = split_rows(bytes);
  // Rows carry their own line numbers, so dropping some does not shift the numbers in later
  // messages.
  std::erase_if(rows, is_blank_row);
  if (rows.size() < 2) throw SweepFileError(SWEEP_FILE_EMPTY);

  SavedSweep sweep;
  const std::vector<std::string> header = header_of(rows[0]);
  if (header == std::vector<std::string>{"mode", "list"}) {
    sweep.form = SweepFileForm::LIST;
    // Row 1 is the column title and is skipped unread; values start at row 2, and only the first
    // cell of each is used.
    for (std::size_t r = 2; r < rows.size(); ++r) {
      // split_rows gives each row at least one cell, so cells[0] exists.
      if (strip(rows[r].cells[0]).empty()) continue;
      sweep.frequencies_hz.push_back(cell_number(rows[r], 0));
    }
    if (sweep.frequencies_hz.empty()) throw SweepFileError(SWEEP_FILE_NO_FREQUENCIES);
    return sweep;
  }
  if (header == std::vector<std::string>{"mode", "frequency"}) {
    // The row count is tested first because rows[2] exists only then. Cells after the fourth and
    // rows after the third are ignored.
    if (rows.size() < 3 || rows[2].cells.size() < 4) throw SweepFileError(SWEEP_FILE_INCOMPLETE);
    sweep.form = SweepFileForm::FREQUENCY;
    sweep.start_hz = cell_number(rows[2], 0);
    sweep.stop_hz = cell_number(rows[2], 1);
    sweep.step_hz = cell_number(rows[2], 2);
    sweep.dwell_ms = cell_number(rows[2], 3);
    return sweep;
  }
  // Without a known header, row 0 is data too. Cells are taken row by row from left to right, so
  // "1e9,2e9" above "3e9" gives three frequencies in that order.
  sweep.form = SweepFileForm::BARE_LIST;
  for (const Row& row : rows) {
    for (std::size_t c = 0; c < row.cells.size(); ++c) {
      if (!strip(row.cells[c]).empty()) sweep.frequencies_hz.push_back(cell_number(row, c));
    }
  }
  if (sweep.frequencies_hz.empty()) throw SweepFileError(SWEEP_FILE_NO_FREQUENCIES);
  return sweep;
}

SavedSweep read_sweep_file(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(open_for_reading(path), &std::fclose);
  if (!file) throw SweepFileError(system_error_text(errno, path));
  std::string bytes;
  char buffer[16384];
  // One byte past the bound is enough to know the file is too large.
  while (bytes.size() <= MAX_SWEEP_FILE_BYTES) {
    // After 64 full buffers the text holds exactly 1048576 bytes, and the last pass asks for the
    // single byte that proves the file too large.
    const std::size_t wanted = std::min(sizeof buffer, MAX_SWEEP_FILE_BYTES + 1 - bytes.size());
    const std::size_t got = std::fread(buffer, 1, wanted, file.get());
    bytes.append(buffer, got);
    // A short count means end of file or an error; ferror tells them apart, so a partly read file
    // is not parsed.
    if (got < wanted) {
      if (std::ferror(file.get())) throw SweepFileError(system_error_text(errno, path));
      break;
    }
  }
  return parse_sweep_file(bytes);
}

LoadedSweep clamp_to_limits(const SavedSweep& sweep, const SweepFrequencyLimits& limits) {
  // With limits of 20 to 22000 MHz, a saved 5000000 Hz is 5 MHz and loads as 20 MHz.
  const auto frequency = [&](double hz) {
    return mhz_on_whole_hz(clamp_between(hz_to_mhz(hz), limits.minimum_mhz, limits.maximum_mhz));
  };
  LoadedSweep loaded;
  loaded.list = sweep.form != SweepFileForm::FREQUENCY;
  if (loaded.list) {
    for (double hz : sweep.frequencies_hz) loaded.list_mhz.push_back(frequency(hz));
    return loaded;
  }
  loaded.start_mhz = frequency(sweep.start_hz);
  loaded.stop_mhz = frequency(sweep.stop_hz);
  // The floor turns a saved step of zero or less into the smallest step.
  loaded.step_mhz = mhz_on_whole_hz(clamp_between(hz_to_mhz(sweep.step_hz), MIN_STEP_MHZ, limits.maximum_mhz));
  loaded.dwell_ms = sweep.dwell_ms;
  return loaded;
}

SavedSweep list_sweep_from_mhz(const std::vector<double>& list_mhz) {
  SavedSweep sweep;
  sweep.form = SweepFileForm::LIST;
  sweep.frequencies_hz = mhz_to_hz(list_mhz);
  return sweep;
}

SavedSweep frequency_sweep_from_mhz(double start_mhz, double stop_mhz, double step_mhz, double dwell_ms) {
  SavedSweep sweep;
  sweep.form = SweepFileForm::FREQUENCY;
  sweep.start_hz = mhz_to_hz(start_mhz);
  sweep.stop_hz = mhz_to_hz(stop_mhz);
  sweep.step_hz = mhz_to_hz(step_mhz);
  sweep.dwell_ms = dwell_ms;
  return sweep;
}

std::string format_sweep_file(const SavedSweep& sweep) {
  std::string text;
  if (sweep.form == SweepFileForm::FREQUENCY) {
    // The title row must stay, because parse_sweep_file takes the values from the third row.
    text = "mode,frequency\r\nstart_hz,stop_hz,step_hz,dwell_ms\r\n";
    text += number_text(sweep.start_hz) + "," + number_text(sweep.stop_hz) + "," + number_text(sweep.step_hz) + "," +
            number_text(sweep.dwell_ms) + "\r\n";
    return text;
  }
  if (sweep.frequencies_hz.empty()) throw SweepFileError(SWEEP_LIST_EMPTY);
  text = "mode,list\r\nfrequency_hz\r\n";
  for (double hz : sweep.frequencies_hz) text += number_text(hz) + "\r\n";
  return text;
}

void write_sweep_file(const std::filesystem::path& path, const SavedSweep& sweep) {
  const std::string text = format_sweep_file(sweep);
  // A hidden temporary next to the target: the rename then stays on one file
  // system and replaces the old file in one step.
  if (const std::error_code error = replace_file_contents(path, text)) {
    throw SweepFileError(system_error_text(error.value(), path));
  }
}

std::vector<std::string> list_sweep_files(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) throw SweepFileError(system_error_text(error.value(), folder));
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    std::error_code ignored;
    // The match is case-sensitive, so "A.CSV" is left out. An entry whose type cannot be read
    // counts as no folder and stays listed.
    if (name.size() >= 4 && name.ends_with(".csv") && !entry.is_directory(ignored)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void delete_sweep_file(const std::filesystem::path& path) {
  std::error_code error;
  // remove returns false without an error for a missing file; that case is made an error so it is
  // not taken for a deletion.
  if (!std::filesystem::remove(path, error) && !error) error = std::make_error_code(std::errc::no_such_file_or_directory);
  if (error) throw SweepFileError(system_error_text(error.value(), path));
}

std::string safe_csv_name(std::string_view name) {
  std::string text = strip(name);
  // Only one ending is dropped: "x.csv.csv" becomes "x.csv", whose dot is then replaced, giving
  // "x_csv.csv".
  if (text.size() >= 4 && text.compare(text.size() - 4, 4, ".csv") == 0) text.resize(text.size() - 4);
  std::string safe;
  for (std::size_t i = 0; i < text.size();) {
    char32_t code_point = 0;
    const std::size_t length = utf8_sequence_length(text, i, &code_point);
    if (length == 0) {  // a stray byte is no character
      safe += '_';
      ++i;
      continue;
    }
    const bool keep = code_point == ' ' || code_point == '-' || code_point == '_' || is_letter_or_digit(code_point);
    if (keep) {
      safe.append(text, i, length);
    } else {
      safe += '_';
    }
    i += length;
  }
  // Dropping the ending can expose a blank, as in "x .csv". A name of just ".csv" is empty by now
  // and is refused.
  safe = strip(safe);
  if (safe.empty()) throw SweepFileError(SWEEP_FILE_NAME_EMPTY);
  return safe + ".csv";
}

}  // namespace zyl::instrument
