/*
 * Checks the saved-sweep text format and its handling on disk. A sweep given in MHz is turned into
 * hertz, formatted, parsed back and then clamped to a unit's limits, which returns it to MHz;
 * parsing and clamping are separate steps, so the parser accepts values that no unit could play.
 * The tests without a fixture work on strings alone, while SweepFileOnDisk gives each test a
 * folder of its own for saving, loading, listing and deleting. Failures are expected as
 * SweepFileError with an exact message, and the small helpers turn that exception into a string to
 * compare.
 */
#include "instrument/sweep_file.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace zyl::instrument {
namespace {

namespace fs = std::filesystem;

// These limits are in MHz, while the parsed files hold hertz.
const SweepFrequencyLimits ZYL_7220{20.0, 22000.0};

// Gives the parser's refusal as a string, or a fixed marker when it accepts the text. Only
// SweepFileError is caught; an exception of another type escapes and fails the test.
std::string message_of(std::string_view text) {
  try {
    parse_sweep_file(text);
  } catch (const SweepFileError& error) {
    return error.what();
  }
  return "(no error)";
}

// Builds the expected parse result directly in hertz, without the MHz conversion under test. The
// fields of the frequency form keep their defaults, as they must after parsing a list.
SavedSweep list_of(std::vector<double> hz, SweepFileForm form = SweepFileForm::LIST) {
  SavedSweep sweep;
  sweep.form = form;
  sweep.frequencies_hz = std::move(hz);
  return sweep;
}

// Takes hertz and milliseconds as they are. Unlike frequency_sweep_from_mhz it can therefore carry
// fractional hertz, negative numbers or NaN into the formatter.
SavedSweep frequency_of(double start, double stop, double step, double dwell) {
  SavedSweep sweep;
  sweep.form = SweepFileForm::FREQUENCY;
  sweep.start_hz = start;
  sweep.stop_hz = stop;
  sweep.step_hz = step;
  sweep.dwell_ms = dwell;
  return sweep;
}

TEST(SweepFile, WritesBothFormsWithCrLf) {
  // 2450 MHz is written as 2450000000, in plain digits without an exponent, and the entries keep
  // the order given instead of being sorted.
  EXPECT_EQ(format_sweep_file(list_sweep_from_mhz({2450.0, 20.0})),
            "mode,list\r\nfrequency_hz\r\n2450000000\r\n20000000\r\n");
  EXPECT_EQ(format_sweep_file(frequency_sweep_from_mhz(100.0, 2000.0, 10.0, 500.0)),
            "mode,frequency\r\nstart_hz,stop_hz,step_hz,dwell_ms\r\n100000000,2000000000,10000000,500\r\n");
  // The MHz value as typed becomes the whole hertz, not its binary neighbour.
  EXPECT_EQ(format_sweep_file(list_sweep_from_mhz({2450.123456, 4221.503051})),
            "mode,list\r\nfrequency_hz\r\n2450123456\r\n4221503051\r\n");
  EXPECT_EQ(format_sweep_file(frequency_of(1e9, 2e9, 0.5, 12.25)),
            "mode,frequency\r\nstart_hz,stop_hz,step_hz,dwell_ms\r\n1000000000,2000000000,0.5,12.25\r\n");
}

TEST(SweepFile, ValuesReadBackExactly) {
  // All entries lie within 20 to 22000 MHz, so clamping must leave them alone. The comparison is
  // exact: MHz to hertz to text and back has to end at the same double.
  const std::vector<double> list = {2450.123456, 20.0, 20.000001, 21999.999999, 4221.503051, 16474.544948};
  const LoadedSweep listed = clamp_to_limits(parse_sweep_file(format_sweep_file(list_sweep_from_mhz(list))), ZYL_7220);
  EXPECT_TRUE(listed.list);
  EXPECT_EQ(listed.list_mhz, list);

  // A step of 0.000001 MHz is 1 Hz, the smallest step clamping lets through, so it must come back
  // unchanged.
  const LoadedSweep swept = clamp_to_limits(
      parse_sweep_file(format_sweep_file(frequency_sweep_from_mhz(100.000001, 2450.123456, 0.000001, 7.5))), ZYL_7220);
  EXPECT_FALSE(swept.list);
  EXPECT_EQ(swept.start_mhz, 100.000001);
  EXPECT_EQ(swept.stop_mhz, 2450.123456);
  EXPECT_EQ(swept.step_mhz, 0.000001);
  EXPECT_EQ(swept.dwell_ms, 7.5);

  // Any double survives the text form, fractional hertz and odd dwells included.
  for (double value : {0.1, 1e-7, 123456789.123, 1e17, 3.0e22, 1e-300, -2.5}) {
    // Compared before clamp_to_limits, which would alter values such as 1e-300 or -2.5. One value
    // fills all four fields, so each column is checked with it.
    const SavedSweep read = parse_sweep_file(format_sweep_file(frequency_of(value, value, value, value)));
    EXPECT_EQ(read, frequency_of(value, value, value, value)) << value;
  }
}

TEST(SweepFile, ReadsEveryAcceptedSpelling) {
  struct Case {
    const char* name;
    std::string text;
    SavedSweep expected;
  };
  // The first row that is not blank decides the form: exactly two cells, "mode" and "list" or
  // "frequency" in any case, or else a bare list. Blank rows go first, then the row after the
  // header is skipped unread; otherwise ",," would take its place and "frequency_hz" would be
  // parsed as a number. In a list with a header only the first cell counts, so "1e9,junk", ",3e9"
  // and "2e9,," give 1e9 and 2e9. A bare list takes every filled cell, left to right and row by
  // row.
  const Case cases[] = {
      {"CR LF", "mode,list\r\nfrequency_hz\r\n2450000000\r\n20000000\r\n", list_of({2.45e9, 2e7})},
      {"LF", "mode,list\nfrequency_hz\n2450000000\n20000000\n", list_of({2.45e9, 2e7})},
      {"CR only, no final line end", "mode,list\rfrequency_hz\r1e9\r2e9", list_of({1e9, 2e9})},
      {"byte-order mark", "\xEF\xBB\xBFmode,list\r\nfrequency_hz\r\n1e9\r\n", list_of({1e9})},
      {"header in any case with blanks", " MODE , List \r\nfrequency_hz\r\n1e9\r\n", list_of({1e9})},
      {"quoted cells", "\"mode\",\"list\"\r\n\"frequency_hz\"\r\n\"1e9\"\r\n \"2e9\" \r\n", list_of({1e9, 2e9})},
      {"exponents and signs", "mode,list\nx\n1e+08\n2.5E9\n+3.0e+009\n.5e9\n7.\n", list_of({1e8, 2.5e9, 3e9, 5e8, 7.0})},
      {"blanks around numbers", "mode,list\nx\n  1000000000\t\n\t2e9 \n", list_of({1e9, 2e9})},
      {"second row skipped whatever it holds", "mode,list\nnot,a,number\n1e9\n", list_of({1e9})},
      {"blank rows dropped anywhere", "\n \nmode,list\n,,\nfrequency_hz\n\n1e9\n , \n2e9\n", list_of({1e9, 2e9})},
      {"list rows: first cell only, other cells ignored", "mode,list\nx\n1e9,junk\n,3e9\n2e9,,\n", list_of({1e9, 2e9})},
      {"frequency form", "mode,frequency\nstart_hz,stop_hz,step_hz,dwell_ms\n100000000,2000000000,10000000,500\n",
       frequency_of(1e8, 2e9, 1e7, 500)},
      {"frequency form: header names and further rows ignored", "Mode,FREQUENCY\nq\n1e8, 2e8 ,\"1e6\",0.5,extra\nzz\n",
       frequency_of(1e8, 2e8, 1e6, 0.5)},
      {"bare list, row by row and left to right", "1e9,2e9\n\n3e9,,4e9\n", list_of({1e9, 2e9, 3e9, 4e9}, SweepFileForm::BARE_LIST)},
      {"bare list in one column", "1e9\r\n2e9\r\n", list_of({1e9, 2e9}, SweepFileForm::BARE_LIST)},
      {"bare list with a byte-order mark", "\xEF\xBB\xBF" "5e10\n1e9\n", list_of({5e10, 1e9}, SweepFileForm::BARE_LIST)},
  };
  for (const auto& c : cases) {
    try {
      // A refusal is caught inside the loop so that it is reported with the name of its case and
      // the remaining cases still run.
      EXPECT_EQ(parse_sweep_file(c.text), c.expected) << c.name;
    } catch (const SweepFileError& error) {
      ADD_FAILURE() << c.name << ": " << error.what();
    }
  }
}

TEST(SweepFile, RefusesBadFilesWithTheirMessage) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"nothing", "", "Saved sweep file is empty."},
      {"only blank rows", "\r\n  \r\n,,\r\n", "Saved sweep file is empty."},
      {"a byte-order mark alone", "\xEF\xBB\xBF", "Saved sweep file is empty."},
      {"one bare row", "1e9,2e9\r\n", "Saved sweep file is empty."},
      {"a header alone", "mode,list\r\n", "Saved sweep file is empty."},
      {"list without entries", "mode,list\r\nfrequency_hz\r\n", "Saved list has no frequencies."},
      {"list entries without first cells", "mode,list\r\nfrequency_hz\r\n,1e9\r\n", "Saved list has no frequencies."},
      {"frequency form without values", "mode,frequency\r\nstart_hz,stop_hz,step_hz,dwell_ms\r\n",
       "Saved frequency sweep is incomplete."},
      {"frequency form with three values", "mode,frequency\r\nx\r\n1e8,2e8,1e6\r\n", "Saved frequency sweep is incomplete."},
      {"a word in a list", "mode,list\r\nfrequency_hz\r\n1e9\r\nabc\r\n", "Line 4, cell 1 is not a number: 'abc'"},
      {"a word in the frequency form", "mode,frequency\nx\n1e8,2e8,fast,5\n", "Line 3, cell 3 is not a number: 'fast'"},
      {"an empty cell in the frequency form", "mode,frequency\nx\n1e8,,1e6,5\n", "Line 3, cell 2 is not a number: ''"},
      {"not finite", "mode,list\nx\ninf\n", "Line 3, cell 1 is not a finite number: 'inf'"},
      {"overflowing exponent", "mode,list\nx\n1e400\n", "Line 3, cell 1 is not a finite number: '1e400'"},
      {"hex and separators are not decimal", "1e9\n0x10\n", "Line 2, cell 1 is not a number: '0x10'"},
      {"a header with a trailing comma is a bare list", "mode,list,\r\nfrequency_hz\r\n1e9\r\n",
       "Line 1, cell 1 is not a number: 'mode'"},
      {"line numbers count blank lines and quoted line ends", "1e9\n\n\" 2e9\r\n\"\nbad\n",
       "Line 5, cell 1 is not a number: 'bad'"},
      {"a comma inside quotes stays in its cell", "1e9\n\"2e9,3e9\"\n", "Line 2, cell 1 is not a number: '2e9,3e9'"},
      {"a doubled quote is one quote", "1e9\n\"a\"\"b\"\n", "Line 2, cell 1 is not a number: 'a\"b'"},
      {"control bytes", std::string("1e9\n\0\x01\n", 7), "Line 2, cell 1 is not a number: '\\x00\\x01'"},
      {"a long cell is shortened", "1e9\n" + std::string(100, '7') + "x\n",
       "Line 2, cell 1 is not a number: '" + std::string(40, '7') + "'..."},
      {"binary garbage", "\x89PNG\r\n\x1a\n\xff\xfe\x00", "Saved sweep file is not UTF-8 text."},
      {"a broken byte after good text", "mode,list\nx\n1e9\xC3\n", "Saved sweep file is not UTF-8 text."},
      {"too large", std::string(MAX_SWEEP_FILE_BYTES + 1, '\n'), "Saved sweep file is larger than 1024 KiB."},
  };
  // The oversized case consists of line ends alone, so its message also shows that the size is
  // checked before the rows: otherwise the text would be reported as empty.
  for (const auto& c : cases) EXPECT_EQ(message_of(c.text), c.message) << c.name;
  // Right at the bound the text is still read.
  EXPECT_EQ(message_of(std::string(MAX_SWEEP_FILE_BYTES - 8, ' ') + "\n1\n2\n3\n"), "(no error)");
}

TEST(SweepFile, ClampsLoadedValuesToTheUnit) {
  // The limits and expected results are in MHz, the file in hertz. For list cases the last four
  // numbers are fillers that are not compared.
  struct Case {
    const char* name;
    SavedSweep file;
    SweepFrequencyLimits limits;
    std::vector<double> list_mhz;
    double start, stop, step, dwell;
  };
  // Values out of range are moved to the nearest limit, not dropped, so three entries at or below
  // the minimum give three times 20. Frequencies are rounded to whole hertz: 2450123456.4 becomes
  // 2450.123456 MHz and 2450123456.5 becomes 2450.123457. The step has its own range, from 1 Hz to
  // the unit's maximum frequency, so 0 turns into 0.000001 MHz. The dwell passes through
  // untouched, even when negative.
  const Case cases[] = {
      {"50 GHz on a ZYL-7220", list_of({5e10}, SweepFileForm::BARE_LIST), ZYL_7220, {22000.0}, 0, 0, 0, 0},
      {"50 GHz on a ZYL-7420", list_of({5e10}), {20.0, 42000.0}, {42000.0}, 0, 0, 0, 0},
      {"below the minimum and negative", list_of({1e6, -5.0, 2e7}), ZYL_7220, {20.0, 20.0, 20.0}, 0, 0, 0, 0},
      {"fractional hertz onto the grid", list_of({2450123456.4, 2450123456.5}), ZYL_7220, {2450.123456, 2450.123457},
       0, 0, 0, 0},
      {"frequency sweep inside the limits", frequency_of(1e8, 2e9, 1e7, 500), ZYL_7220, {}, 100.0, 2000.0, 10.0, 500.0},
      {"start and stop clamped, step at least 1 Hz, dwell as given", frequency_of(1e3, 9e10, 0.0, -3.0), ZYL_7220, {},
       20.0, 22000.0, 0.000001, -3.0},
      {"step at most the maximum frequency", frequency_of(1e8, 2e8, 1e12, 1e6), ZYL_7220, {}, 100.0, 200.0, 22000.0,
       1e6},
  };
  for (const auto& c : cases) {
    const LoadedSweep loaded = clamp_to_limits(c.file, c.limits);
    // Both list forms end up as a plain list; after clamping nothing tells a bare list from one
    // with a header.
    EXPECT_EQ(loaded.list, c.file.form != SweepFileForm::FREQUENCY) << c.name;
    EXPECT_EQ(loaded.list_mhz, c.list_mhz) << c.name;
    if (!loaded.list) {
      EXPECT_EQ(loaded.start_mhz, c.start) << c.name;
      EXPECT_EQ(loaded.stop_mhz, c.stop) << c.name;
      EXPECT_EQ(loaded.step_mhz, c.step) << c.name;
      EXPECT_EQ(loaded.dwell_ms, c.dwell) << c.name;
    }
  }
}

TEST(SweepFile, RefusesToWriteWhatCannotBeReadBack) {
  // The counterpart of message_of for the writing side.
  const auto message = [](const SavedSweep& sweep) {
    try {
      format_sweep_file(sweep);
    } catch (const SweepFileError& error) {
      return std::string(error.what());
    }
    return std::string("(no error)");
  };
  EXPECT_EQ(message(list_sweep_from_mhz({})), "The sweep list is empty.");
  EXPECT_EQ(message(list_of({}, SweepFileForm::BARE_LIST)), "The sweep list is empty.");
  // The parser refuses numbers that are not finite, so writing NaN would produce a file that could
  // not be loaded again.
  EXPECT_EQ(message(frequency_of(1e9, 2e9, 1e6, std::nan(""))),
            "Cannot save a value that is not a finite number: nan");
  // A frequency sweep never needs the list.
  EXPECT_EQ(message(frequency_sweep_from_mhz(100, 200, 1, 5)), "(no error)");
}

// Gives each test its own folder, named after the process and the test, so that parallel runs do
// not disturb each other and names() sees only what the test itself created.
class SweepFileOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("zyl_sweep_file_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers of an earlier run that had the same process number would otherwise show up in the
    // listings.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Reads the raw bytes instead of going through read_sweep_file, so a check for an unchanged file
  // does not depend on the parser. A file that cannot be opened gives an empty string.
  static std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Lists everything in the folder, not just sweeps, so a temporary file left by a save is
  // noticed. Directory iteration has no fixed order, hence the sort.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder_)) found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  }
  // Catches SweepFileError alone: a std::filesystem error that reached the caller unwrapped would
  // fail the test.
  static std::string error_of(const std::function<void()>& action) {
    try {
      action();
    } catch (const SweepFileError& error) {
      return error.what();
    }
    return "(no error)";
  }

  fs::path folder_;
};

TEST_F(SweepFileOnDisk, SavesReplacesAndLoads) {
  // The name is trimmed and its ending is not doubled, so the file is "My run.csv".
  const fs::path path = folder_ / safe_csv_name(" My run.csv ");
  write_sweep_file(path, list_sweep_from_mhz({2450.0, 20.0}));
  EXPECT_EQ(contents(path), "mode,list\r\nfrequency_hz\r\n2450000000\r\n20000000\r\n");
  EXPECT_EQ(read_sweep_file(path), list_of({2.45e9, 2e7}));

  // Saving under the same name replaces the file without a trace of the old one.
  write_sweep_file(path, frequency_sweep_from_mhz(100.0, 2000.0, 10.0, 500.0));
  EXPECT_EQ(read_sweep_file(path), frequency_of(1e8, 2e9, 1e7, 500));
  EXPECT_EQ(names(), std::vector<std::string>{"My run.csv"});
}

TEST_F(SweepFileOnDisk, AFailedSaveLeavesTheOldFile) {
  const fs::path path = folder_ / "keep.csv";
  write_sweep_file(path, list_sweep_from_mhz({1000.0}));
  const std::string before = contents(path);

  // An empty list is refused before anything is created.
  EXPECT_EQ(error_of([&] { write_sweep_file(path, list_sweep_from_mhz({})); }), "The sweep list is empty.");
  EXPECT_EQ(contents(path), before);

  // A disk that fills up mid-write: the file-size limit makes write() fail.
  std::vector<double> many(500, 2450.123456);
  // The 500 entries take 12 bytes each with their line ends, about 6000 bytes in all and far over
  // the limit of 64 set below. The old limit is kept to be put back.
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Exceeding the file-size limit raises SIGXFSZ, which by default ends the process. With the
  // signal ignored, write() returns an error instead.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
  // soft one again without privileges.
  rlimit small = old_limit;
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit applies to the whole process, including test output sent to a file. The error is
  // therefore only stored here and compared after the limit and the handler are restored.
  const std::string error = error_of([&] { write_sweep_file(path, list_sweep_from_mhz(many)); });
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  // The message names the target the caller asked for, not the temporary file that was being
  // written.
  EXPECT_EQ(error, "File too large: '" + path.string() + "'");
  EXPECT_EQ(contents(path), before);
  EXPECT_EQ(names(), std::vector<std::string>{"keep.csv"});  // no temporary left behind

  // A folder that does not exist.
  const fs::path nowhere = folder_ / "missing" / "x.csv";
  EXPECT_EQ(error_of([&] { write_sweep_file(nowhere, list_sweep_from_mhz({1000.0})); }),
            "No such file or directory: '" + nowhere.string() + "'");
  // A target that cannot be replaced: the temporary goes again.
  fs::create_directories(folder_ / "taken.csv" / "inside");
  // A regular file cannot be renamed over a directory, so the save fails at its last step, after
  // the temporary has been written.
  EXPECT_EQ(error_of([&] { write_sweep_file(folder_ / "taken.csv", list_sweep_from_mhz({1000.0})); }),
            "Is a directory: '" + (folder_ / "taken.csv").string() + "'");
  EXPECT_EQ(names(), (std::vector<std::string>{"keep.csv", "taken.csv"}));
}

TEST_F(SweepFileOnDisk, ReadingFailsCleanly) {
  EXPECT_EQ(error_of([&] { read_sweep_file(folder_ / "none.csv"); }),
            "No such file or directory: '" + (folder_ / "none.csv").string() + "'");
  EXPECT_EQ(error_of([&] { read_sweep_file(folder_); }), "Is a directory: '" + folder_.string() + "'");
  // A huge file is not read to its end.
  const fs::path huge = folder_ / "huge.csv";
  {
    // The inner scope closes the stream, which flushes the data before the file is read.
    std::ofstream out(huge, std::ios::binary);
    const std::string block(1 << 16, '1');
    // 64 lines of 65536 digits make about 4 MiB, four times the allowed size.
    for (int i = 0; i < 64; ++i) out << block << "\n";
  }
  EXPECT_EQ(error_of([&] { read_sweep_file(huge); }), "Saved sweep file is larger than 1024 KiB.");
}

TEST_F(SweepFileOnDisk, ListsAndDeletesSavedSweeps) {
  for (const char* name : {"b.csv", "A.csv", "a.csv", "notes.txt", "x.CSV", ".csv", "\xC3\x9C.csv"}) {
    std::ofstream(folder_ / name) << "1e9\n2e9\n";
  }
  fs::create_directories(folder_ / "folder.csv");
  // Only regular files ending in exactly ".csv" are listed: "x.CSV", "notes.txt" and the directory
  // "folder.csv" are left out. The order is by bytes, so "A" comes before "a" and the non-ASCII
  // name last. Having both "A.csv" and "a.csv" requires a case-sensitive file system.
  EXPECT_EQ(list_sweep_files(folder_), (std::vector<std::string>{".csv", "A.csv", "a.csv", "b.csv", "\xC3\x9C.csv"}));

  delete_sweep_file(folder_ / "a.csv");
  EXPECT_EQ(list_sweep_files(folder_), (std::vector<std::string>{".csv", "A.csv", "b.csv", "\xC3\x9C.csv"}));
  // Deleting a file that is already gone is an error, not a silent success.
  EXPECT_EQ(error_of([&] { delete_sweep_file(folder_ / "a.csv"); }),
            "No such file or directory: '" + (folder_ / "a.csv").string() + "'");
  EXPECT_EQ(error_of([&] { list_sweep_files(folder_ / "none"); }),
            "No such file or directory: '" + (folder_ / "none").string() + "'");
}

TEST(SweepFileName, MakesASafeFileName) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: refused
  };
  // Outer blanks go first, then one ".csv" ending, then blanks again: "_ .csv" gives "_" before
  // the ending is put back. The ending is matched by case and removed once, so "run.CSV" becomes
  // "run_CSV.csv" and "run.csv.csv" becomes "run_csv.csv". Letters and digits of any script,
  // blanks, "-" and "_" stay; every other character turns into one underscore, even if it takes
  // three bytes. A name with nothing left is refused.
  const Case cases[] = {
      {"  My run.csv  ", "My run.csv"},
      {"a/b", "a_b.csv"},
      {"..", "__.csv"},
      {"../../etc/passwd", "______etc_passwd.csv"},
      {"C:\\temp\\x", "C__temp_x.csv"},
      {"run.CSV", "run_CSV.csv"},
      {"run.csv.csv", "run_csv.csv"},
      {"tab\tinside", "tab_inside.csv"},
      {"Mess-ung_2 Ü", "Mess-ung_2 Ü.csv"},
      {"測定 ٣", "測定 ٣.csv"},
      {"a\xE2\x88\x95" "b", "a_b.csv"},  // a division slash looks like a separator
      {"bad\xFF" "byte", "bad_byte.csv"},
      {"_ .csv", "_.csv"},
      {"", nullptr},
      {"   ", nullptr},
      {".csv", nullptr},
      {"  .csv ", nullptr},
  };
  for (const auto& c : cases) {
    if (c.file == nullptr) {
      try {
        safe_csv_name(c.name);
        ADD_FAILURE() << "accepted '" << c.name << "'";
      } catch (const SweepFileError& error) {
        EXPECT_STREQ(error.what(), "Enter a file name.") << c.name;
      }
    } else {
      EXPECT_EQ(safe_csv_name(c.name), c.file) << c.name;
    }
  }
}

}  // namespace
}  // namespace zyl::instrument
