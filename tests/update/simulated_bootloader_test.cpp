/*
 * Drives the simulated bootloader directly, without a port or a real clock, through the protocol a
 * flashing host speaks. Host wraps one bootloader and its fake clock: say sends a line and
 * collects the reply, enter_load_mode does the opening exchange, and serve answers record requests
 * until something else comes back. Tests enter load mode, announce a byte total with *FWLD, serve
 * the records and then check both the final reply and the bootloader's own record of what
 * happened.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "sim/fake_clock.hpp"
#include "sim/update/simulated_bootloader.hpp"
#include "update/intel_hex.hpp"
#include "update/update_test_support.hpp"

namespace zyl::sim {
namespace {

using ::testing::ElementsAre;
using update::testing::hex_file_of_records;
using update::testing::real_firmware_hex;

constexpr int BAUD = 230400;

// Splits the bootloader's output into lines, checking each ends with LF.
std::vector<std::string> lines_of(const std::string& output) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (auto end = output.find('\n'); end != std::string::npos; end = output.find('\n', start)) {
    lines.push_back(output.substr(start, end - start));
    start = end + 1;
  }
  // After the last LF, start equals the output's size; a larger size means a partial line was
  // left. Empty output passes and gives no lines.
  EXPECT_EQ(start, output.size()) << "unterminated output: " << output;
  return lines;
}

struct Host {
  // Declared before the bootloader, whose initialiser uses it. Both hold the same clock, so
  // advancing it here moves the bootloader's time.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  SimulatedBootloader bootloader{clock};

  // The CR ends the line for the bootloader. Output is drained on each call, so a reply belongs to
  // the line just sent, and an empty result means silence.
  std::vector<std::string> say(const std::string& line, int baud = BAUD) {
    bootloader.receive(line + "\r", baud);
    return lines_of(bootloader.take_output());
  }
  void enter_load_mode() {
    // A failed ASSERT leaves just this helper; the calling test carries on.
    ASSERT_THAT(say("*BOOTMODE"), ElementsAre("#OK"));
    ASSERT_EQ(say("*IDN?").size(), 1u);
  }
  // Serves requests from the given lines until something else comes back.
  std::vector<std::string> serve(const std::vector<std::string>& lines, std::vector<std::string> reply) {
    // The loop goes on while the single reply line starts with "*FWRQ="; "*FWRQ=12" asks for
    // lines[12]. Silence, "#FWC" or an error ends it.
    while (reply.size() == 1 && reply[0].rfind("*FWRQ=", 0) == 0) {
      const std::size_t index = std::stoul(reply[0].substr(6));
      EXPECT_LT(index, lines.size()) << "request beyond the image";
      // EXPECT_LT does not stop the function, so this keeps the index inside the vector.
      if (index >= lines.size()) return reply;
      reply = say(lines[index]);
    }
    return reply;
  }
};

TEST(SimulatedBootloader, AnswersOnlyAtTheBootloaderSpeed) {
  Host host;
  EXPECT_TRUE(host.say("*BOOTMODE", 115200).empty());
  EXPECT_TRUE(host.say("*IDN?", 115200).empty());
  // "*BOOTMODE" and "*IDN?" with their CRs are 10 + 6 bytes.
  EXPECT_EQ(host.bootloader.garbled_bytes(), 16u);
  // A line begun at the wrong speed does not leak into the next one.
  host.bootloader.receive("*BOOT", 9600);
  // Joined to the bytes sent at 9600, this would read as *BOOTMODE and be answered with #OK.
  EXPECT_THAT(host.say("MODE"), ElementsAre());
  EXPECT_THAT(host.say("*BOOTMODE"), ElementsAre("#OK"));
  const auto identity = host.say("*idn?");
  ASSERT_EQ(identity.size(), 1u);
  EXPECT_EQ(identity[0].rfind("#BTLDR", 0), 0u);
  // *FWLD without a number starts nothing.
  EXPECT_THAT(host.say("*FWLD"), ElementsAre("#ERR FWLD"));
}

TEST(SimulatedBootloader, LoadsARealImageInItsOwnOrderAndConfirmsOnlyWhenComplete) {
  Host host;
  const auto image = update::parse_intel_hex(real_firmware_hex());
  host.enter_load_mode();
  const auto reply = host.serve(image.lines, host.say("*FWLD " + std::to_string(image.byte_count)));
  EXPECT_THAT(reply, ElementsAre("#FWC"));
  EXPECT_TRUE(host.bootloader.confirmed());
  EXPECT_FALSE(host.bootloader.booted());

  const auto requests = host.bootloader.requests();
  // serve checks that indexes stay below the line count, so this many distinct ones means each
  // record was asked for.
  EXPECT_EQ(std::set<std::size_t>(requests.begin(), requests.end()).size(), image.lines.size());
  EXPECT_GT(requests.size(), image.lines.size()) << "no record was asked for twice";
  EXPECT_FALSE(std::is_sorted(requests.begin(), requests.end())) << "records were asked for in file order";
  std::vector<std::string> received;
  for (const auto& [index, line] : host.bootloader.records()) received.push_back(line);
  EXPECT_EQ(received, image.lines);

  EXPECT_TRUE(host.say("*BOOT").empty());
  EXPECT_TRUE(host.bootloader.booted());
  // The application runs now; the bootloader is gone.
  EXPECT_TRUE(host.say("*BOOTMODE").empty());
}

TEST(SimulatedBootloader, AsksAgainForARecordWithABadChecksum) {
  Host host;
  const auto image = update::parse_intel_hex(hex_file_of_records(4));
  host.enter_load_mode();
  auto reply = host.say("*FWLD " + std::to_string(image.byte_count));
  ASSERT_EQ(reply.size(), 1u);
  std::string damaged = reply[0] == "*FWRQ=1" ? image.lines[1] : image.lines[0];
  // Changing the last checksum digit always makes the record wrong, whichever line was picked.
  damaged[damaged.size() - 1] = damaged.back() == '0' ? '1' : '0';
  EXPECT_EQ(host.say(damaged), reply);
  // Text that is no record at all is treated alike: it counts as a checksum error and the same
  // request is repeated.
  EXPECT_EQ(host.say(":zz"), reply);
  EXPECT_EQ(host.bootloader.checksum_errors(), 2u);
  EXPECT_THAT(host.serve(image.lines, reply), ElementsAre("#FWC"));
}

TEST(SimulatedBootloader, RefusesToConfirmWhenTheByteTotalDiffers) {
  Host host;
  const auto image = update::parse_intel_hex(hex_file_of_records(4));
  host.enter_load_mode();
  // The records arrive intact; just the announced total is one too low.
  const auto reply = host.serve(image.lines, host.say("*FWLD " + std::to_string(image.byte_count - 1)));
  EXPECT_THAT(reply, ElementsAre("#FWERR BYTE COUNT"));
  EXPECT_FALSE(host.bootloader.confirmed());
  EXPECT_TRUE(host.say("*BOOT").empty());
  EXPECT_FALSE(host.bootloader.booted());
}

TEST(SimulatedBootloader, BootBeforeConfirmationIsIgnored) {
  Host host;
  host.enter_load_mode();
  // The load is announced but no record is sent, so there is nothing to confirm yet.
  host.say("*FWLD 16");
  EXPECT_TRUE(host.say("*BOOT").empty());
  EXPECT_FALSE(host.bootloader.booted());
}

TEST(SimulatedBootloader, NeverConfirmingKeepsAskingOnItsClock) {
  Host host;
  host.bootloader.set_faults({.never_confirm = true});
  const auto image = update::parse_intel_hex(hex_file_of_records(3));
  host.enter_load_mode();
  // With the last record taken, silence comes back where "#FWC" would otherwise be.
  EXPECT_TRUE(host.serve(image.lines, host.say("*FWLD " + std::to_string(image.byte_count))).empty());
  EXPECT_EQ(host.bootloader.take_output(), "");
  // Until the clock moves, nothing more is sent; after exactly one interval, take_output yields a
  // new request.
  host.clock->advance(SimulatedBootloader::NEVER_CONFIRM_INTERVAL_SECONDS);
  EXPECT_EQ(host.bootloader.take_output(), "*FWRQ=0\n");
  EXPECT_FALSE(host.bootloader.confirmed());
}

}  // namespace
}  // namespace zyl::sim
