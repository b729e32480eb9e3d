// The Windows files behind the sweep store: wide paths, the atomic replace
// and its clean-up.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "instrument/sweep_file.hpp"
#include "instrument/system.hpp"

namespace zyl::instrument {
namespace {

namespace fs = std::filesystem;

class SweepFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // A user folder may hold any character: the path is UTF-8 here and wide
    // on the system's side.
    folder = fs::temp_directory_path() /
             fs::path(u8"zyl-sweeps-\u00e9\u4e2d-" + std::u8string(reinterpret_cast<const char8_t*>(
                                                         std::to_string(std::chrono::steady_clock::now()
                                                                            .time_since_epoch()
                                                                            .count())
                                                             .c_str())));
    fs::create_directories(folder);
  }
  void TearDown() override { fs::remove_all(folder); }

  static SavedSweep list_of(std::vector<double> hz) {
    SavedSweep sweep;
    sweep.form = SweepFileForm::LIST;
    sweep.frequencies_hz = std::move(hz);
    return sweep;
  }

  fs::path folder;
};

TEST_F(SweepFolder, WritesReplacesListsAndDeletesUnderAWidePath) {
  const fs::path file = folder / fs::path(u8"\u00fcber.csv");
  write_sweep_file(file, list_of({1e9, 2e9}));
  EXPECT_EQ(read_sweep_file(file).frequencies_hz, (std::vector<double>{1e9, 2e9}));
  write_sweep_file(file, list_of({3e9}));
  EXPECT_EQ(read_sweep_file(file).frequencies_hz, (std::vector<double>{3e9}));
  // Only the target is left: no temporary, and the target is not hidden
  // like its temporary was.
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry.path());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.front().filename(), file.filename());
  EXPECT_EQ(list_sweep_files(folder), std::vector<std::string>{reinterpret_cast<const char*>(u8"\u00fcber.csv")});
  delete_sweep_file(file);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_THROW(delete_sweep_file(file), SweepFileError);
  EXPECT_THROW(read_sweep_file(file), SweepFileError);
}

TEST_F(SweepFolder, AFailedReplaceLeavesTheOldFileAndNoTemporary) {
  const fs::path file = folder / "kept.csv";
  write_sweep_file(file, list_of({1e9}));
  // A folder of the target's name cannot be replaced by a file.
  const fs::path blocked = folder / "blocked.csv";
  fs::create_directory(blocked);
  EXPECT_THROW(write_sweep_file(blocked, list_of({2e9})), SweepFileError);
  EXPECT_THROW(write_sweep_file(folder / "missing" / "x.csv", list_of({2e9})), SweepFileError);
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++count;
  EXPECT_EQ(count, 2u) << "only kept.csv and the folder";
  EXPECT_EQ(read_sweep_file(file).frequencies_hz, (std::vector<double>{1e9}));
}

}  // namespace
}  // namespace zyl::instrument
