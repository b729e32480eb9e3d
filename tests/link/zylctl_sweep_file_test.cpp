/*
 * Runs zylctl's sweep-file commands and checks their exit status, exact output and the bytes they
 * save. A sweep can sit in three places here: a CSV file in the test's folder, the simulated unit,
 * and the setup the windows share on the server. The send command copies a file to the unit and
 * the shared setup, save writes a file from the unit or, with --shared, from the setup, and show
 * prints a file. A test changes one of these places through zylctl, then reads the others directly
 * through the fixture's unit and server.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "link_test_support.hpp"
#include "tests/support/server_fixture.hpp"

namespace zyl::link {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;

// zylctl's sweep-file commands against the fixture's simulated ZYL-7220,
// with files in a folder of the test's own.
class ZylctlSweepFileTest : public testing::ServerFixture {
 protected:
  // The process id and the test's name go into the folder's name, so tests running at the same
  // time in separate processes do not share files.
  void SetUp() override {
    ServerFixture::SetUp();
    folder_ = fs::temp_directory_path() / ("zyl_zylctl_sweep_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a folder left by a run that never reached TearDown could have
    // this name; its files must not pass for this test's.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    fs::remove_all(folder_);
    ServerFixture::TearDown();
  }

  ProgramRun zylctl(const std::string& arguments) { return testing::run_zylctl(server->port(), arguments); }

  // Writes a file and returns its path in single quotes, ready for a command line: case names such
  // as "no frequencies" put a space in it. Binary mode keeps each \r\n as given, and the temporary
  // stream closes at the end of its statement, so the text is on disk before zylctl opens it.
  std::string file(const std::string& name, const std::string& text) const {
    const fs::path path = folder_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return "'" + path.string() + "'";
  }
  // A file that cannot be opened reads as an empty string, so a save that wrote nothing fails the
  // comparison with the expected text.
  std::string contents(const std::string& name) const {
    std::ifstream in(folder_ / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path folder_;
};

TEST_F(ZylctlSweepFileTest, ShowPrintsTheFileAsItStands) {
  struct Case {
    const char* name;
    std::string text;
    int status;
    std::string output;
  };
  const Case cases[] = {
      {"list", "mode,list\r\nfrequency_hz\r\n2450123456\r\n5e10\r\n", 0,
       R"({"form": "list", "frequency_hz": [2450123456.0, 50000000000.0]})"},
      {"frequency", "mode,frequency\r\nstart_hz,stop_hz,step_hz,dwell_ms\r\n1e8,2e9,1e7,0.5\r\n", 0,
       R"({"form": "frequency", "start_hz": 100000000.0, "stop_hz": 2000000000.0, "step_hz": 10000000.0, "dwell_ms": 0.5})"},
      {"bare", "\xEF\xBB\xBF" "1e9, \"2e9\"\n3e9\n", 0, R"({"form": "bare_list", "frequency_hz": [1000000000.0, 2000000000.0, 3000000000.0]})"},
      {"empty", "", 1, "Saved sweep file is empty."},
      {"no frequencies", "mode,list\r\nfrequency_hz\r\n", 1, "Saved list has no frequencies."},
      {"incomplete", "mode,frequency\r\nx\r\n1,2,3\r\n", 1, "Saved frequency sweep is incomplete."},
      {"word", "mode,list\r\nfrequency_hz\r\nlots\r\n", 1, "Line 3, cell 1 is not a number: 'lots'"},
  };
  for (const auto& c : cases) {
    const ProgramRun run = zylctl("sweep-file show " + file(std::string(c.name) + ".csv", c.text));
    EXPECT_EQ(run.status, c.status) << c.name;
    EXPECT_EQ(run.out, c.output + "\n") << c.name;
  }
  const ProgramRun missing = zylctl("sweep-file show '" + (folder_ / "none.csv").string() + "'");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "No such file or directory: '" + (folder_ / "none.csv").string() + "'\n");
}

TEST_F(ZylctlSweepFileTest, SendLoadsTheClampedSweepIntoTheUnitAndDisarms) {
  // 50 GHz is beyond the ZYL-7220 and goes in as its 22 GHz maximum.
  const ProgramRun sent =
      zylctl("sweep-file send " + file("list.csv", "mode,list\r\nfrequency_hz\r\n2450123456\r\n5e10\r\n20e6\r\n"));
  ASSERT_EQ(sent.status, 0) << sent.out;
  const Json state = parse_message(sent.out);
  EXPECT_EQ(state["sweep_state"], "off");
  EXPECT_EQ(state["list_size"], 3);
  // Not const, because the second send below takes a new snapshot into it.
  auto settings = unit.instrument->snapshot().settings;
  // The list keeps the file's order and is not sorted: 5e10 becomes 22e9 in its own place, between
  // the other two.
  EXPECT_EQ(settings.list_hz, (std::vector<double>{2450123456.0, 22e9, 20e6}));
  EXPECT_EQ(settings.sweep_dwell_ms, 500.0);  // a window's dwell, as nobody has published one
  EXPECT_EQ(settings.sweep_mode, "OFF");
  EXPECT_FALSE(unit.instrument->sweep_running());
  // Every window shows what was loaded.
  const Json shared = server->shared_gui_state()["sweep"];
  EXPECT_EQ(shared["mode"], "List");
  // The shared setup counts in MHz and holds the clamped values, so 2450123456 Hz shows as
  // 2450.123456 and 5e10 Hz as 22000.
  EXPECT_EQ(shared["list_mhz"], (Json{2450.123456, 22000.0, 20.0}));

  // The file says 500 ms and the option says 20; the option wins.
  ASSERT_EQ(zylctl("sweep-file send --dwell 20 " +
                   file("frequency.csv", "mode,frequency\r\nstart_hz,stop_hz,step_hz,dwell_ms\r\n1e8,2e9,1e7,500\r\n"))
                .status,
            0);
  settings = unit.instrument->snapshot().settings;
  EXPECT_EQ(settings.sweep_start_hz, 1e8);
  EXPECT_EQ(settings.sweep_stop_hz, 2e9);
  // Both ends count as points: (2e9 - 1e8) / 1e7 = 190 steps, hence 191 points.
  EXPECT_EQ(settings.sweep_points, 191);
  EXPECT_EQ(settings.sweep_dwell_ms, 20.0);
  EXPECT_EQ(settings.sweep_mode, "OFF");
  EXPECT_EQ(server->shared_gui_state()["sweep"]["mode"], "Frequency");
}

TEST_F(ZylctlSweepFileTest, SendRefusalsLeaveTheUnitAlone) {
  // A known list goes in first, so that "unchanged" below means these two frequencies and not a
  // unit that never had a list.
  ASSERT_EQ(zylctl("sweep-file send " + file("two.csv", "1e9\n2e9\n")).status, 0);
  const auto before = unit.instrument->snapshot().settings.list_hz;

  // The first line is valid on purpose: if entries were sent as they were read, 1e9 would already
  // have replaced the list.
  const ProgramRun bad = zylctl("sweep-file send " + file("bad.csv", "1e9\nx\n"));
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "Line 2, cell 1 is not a number: 'x'\n");

  std::string many = "mode,list\r\nfrequency_hz\r\n";
  // One entry more than the limit, from 1 GHz to 1.1 GHz in 1 MHz steps. All lie within the unit's
  // range, so the count is the only ground for refusal.
  for (int i = 0; i < 101; ++i) many += std::to_string(1000000000 + i * 1000000) + "\r\n";
  const ProgramRun refused = zylctl("sweep-file send " + file("many.csv", many));
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_EQ(refused.out, "List sweep supports at most 100 frequencies\n");

  EXPECT_EQ(unit.instrument->snapshot().settings.list_hz, before);
}

// What the unit holds, not what the windows show: zylctl configures the
// unit without touching the shared setup (still at a window's start-up
// values), and the file holds the unit's sweep; show reads it back.
TEST_F(ZylctlSweepFileTest, SaveWritesTheSweepTheUnitHolds) {
  struct Case {
    const char* configure;
    const char* row;  // start_hz,stop_hz,step_hz,dwell_ms
    const char* shown;
  };
  // The order matters: the last case is what the unit still holds when the sweep is started,
  // stopped and saved again after the loop.
  const Case cases[] = {
      // Downward: the unit holds the ascending span and the direction.
      {"sweep-configure 2e9 1e9 2.5e8 50", "2000000000,1000000000,250000000,50",
       R"({"form": "frequency", "start_hz": 2000000000.0, "stop_hz": 1000000000.0, "step_hz": 250000000.0, "dwell_ms": 50.0})"},
      // A step of a fraction of a hertz on a whole-hertz span.
      {"sweep-configure 1e9 1.00000001e9 2.5 5", "1000000000,1000000010,2.5,5",
       R"({"form": "frequency", "start_hz": 1000000000.0, "stop_hz": 1000000010.0, "step_hz": 2.5, "dwell_ms": 5.0})"},
      {"sweep-configure 1e9 2e9 100e6 20", "1000000000,2000000000,100000000,20",
       R"({"form": "frequency", "start_hz": 1000000000.0, "stop_hz": 2000000000.0, "step_hz": 100000000.0, "dwell_ms": 20.0})"},
  };
  // Every case saves to this one path, so each save must replace the previous file completely.
  const std::string path = "'" + (folder_ / "unit.csv").string() + "'";
  for (const auto& c : cases) {
    ASSERT_EQ(zylctl(c.configure).status, 0) << c.configure;
    const ProgramRun saved = zylctl("sweep-file save " + path);
    ASSERT_EQ(saved.status, 0) << c.configure << ": " << saved.out;
    EXPECT_EQ(contents("unit.csv"), std::string("mode,frequency\r\nstart_hz,stop_hz,step_hz,dwell_ms\r\n") + c.row + "\r\n")
        << c.configure;
    EXPECT_EQ(zylctl("sweep-file show " + path).out, std::string(c.shown) + "\n") << c.configure;
  }
  // Started and stopped (sweep mode OFF again), the unit still holds the last.
  const ProgramRun started = zylctl("sweep-start");
  ASSERT_EQ(started.status, 0) << started.out;
  ASSERT_EQ(zylctl("sweep-stop").status, 0);
  ASSERT_EQ(zylctl("sweep-file save " + path).status, 0);
  EXPECT_EQ(contents("unit.csv"), "mode,frequency\r\nstart_hz,stop_hz,step_hz,dwell_ms\r\n1000000000,2000000000,100000000,20\r\n");

  // The folder "missing" is never created; save reports that and does not make it.
  const ProgramRun nowhere = zylctl("sweep-file save '" + (folder_ / "missing" / "x.csv").string() + "'");
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_EQ(nowhere.out, "No such file or directory: '" + (folder_ / "missing" / "x.csv").string() + "'\n");
}

// The unit reports its list's size only: the frequencies come from the
// list the windows share, and only when it is as long as the unit's.
TEST_F(ZylctlSweepFileTest, SaveWritesAListSentToTheUnitAndRefusesOneItCannotVouchFor) {
  // The frequencies pass through the shared list in MHz, as 2450.123456 and 20.000001, so getting
  // the same text back shows that no hertz is lost in either conversion.
  const std::string text = "mode,list\r\nfrequency_hz\r\n2450123456\r\n20000001\r\n";
  ASSERT_EQ(zylctl("sweep-file send " + file("list.csv", text)).status, 0);
  const std::string path = "'" + (folder_ / "saved.csv").string() + "'";
  ASSERT_EQ(zylctl("sweep-file save " + path).status, 0);
  EXPECT_EQ(contents("saved.csv"), text);

  // Another window changed the shared list without sending it.
  ASSERT_EQ(zylctl(R"(shared-update '{"sweep": {"mode": "List", "list_mhz": [1000, 1100, 1200]}}')").status, 0);
  const ProgramRun refused = zylctl("sweep-file save " + path);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out,
            "The unit holds a list of 2 frequencies, which it does not report, and the windows' shared list has 3; "
            "`sweep-file save --shared` saves the shared setup\n");
  EXPECT_EQ(contents("saved.csv"), text) << "a refusal leaves the old file";

  // With --shared the unit's list is not consulted, so the differing lengths no longer matter and
  // the old file is replaced.
  ASSERT_EQ(zylctl("sweep-file save --shared " + path).status, 0);
  EXPECT_EQ(contents("saved.csv"), "mode,list\r\nfrequency_hz\r\n1000000000\r\n1100000000\r\n1200000000\r\n");
}

TEST_F(ZylctlSweepFileTest, SaveSharedWritesTheWindowsSweepSetup) {
  // Nothing published yet: a window's start-up sweep.
  const std::string path = "'" + (folder_ / "start.csv").string() + "'";
  const ProgramRun saved = zylctl("sweep-file save --shared " + path);
  ASSERT_EQ(saved.status, 0) << saved.out;
  EXPECT_EQ(contents("start.csv"),
            "mode,frequency\r\nstart_hz,stop_hz,step_hz,dwell_ms\r\n100000000,2000000000,10000000,500\r\n");

  // A list setup without entries writes nothing and keeps the old file.
  ASSERT_EQ(zylctl(R"(shared-update '{"sweep": {"mode": "List", "list_mhz": []}}')").status, 0);
  // Uses the path of the good file above, so a save that opened its target before checking the
  // list would empty it.
  const ProgramRun empty = zylctl("sweep-file save --shared " + path);
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.out, "The sweep list is empty.\n");
  EXPECT_EQ(contents("start.csv"),
            "mode,frequency\r\nstart_hz,stop_hz,step_hz,dwell_ms\r\n100000000,2000000000,10000000,500\r\n");
}

TEST_F(ZylctlSweepFileTest, SharedValuesOutsideTheUnitsRangeAreClampedAsAWindowTakesThemIn) {
  // Another client published frequencies the ZYL-7220 cannot make; zylctl
  // reads the setup as a window does, clamped to 20 MHz .. 22 GHz.
  ASSERT_EQ(zylctl(R"(shared-update '{"sweep": {"mode": "Frequency", "start_mhz": 1, "stop_mhz": 90000, "step_mhz": 30000}}')")
                .status,
            0);
  // 1 MHz rises to 20 MHz and 90000 MHz falls to 22 GHz; the step of 30000 MHz is held to 22 GHz
  // as well. The update gave no dwell, so the start-up 500 ms stands.
  const ProgramRun frequency = zylctl("sweep-file save --shared '" + (folder_ / "frequency.csv").string() + "'");
  ASSERT_EQ(frequency.status, 0) << frequency.out;
  EXPECT_EQ(contents("frequency.csv"),
            "mode,frequency\r\nstart_hz,stop_hz,step_hz,dwell_ms\r\n20000000,22000000000,22000000000,500\r\n");

  // Entries are clamped one by one and none is dropped: -5 becomes 20 MHz, 2450.5 stays, and 1e6
  // MHz becomes 22 GHz.
  ASSERT_EQ(zylctl(R"(shared-update '{"sweep": {"mode": "List", "list_mhz": [-5, 2450.5, 1e6]}}')").status, 0);
  ASSERT_EQ(zylctl("sweep-file save --shared '" + (folder_ / "list.csv").string() + "'").status, 0);
  EXPECT_EQ(contents("list.csv"), "mode,list\r\nfrequency_hz\r\n20000000\r\n2450500000\r\n22000000000\r\n");
}

}  // namespace
}  // namespace zyl::link
