// Where the window looks for its images: a build tree keeps them beside the
// program, an installed package in its share folder, found from the program's
// own folder so any install prefix works.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>

#include "gui/shell/asset_path.hpp"

namespace fs = std::filesystem;
using zyl::gui::asset_path_from;
using zyl::gui::installed_asset_dir_from_program;

namespace {

// Builds a throwaway install tree with usr/bin as the program's folder. The tests pass that folder
// in, so the result does not depend on where the test program itself lies.
class AssetPathTest : public ::testing::Test {
 protected:
  // The variable is saved and then cleared, because a value from the developer's shell would
  // override the folders under test. An optional tells "not set" from "set but empty", so TearDown
  // can restore either.
  void SetUp() override {
    if (const char* saved = std::getenv("ZYL_ASSET_DIR")) saved_env_ = saved;
    unsetenv("ZYL_ASSET_DIR");
    root_ = fs::temp_directory_path() / ("zyl_asset_path_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "usr" / "bin");
  }
  void TearDown() override {
    if (saved_env_) setenv("ZYL_ASSET_DIR", saved_env_->c_str(), 1);
    else unsetenv("ZYL_ASSET_DIR");
    fs::remove_all(root_);
  }
  fs::path program_dir() const { return root_ / "usr" / "bin"; }
  fs::path beside() const { return program_dir() / "assets"; }
  // The relative part is joined to the program folder and its ".." steps resolved. The weak form
  // is needed because the share folder does not exist in every case.
  fs::path installed() const {
    return fs::weakly_canonical(program_dir() / installed_asset_dir_from_program());
  }

  fs::path root_;
  std::optional<std::string> saved_env_;
};

TEST_F(AssetPathTest, InstalledFolderLiesInTheShareFolderBesideTheProgramFolder) {
  // rfind with start position 0 can match only at the beginning, so this is a prefix test: the
  // path must be relative and climb out of bin.
  EXPECT_EQ(installed_asset_dir_from_program().rfind("../", 0), 0u) << installed_asset_dir_from_program();
  EXPECT_EQ(installed(), fs::weakly_canonical(root_ / "usr" / "share" / "zyl-signal-generator" / "assets"));
}

TEST_F(AssetPathTest, LooksBesideTheProgramThenInTheInstalledFolderThenTheSourceTree) {
  struct Case {
    const char* what;
    bool beside;
    bool installed;
    bool env;
    std::string expected_dir;
  };
  // This folder is never created. The case that uses it shows that the environment's choice is
  // taken without looking whether it exists, even with both other folders present.
  const fs::path env_dir = root_ / "resources";
  const Case cases[] = {
      {"build tree", true, false, false, beside().string()},
      {"installed package", false, true, false, installed().string()},
      {"both: the build tree wins", true, true, false, beside().string()},
      {"resource folder named by the environment", true, true, true, env_dir.string()},
      {"neither: the source tree", false, false, false, std::string(ZYL_SOURCE_DIR) + "/assets"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from neither folder. A folder left by the case before would change which
    // place is found first.
    fs::remove_all(beside());
    fs::remove_all(root_ / "usr" / "share");
    if (c.beside) fs::create_directories(beside());
    if (c.installed) fs::create_directories(installed());
    if (c.env) setenv("ZYL_ASSET_DIR", env_dir.c_str(), 1);
    else unsetenv("ZYL_ASSET_DIR");

    fs::path got = asset_path_from(program_dir().string(), "app_icon.png");
    // Both sides are resolved before comparing, as the installed path may still contain ".." and
    // the temporary folder may be reached through a symbolic link.
    EXPECT_EQ(fs::weakly_canonical(got.parent_path()), fs::weakly_canonical(c.expected_dir));
    EXPECT_EQ(got.filename(), "app_icon.png");
  }
}

}  // namespace
