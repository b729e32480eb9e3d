#pragma once

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zyl::instrument {

// Saved sweep files: the program's own CSV format for a sweep list or a
// frequency sweep, shared by the window and the command-line tools.
//
// Written form (UTF-8, no byte-order mark, CR LF line ends, no quoting):
//   mode,list                                 mode,frequency
//   frequency_hz                              start_hz,stop_hz,step_hz,dwell_ms
//   <Hz>                                      <Hz>,<Hz>,<Hz>,<ms>
//   ...
// On reading, a file that names neither form is a bare list: every non-blank
// cell is a frequency in Hz. Reading is all or nothing: a failure throws and
// leaves nothing behind for the caller to apply.

// Every failure of this file's functions, carrying the operator's message.
class SweepFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class SweepFileForm { LIST, FREQUENCY, BARE_LIST };

// "list", "frequency", "bare_list".
std::string_view to_text(SweepFileForm form);

// A sweep as the file holds it, in the file's units and before any clamping.
// LIST and BARE_LIST use `frequencies_hz` only; FREQUENCY uses the other four.
struct SavedSweep {
  SweepFileForm form = SweepFileForm::LIST;
  std::vector<double> frequencies_hz;
  double start_hz = 0.0;
  double stop_hz = 0.0;
  double step_hz = 0.0;
  double dwell_ms = 0.0;

  bool operator==(const SavedSweep&) const = default;
};

// Reading stops beyond this size; real files hold at most a few kilobytes.
inline constexpr std::size_t MAX_SWEEP_FILE_BYTES = 1024 * 1024;

// Messages of the format, as the operator sees them.
inline constexpr const char* SWEEP_FILE_EMPTY = "Saved sweep file is empty.";
inline constexpr const char* SWEEP_FILE_NO_FREQUENCIES = "Saved list has no frequencies.";
inline constexpr const char* SWEEP_FILE_INCOMPLETE = "Saved frequency sweep is incomplete.";
inline constexpr const char* SWEEP_LIST_EMPTY = "The sweep list is empty.";
inline constexpr const char* SWEEP_FILE_NAME_EMPTY = "Enter a file name.";

// --- reading -----------------------------------------------------------------

// Parses the bytes of a saved sweep file. Accepts a leading byte-order mark,
// any line ending, double-quoted cells, blanks around cells and any decimal
// number with or without exponent. Rows that are blank after trimming are
// dropped. Throws SweepFileError with the format's message, or, for a cell
// that is not a finite decimal number, "Line N, cell M is not a number: '...'".
// Text longer than MAX_SWEEP_FILE_BYTES or not UTF-8 is refused.
SavedSweep parse_sweep_file(std::string_view bytes);

// Reads and parses a file. At most MAX_SWEEP_FILE_BYTES are read; a larger
// file, or one that cannot be read, throws SweepFileError.
SavedSweep read_sweep_file(const std::filesystem::path& path);

// --- the window's values -------------------------------------------------------

// The unit's frequency limits in MHz, as the window holds them.
struct SweepFrequencyLimits {
  double minimum_mhz = 20.0;
  double maximum_mhz = 22000.0;
};

// A loaded sweep in the window's units, clamped as a load applies it:
// frequencies clamped to the limits, the step to [0.000001, maximum] MHz,
// the dwell unchanged (the unit checks it when the sweep is sent). Clamped
// values are then put on the whole-hertz grid, the unit's resolution.
struct LoadedSweep {
  bool list = true;  // "List" mode; false for "Frequency"
  std::vector<double> list_mhz;
  double start_mhz = 0.0;
  double stop_mhz = 0.0;
  double step_mhz = 0.0;
  double dwell_ms = 0.0;
};

LoadedSweep clamp_to_limits(const SavedSweep& sweep, const SweepFrequencyLimits& limits);

// --- writing -----------------------------------------------------------------

// The two written forms built from the window's MHz values, converted to
// whole hertz exactly (2450.123456 MHz is stored as 2450123456).
SavedSweep list_sweep_from_mhz(const std::vector<double>& list_mhz);
SavedSweep frequency_sweep_from_mhz(double start_mhz, double stop_mhz, double step_mhz, double dwell_ms);

// The file text of a LIST or FREQUENCY sweep (a BARE_LIST is written as a
// list). Every number is written so that it reads back to the same double.
// Throws SweepFileError "The sweep list is empty." for a list without
// entries, and for a value that is not finite.
std::string format_sweep_file(const SavedSweep& sweep);

// Writes the file through a temporary file in the same folder renamed over
// `path`, so an existing file is replaced whole or not at all. The text is
// built (and refused) before anything is created. File-system failures throw
// SweepFileError with the system's text and the path.
void write_sweep_file(const std::filesystem::path& path, const SavedSweep& sweep);

// --- the folder of saved sweeps -----------------------------------------------

// Names of the files in `folder` that end in ".csv", sorted in character
// (byte) order. Folders are left out. A folder that cannot be read throws
// SweepFileError with the system's text.
std::vector<std::string> list_sweep_files(const std::filesystem::path& folder);

// Removes a saved sweep file; a failure throws SweepFileError with the
// system's text and the path.
void delete_sweep_file(const std::filesystem::path& path);

// --- file names --------------------------------------------------------------

// The file name for an operator's name: trimmed, a lower-case ".csv" ending
// dropped, every character other than a letter or digit (any script), a
// space, "-" or "_" replaced by "_", trimmed again, ".csv" appended. The
// result never holds a path separator and is never "." or "..". Throws
// SweepFileError "Enter a file name." when nothing is left.
std::string safe_csv_name(std::string_view name);

}  // namespace zyl::instrument
