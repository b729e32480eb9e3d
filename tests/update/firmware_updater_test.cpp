/*
 * Drives the firmware flasher against simulated serial devices on a fake clock, so that long waits
 * and port failures can be checked by exact counts and times. Bench supplies the clock, the port
 * hub and a counting opener; the attached device collects what the flasher writes and queues its
 * answers. The dialogue runs from *BOOTMODE and *IDN? through *FWLD with the byte count, then a
 * record for each *FWRQ request, to #FWC and *BOOT. Scripted and chatty devices step in where a
 * test needs fixed answers or a fixed rhythm of silence.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "sim/fake_clock.hpp"
#include "sim/instrument/simulated_port.hpp"
#include "sim/update/simulated_bootloader.hpp"
#include "update/firmware_updater.hpp"
#include "update/update_test_support.hpp"

namespace zyl::update {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::hex_file_of_records;
using testing::real_firmware_hex;

const std::string PORT = "/dev/ttyAMA0";

// The two lists grow together, so percents[i] belongs to messages[i]. The callback holds a pointer
// to this object, which has to outlive the flash call.
struct Progress {
  std::vector<int> percents;
  std::vector<std::string> messages;
  FlashProgress callback() {
    return [this](int percent, const std::string& message) {
      percents.push_back(percent);
      messages.push_back(message);
    };
  }
};

// A flasher wired to a device on a fake clock through the simulated port.
struct Bench {
  std::shared_ptr<sim::FakeClock> clock = std::make_shared<sim::FakeClock>();
  std::shared_ptr<sim::SimulatedPortHub> hub = std::make_shared<sim::SimulatedPortHub>(clock);
  // Counts failing opens too: with failing_opens = 5, calls 1 to 5 throw and call 6 is the first
  // to reach the hub.
  int open_attempts = 0;
  int failing_opens = 0;
  std::optional<instrument::SerialSettings> settings;

  template <typename Device>
  std::shared_ptr<Device> attach(std::shared_ptr<Device> device) {
    hub->add_port(PORT, device);
    return device;
  }
  std::shared_ptr<sim::SimulatedBootloader> attach_bootloader(const sim::BootloaderFaults& faults = {}) {
    auto bootloader = attach(std::make_shared<sim::SimulatedBootloader>(clock));
    bootloader->set_faults(faults);
    return bootloader;
  }
  // The opener captures this Bench by pointer, so the updater must not be used after the Bench is
  // gone.
  ZYLFirmwareUpdater updater() {
    instrument::PortOpener opener = [this, open = hub->opener()](const instrument::SerialSettings& wanted) {
      ++open_attempts;
      // The port appears only after the instrument restarted.
      if (open_attempts <= failing_opens) throw instrument::SerialPortError("No such file or directory");
      settings = wanted;
      return open(wanted);
    };
    return ZYLFirmwareUpdater(opener, clock);
  }
  // Sleeps of the flasher itself, without the reads' time-outs.
  std::vector<double> retry_sleeps() const {
    std::vector<double> sleeps;
    // The two kinds of sleep are told apart by length alone. A retry pause as long as the read
    // time-out would vanish from this list; the tests expect pauses of 0.25 s.
    for (double s : clock->sleeps()) {
      if (s != ZYLFirmwareUpdater::READ_TIMEOUT_SECONDS) sleeps.push_back(s);
    }
    return sleeps;
  }
};

// A bootloader that plays a fixed script after *FWLD, for exact sequences.
class ScriptedBootloader : public sim::SerialDevice {
 public:
  explicit ScriptedBootloader(std::vector<std::string> script) : script_(script.begin(), script.end()) {}
  // Bytes gather in input_ until a carriage return completes a line, so a command split over
  // several writes is still seen once and whole.
  void receive(std::string_view bytes, int) override {
    input_.append(bytes);
    for (auto end = input_.find('\r'); end != std::string::npos; end = input_.find('\r')) {
      const std::string line = input_.substr(0, end);
      input_.erase(0, end + 1);
      received.push_back(line);
      if (line == "*BOOTMODE") output_ += "#ok load mode\n";
      if (line == "*IDN?") output_ += "#btldr v1\n";
      // *FWLD and each record release one script entry, whatever it says. Once the script is used
      // up the device falls silent.
      if (line.rfind("*FWLD", 0) == 0 || line.front() == ':') next();
    }
  }
  std::string take_output() override { return std::exchange(output_, {}); }
  std::vector<std::string> received;

 private:
  void next() {
    if (!script_.empty()) {
      output_ += script_.front() + "\n";
      script_.pop_front();
    }
  }
  std::deque<std::string> script_;
  std::string input_;
  std::string output_;
};

TEST(ZYLFirmwareUpdater, ProgramsARealImageIntoTheSimulatedBootloader) {
  Bench bench;
  auto bootloader = bench.attach_bootloader();
  const IntelHexImage image = parse_intel_hex(real_firmware_hex());
  Progress progress;

  const FlashResult result = bench.updater().flash(PORT, image, progress.callback());

  EXPECT_EQ(result.records, image.lines.size());
  EXPECT_EQ(result.bytes, image.byte_count);
  EXPECT_TRUE(bootloader->booted());
  EXPECT_EQ(bootloader->announced_bytes(), image.byte_count);
  std::vector<std::string> flashed;
  for (const auto& [index, line] : bootloader->records()) flashed.push_back(line);
  EXPECT_EQ(flashed, image.lines);
  // The bootloader asked for some records twice; they count once.
  EXPECT_GT(bootloader->requests().size(), image.lines.size());

  ASSERT_TRUE(bench.settings);
  EXPECT_EQ(bench.settings->port, PORT);
  EXPECT_EQ(bench.settings->baud_rate, 230400);
  EXPECT_DOUBLE_EQ(bench.settings->read_timeout_seconds, 0.2);
  EXPECT_DOUBLE_EQ(bench.settings->write_timeout_seconds, 2.0);
  EXPECT_EQ(bench.hub->open_ports(), 0);
  // The list is exact: an answered *BOOTMODE is not repeated, and *BOOT comes last.
  EXPECT_THAT(bootloader->commands(),
              ElementsAre("*BOOTMODE", "*IDN?", "*FWLD " + std::to_string(image.byte_count), "*BOOT"));

  ASSERT_GE(progress.percents.size(), 4u);
  EXPECT_THAT(std::vector<int>(progress.percents.begin(), progress.percents.begin() + 2), ElementsAre(2, 8));
  EXPECT_EQ(progress.messages[0], "Opening ZYL bootloader");
  EXPECT_EQ(progress.messages[1], "ZYL bootloader connected");
  EXPECT_EQ(progress.percents.back(), 100);
  EXPECT_EQ(progress.messages.back(), "Firmware update complete; rebooting ZYL");
  EXPECT_EQ(progress.percents[progress.percents.size() - 2], 96);
  EXPECT_TRUE(std::is_sorted(progress.percents.begin(), progress.percents.end()));
  EXPECT_EQ(progress.messages[2], "Programming firmware record 2 of " + std::to_string(image.lines.size()));
}

TEST(ZYLFirmwareUpdater, RepeatedRequestsAreSentAgainButCountOnce) {
  Bench bench;
  // *FWLD draws request 0, record 0 draws request 1, record 1 draws request 1 again, and its
  // second copy draws #FWC. So record 1 is written twice while the result stays at 2.
  auto bootloader = bench.attach(std::make_shared<ScriptedBootloader>(std::vector<std::string>{"*FWRQ=0", "*fwrq=1", "*FWRQ=1", "#FWC"}));
  const IntelHexImage image = parse_intel_hex(hex_file_of_records(2));
  Progress progress;

  const FlashResult result = bench.updater().flash(PORT, image, progress.callback());

  EXPECT_EQ(result.records, 2u);
  EXPECT_THAT(bootloader->received,
              ElementsAre("*BOOTMODE", "*IDN?", "*FWLD 16", image.lines[0], image.lines[1], image.lines[1], "*BOOT"));
  // The values from 8 to 96 follow the distinct records sent: 8 + 88 * 1 / 2 = 52, then 8 + 88 * 2
  // / 2 = 96. The repeat adds nothing and reports 96 again.
  EXPECT_THAT(progress.percents, ElementsAre(2, 8, 52, 96, 96, 100));
  EXPECT_THAT(progress.messages[3], "Programming firmware record 2 of 2");
}

TEST(ZYLFirmwareUpdater, IgnoresOtherLinesAndProceedsWithoutAProgressCallback) {
  Bench bench;
  // Blanks around a request are dropped, and a request without a valid number is passed over like
  // #BUSY or OK. "#fwc done" still ends the loading, so neither case nor trailing text matters
  // there.
  auto bootloader = bench.attach(std::make_shared<ScriptedBootloader>(std::vector<std::string>{"  *FWRQ=0  ", "#BUSY\n*FWRQ=1", "*FWRQ=x\n*FWRQ=\nOK\n#fwc done"}));
  const IntelHexImage image = parse_intel_hex(hex_file_of_records(2));
  EXPECT_EQ(bench.updater().flash(PORT, image).records, 2u);
}

// A bootloader that, after *FWLD, talks without asking for anything (one
// status line every `every` seconds) until `quiet_until`, then asks for the
// image's records in order and confirms them.
class ChattyBootloader : public sim::SerialDevice {
 public:
  ChattyBootloader(std::shared_ptr<sim::FakeClock> clock, double every, double quiet_until, std::size_t lines)
      : clock_(std::move(clock)), every_(every), quiet_until_(quiet_until), lines_(lines) {}
  void receive(std::string_view bytes, int) override {
    input_.append(bytes);
    for (auto end = input_.find('\r'); end != std::string::npos; end = input_.find('\r')) {
      const std::string line = input_.substr(0, end);
      input_.erase(0, end + 1);
      if (line == "*BOOTMODE") output_ += "#OK\n";
      if (line == "*IDN?") output_ += "#BTLDR\n";
      if (line.rfind("*FWLD", 0) == 0) {
        loading_since_ = clock_->monotonic();
        next_chatter_ = *loading_since_ + every_;
      }
      if (line.front() == ':') {
        ++served_;
        // served_ counts the records received and is therefore also the next index: with two
        // lines, the first record brings "*FWRQ=1" and the second "#FWC".
        output_ += served_ < lines_ ? "*FWRQ=" + std::to_string(served_) + "\n" : "#FWC\n";
      }
    }
  }
  // Each call adds at most one line, judged by the fake clock at that moment. The request is
  // tested before the chatter: with lines every 10 s until 40 s, busy lines fall due at 10, 20 and
  // 30, and the request takes the place of the fourth.
  std::string take_output() override {
    if (loading_since_ && !asked_) {
      const double now = clock_->monotonic();
      if (now - *loading_since_ >= quiet_until_) {
        output_ += "*FWRQ=0\n";
        asked_ = true;
      } else if (now >= next_chatter_) {
        output_ += "#BUSY erasing\n";
        next_chatter_ += every_;
      }
    }
    return std::exchange(output_, {});
  }

 private:
  std::shared_ptr<sim::FakeClock> clock_;
  double every_, quiet_until_;
  std::optional<double> loading_since_;
  double next_chatter_ = 0;
  // Set with the first request; from then on only receive adds output.
  bool asked_ = false;
  std::size_t lines_, served_ = 0;
  std::string input_, output_;
};

TEST(ZYLFirmwareUpdater, ChatterThatIsNoRequestStillCountsAsActivity) {
  const IntelHexImage image = parse_intel_hex(hex_file_of_records(2));
  {
    // 40 s before the first request, but never more than 10 s of silence.
    Bench bench;
    bench.attach(std::make_shared<ChattyBootloader>(bench.clock, 10.0, 40.0, image.lines.size()));
    const double start = bench.clock->monotonic();
    EXPECT_EQ(bench.updater().flash(PORT, image).records, image.lines.size());
    EXPECT_GE(bench.clock->monotonic() - start, 40.0);
  }
  {
    // The same with 16 s between the lines: the silence limit ends it.
    Bench bench;
    // The first busy line is due at 16 s, past the 15 s of silence that the "stalls" case below
    // measures, so the flasher gives up before it hears one.
    bench.attach(std::make_shared<ChattyBootloader>(bench.clock, 16.0, 40.0, image.lines.size()));
    try {
      bench.updater().flash(PORT, image);
      ADD_FAILURE() << "flash succeeded";
    } catch (const FirmwareUpdateError& error) {
      EXPECT_STREQ(error.what(), "ZYL bootloader stopped requesting firmware records");
    }
  }
}

TEST(ZYLFirmwareUpdater, LowerCaseAnswersCaptureTheBootloader) {
  Bench bench;
  auto bootloader = bench.attach_bootloader({.lower_case = true});
  EXPECT_EQ(bench.updater().flash(PORT, parse_intel_hex(hex_file_of_records(12))).records, 12u);
  EXPECT_TRUE(bootloader->booted());
}

TEST(ZYLFirmwareUpdater, RetriesBootModeUntilTheBootloaderAnswers) {
  Bench bench;
  auto bootloader = bench.attach_bootloader({.ignored_bootmodes = 3});
  const double start = bench.clock->monotonic();
  bench.updater().flash(PORT, parse_intel_hex(hex_file_of_records(3)));
  const auto commands = bootloader->commands();
  // Three ignored attempts and the answered one make four; a fifth would mean asking on after the
  // answer.
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "*BOOTMODE"), 4);
  // Three unanswered attempts waited about 1 s each.
  EXPECT_GE(bench.clock->monotonic() - start, 3.0);
  EXPECT_LE(bench.clock->monotonic() - start, 3.7);
}

TEST(ZYLFirmwareUpdater, OpensAPortThatAppearsOnlyLater) {
  Bench bench;
  auto bootloader = bench.attach_bootloader();
  bench.failing_opens = 5;
  bench.updater().flash(PORT, parse_intel_hex(hex_file_of_records(3)));
  EXPECT_EQ(bench.open_attempts, 6);
  // One pause follows each of the five failures, none the successful sixth attempt.
  EXPECT_THAT(bench.retry_sleeps(), ElementsAre(0.25, 0.25, 0.25, 0.25, 0.25));
}

TEST(ZYLFirmwareUpdater, DeadlineScalesWithTheImage) {
  // The values fit 2 s per record, held between 120 and 3600: 10 records give 20, raised to 120;
  // 1000 give 2000; 5000 give 10000, cut to 3600.
  EXPECT_DOUBLE_EQ(ZYLFirmwareUpdater::loading_deadline_seconds(10), 120.0);
  EXPECT_DOUBLE_EQ(ZYLFirmwareUpdater::loading_deadline_seconds(1000), 2000.0);
  EXPECT_DOUBLE_EQ(ZYLFirmwareUpdater::loading_deadline_seconds(5000), 3600.0);
}

// Every way an update can fail, each produced by the bootloader or the port,
// and the port is closed on each.
TEST(ZYLFirmwareUpdater, FailuresCarryTheirMessagesAndClosePort) {
  struct Case {
    std::string name;
    sim::BootloaderFaults faults;
    std::size_t records;
    std::string message;
    double min_seconds;  // fake time the failure took at least
    double max_seconds;
  };
  // The time window shows which limit ended the update. A stall ends after 15 s of silence,
  // whereas a bootloader that never confirms runs into the loading deadline: 120 s for 10 records,
  // 2000 s for 1000. Request 5 is invalid for 3 records, whose indices run from 0 to 2.
  const std::vector<Case> cases = {
      {"silent", {.silent = true}, 3, "ZYL bootloader did not enter firmware-load mode", 10.0, 12.5},
      {"stalls", {.stall_after_records = 4}, 10, "ZYL bootloader stopped requesting firmware records", 15.0, 15.5},
      {"reboots early", {.reboot_after_records = 2}, 10,
       "ZYL bootloader rebooted before confirming the firmware image", 0.0, 0.5},
      {"out of range", {.first_request = 5}, 3, "ZYL bootloader requested invalid firmware record 5", 0.0, 0.5},
      {"never confirms", {.never_confirm = true}, 10, "Timed out waiting for ZYL firmware completion", 120.0, 120.5},
      {"never confirms, big image", {.never_confirm = true}, 1000, "Timed out waiting for ZYL firmware completion",
       2000.0, 2000.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    auto bootloader = bench.attach_bootloader(c.faults);
    const IntelHexImage image = parse_intel_hex(hex_file_of_records(c.records));
    auto updater = bench.updater();
    const double start = bench.clock->monotonic();
    try {
      updater.flash(PORT, image);
      ADD_FAILURE() << "flash succeeded";
    } catch (const FirmwareUpdateError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
    const double elapsed = bench.clock->monotonic() - start;
    EXPECT_GE(elapsed, c.min_seconds);
    EXPECT_LE(elapsed, c.max_seconds);
    EXPECT_EQ(bench.hub->open_ports(), 0);
    EXPECT_FALSE(bootloader->booted());
  }
}

TEST(ZYLFirmwareUpdater, RefusesWithoutPortOrSerialSupport) {
  Bench bench;
  auto bootloader = bench.attach_bootloader();
  const IntelHexImage image = parse_intel_hex(hex_file_of_records(3));
  try {
    bench.updater().flash("", image);
    ADD_FAILURE();
  } catch (const FirmwareUpdateError& error) {
    EXPECT_STREQ(error.what(), "No internal ZYL serial port is available");
  }
  // The empty name is refused before the opener is called, so no retries are spent on it.
  EXPECT_EQ(bench.open_attempts, 0);
  try {
    ZYLFirmwareUpdater(nullptr, bench.clock).flash(PORT, image);
    ADD_FAILURE();
  } catch (const FirmwareUpdateError& error) {
    EXPECT_THAT(error.what(), HasSubstr("Serial-port support is required"));
  }
}

TEST(ZYLFirmwareUpdater, GivesUpOpeningAfter25Attempts) {
  Bench bench;
  bench.failing_opens = 1000;
  Progress progress;
  try {
    bench.updater().flash(PORT, parse_intel_hex(hex_file_of_records(3)), progress.callback());
    ADD_FAILURE();
  } catch (const FirmwareUpdateError& error) {
    EXPECT_EQ(std::string(error.what()), "Unable to open ZYL bootloader on " + PORT + ": No such file or directory");
  }
  EXPECT_EQ(bench.open_attempts, 25);
  // Twenty-five attempts have 24 gaps, 24 * 0.25 s = 6 s in all. No pause follows the last
  // failure, whose text becomes part of the message.
  EXPECT_EQ(bench.retry_sleeps(), std::vector<double>(24, 0.25));
  EXPECT_THAT(progress.percents, ElementsAre(2));
}

TEST(ZYLFirmwareUpdater, RequestNumbersBeyondAnyImageAreInvalid) {
  Bench bench;
  // The number does not fit into 64 bits, so it must be refused and not wrapped around to a valid
  // index. The message shows its digits without the leading zeros.
  auto bootloader = bench.attach(std::make_shared<ScriptedBootloader>(std::vector<std::string>{"*FWRQ=00099999999999999999999999"}));
  try {
    bench.updater().flash(PORT, parse_intel_hex(hex_file_of_records(3)));
    ADD_FAILURE();
  } catch (const FirmwareUpdateError& error) {
    EXPECT_STREQ(error.what(), "ZYL bootloader requested invalid firmware record 99999999999999999999999");
  }
}

TEST(ZYLFirmwareUpdater, WriteFailurePassesThroughAfterClosingThePort) {
  Bench bench;
  auto bootloader = bench.attach_bootloader();
  // The adapter is pulled in the middle of loading.
  bench.hub->unplug_after(12);
  // A failed open ends as FirmwareUpdateError, but a port error during loading reaches the caller
  // with its own type, and the port has to be closed on that path too.
  EXPECT_THROW(bench.updater().flash(PORT, parse_intel_hex(hex_file_of_records(10))), instrument::SerialPortError);
  EXPECT_EQ(bench.hub->open_ports(), 0);
  EXPECT_GT(bootloader->records().size(), 0u);
  EXPECT_FALSE(bootloader->booted());
}

TEST(FirmwareRequest, RecognisesWholeRequestLinesOnly) {
  EXPECT_EQ(firmware_request_number("*FWRQ=12"), "12");
  // The result is text without leading zeros, though a lone "0" keeps its digit.
  EXPECT_EQ(firmware_request_number("*fwrq=007"), "7");
  EXPECT_EQ(firmware_request_number("*FwRq=0"), "0");
  // Nothing but digits may stand between the equals sign and the end of the line. "1a" rejects the
  // whole line and does not yield 1.
  for (const char* line : {"*FWRQ=", "*FWRQ=1a", "*FWRQ=-1", "*FWRQ= 1", "x*FWRQ=1", "*FWRQ1", "*FWRQ=1 2"}) {
    EXPECT_EQ(firmware_request_number(line), std::nullopt) << line;
  }
}

}  // namespace
}  // namespace zyl::update
