// A bad serial line costs single commands, never a wrong value and never the
// unit: the line double itself, then the whole server over a noisy
// pseudo-terminal with random commands.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/fake_clock.hpp"
#include "sim/instrument/noisy_line.hpp"
#include "tests/support/noisy_line_rig.hpp"

namespace zyl::sim {
namespace {

// A device that answers every byte it is sent with one numbered line.
class Counter final : public SerialDevice {
 public:
  void receive(std::string_view bytes, int) override {
    for (std::size_t i = 0; i < bytes.size(); ++i) output_ += "1000000000HZ#" + std::to_string(next_++) + "\n";
  }
  std::string take_output() override { return std::exchange(output_, {}); }

 private:
  std::string output_;
  int next_ = 0;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (auto end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

struct LineCase {
  const char* name;
  LineFaults faults;
  std::function<void(const std::vector<std::string>& heard, const LineFaultCounts& counts)> check;
};

TEST(NoisyLine, EachFaultDoesWhatALineDoesAndNothingElse) {
  LineFaults lose;
  lose.lose = 1.0;
  LineFaults garble;
  garble.garble = 1.0;
  LineFaults precede;
  precede.precede = 1.0;
  const std::vector<LineCase> cases = {
      {"clean", {}, [](const auto& heard, const auto& counts) {
         ASSERT_EQ(heard.size(), 50u);
         EXPECT_EQ(heard[49], "1000000000HZ#49");
         EXPECT_EQ(counts.faults(), 0u);
       }},
      {"lose", lose, [](const auto& heard, const auto& counts) {
         EXPECT_TRUE(heard.empty());
         EXPECT_EQ(counts.lost, 50u);
       }},
      {"garble", garble, [](const auto& heard, const auto& counts) {
         ASSERT_EQ(heard.size(), 50u);
         EXPECT_EQ(counts.garbled, 50u);
         for (const auto& line : heard) {
           const bool noisy = std::any_of(line.begin(), line.end(), [](char c) { return (c & 0x80) != 0; });
           EXPECT_TRUE(noisy) << line;
         }
       }},
      {"precede", precede, [](const auto& heard, const auto& counts) {
         ASSERT_EQ(heard.size(), 100u);
         EXPECT_EQ(counts.preceded, 50u);
         EXPECT_EQ(heard[0][0], '#');
         EXPECT_EQ(heard[1], "1000000000HZ#0");
       }},
      {"a mix, seeded", LineFaults::spread(0.5, 42), [](const auto& heard, const auto& counts) {
         EXPECT_EQ(counts.lines, 50u);
         EXPECT_GT(counts.faults(), 10u);
         EXPECT_LT(counts.faults(), 40u);
         EXPECT_EQ(heard.size(), 50u - counts.lost + counts.preceded);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<FakeClock>();
    NoisyLine line(std::make_shared<Counter>(), clock, c.faults);
    std::string heard;
    for (int i = 0; i < 50; ++i) {
      line.receive("x", 115200);
      heard += line.take_output();
    }
    clock->advance(10.0);
    heard += line.take_output();
    c.check(lines_of(heard), line.counts());
  }
}

TEST(NoisyLine, ALateAnswerHoldsBackTheOnesBehindIt) {
  auto clock = std::make_shared<FakeClock>();
  LineFaults late;
  late.delay = 1.0;
  late.delay_seconds = 1.2;
  NoisyLine line(std::make_shared<Counter>(), clock, late);
  line.receive("x", 115200);
  EXPECT_EQ(line.take_output(), "");
  clock->advance(0.5);
  line.set_faults({});
  line.receive("x", 115200);
  EXPECT_EQ(line.take_output(), "") << "in order, behind the late one";
  clock->advance(0.7);
  EXPECT_EQ(line.take_output(), "1000000000HZ#0\n1000000000HZ#1\n");
}

// Random commands through the server while answers are lost, garbled,
// late (past the time-out) or preceded by a stray line: faults show as errors,
// no confirmed value differs from the module, and once the line is clean
// the next command goes through within seconds, with nobody pressing
// anything. Time-outs are shortened to keep this quick; the benchmark runs
// the same with the product's.
TEST(NoisyLineServer, FaultsCostCommandsNeverAWrongValueAndTheUnitComesBack) {
  LineFaults faults = LineFaults::spread(0.02, 7);
  faults.delay_seconds = 0.45;
  testing::NoisyLineRig rig(faults, 0.3, {0.05, 0.1, 0.2, 0.4});
  const testing::NoisyRunTally tally = rig.run(200, 11);

  const auto counts = rig.line().counts();
  std::printf("%d commands: %d confirmed, %d errors (%d refused while the module was lost, %d losses), "
              "%zu line faults\n",
              tally.commands, tally.confirmed, tally.errors, tally.refused_while_lost, tally.losses, counts.faults());
  EXPECT_GT(counts.lost, 0u);
  EXPECT_GT(counts.garbled, 0u);
  EXPECT_GT(counts.delayed, 0u);
  EXPECT_GT(counts.preceded, 0u);
  EXPECT_EQ(tally.confirmed_wrong, 0) << tally.first_wrong;
  EXPECT_GT(tally.errors, 0);
  // Every loss ends with the module verified again and serving (all but a
  // loss at the very end of the run); a garbled answer counts as a loss.
  EXPECT_GT(tally.losses, 0);
  EXPECT_GE(tally.recoveries + 1, tally.losses) << "the unit came back between faults";
  EXPECT_GT(tally.confirmed, tally.commands / 5);

  rig.line().set_faults({});
  const double back = rig.seconds_until_a_command_succeeds(5.0);
  EXPECT_GE(back, 0.0) << "still refused 5 s after the line was clean";
  EXPECT_TRUE(rig.server().hardware_available());
}

}  // namespace
}  // namespace zyl::sim
