// The Ethernet settings logic against stand-in programs: a fake sudo that only
// runs what it is given, a fake helper script and a fake ip tool. Nothing here
// runs the real sudo or reads more than a fake ip's output.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "gui/network/network_config.hpp"
#include "instrument/errors.hpp"
#include "tests/support/built_program.hpp"

namespace zyl::gui {
namespace {

namespace fs = std::filesystem;

// Checks the Ethernet settings logic: the static address form, typing an address, reading the
// address from ip output, and calls to the network helper. This function turns a refused form into
// its message and an accepted one into an empty string, so the cases can compare plain text. The
// helper tests write small shell scripts into a scratch folder and point the paths there, so each
// test decides what sudo, the helper and ip answer. A script must be written before the call that
// runs it, and writing the same name again replaces it.
std::string refusal(const std::string& a, const std::string& m, const std::string& g) {
  try {
    validated_static_ip_form(a, m, g);
    return "";
  } catch (const instrument::ZYLError& e) {
    return e.what();
  }
}

TEST(StaticFormValidation, AcceptsAndNormalises) {
  struct Case {
    const char* address;
    const char* mask;
    const char* gateway;
    StaticIpForm expected;
  };
  const Case cases[] = {
      {"192.168.1.10", "24", "", {"192.168.1.10", "255.255.255.0", ""}},
      {" 192.168.1.10 ", "255.255.255.0", " 192.168.1.1 ", {"192.168.1.10", "255.255.255.0", "192.168.1.1"}},
      {"10.0.0.1", "32", "", {"10.0.0.1", "255.255.255.255", ""}},
      {"10.1.2.3", "0.0.255.255", "10.1.0.1", {"10.1.2.3", "255.255.0.0", "10.1.0.1"}},
      {"172.16.0.1", "31", "", {"172.16.0.1", "255.255.255.254", ""}},
      {"172.16.0.0", "31", "", {"172.16.0.0", "255.255.255.254", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validated_static_ip_form(c.address, c.mask, c.gateway), c.expected) << c.address << " " << c.mask;
  }
}

TEST(StaticFormValidation, RefusesWithTheOperatorsMessage) {
  struct Case {
    const char* address;
    const char* mask;
    const char* gateway;
    const char* message;
  };
  const Case cases[] = {
      {"", "24", "", "Enter a valid static IP address"},
      {"192.168.001.010", "24", "", "Enter a valid static IP address"},
      {"192.168.1", "24", "", "Enter a valid static IP address"},
      {"192.168.1.256", "24", "", "Enter a valid static IP address"},
      {"192.168.1.1.1", "24", "", "Enter a valid static IP address"},
      {"0.0.0.0", "24", "", "Static IP address must be a usable unicast address"},
      {"224.0.0.5", "24", "", "Static IP address must be a usable unicast address"},
      {"239.255.255.250", "24", "", "Static IP address must be a usable unicast address"},
      {"127.0.0.1", "8", "", "Static IP address must be a usable unicast address"},
      {"192.168.1.10", "255.0.255.0", "", "Enter a valid contiguous subnet mask"},
      {"192.168.1.10", "33", "", "Enter a valid contiguous subnet mask"},
      {"192.168.1.10", "", "", "Enter a valid contiguous subnet mask"},
      {"192.168.1.10", "255.255.255.0x", "", "Enter a valid contiguous subnet mask"},
      {"192.168.1.0", "255.255.255.0", "", "Static IP address cannot be the subnet network or broadcast address"},
      {"192.168.1.255", "255.255.255.0", "", "Static IP address cannot be the subnet network or broadcast address"},
      {"192.168.1.10", "24", "gateway", "Enter a valid default gateway"},
      {"192.168.1.10", "24", "192.168.2.1", "Default gateway must be in the same subnet as the static IP address"},
      {"192.168.1.10", "24", "192.168.1.255", "Default gateway must be a usable host address in the static subnet"},
      {"192.168.1.10", "24", "192.168.1.0", "Default gateway must be a usable host address in the static subnet"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(c.address, c.mask, c.gateway), c.message) << c.address << " / " << c.mask << " / " << c.gateway;
  }
}

TEST(Ipv4Typing, PartialAddressesWhileTyping) {
  // Text that could still grow into an address passes, including empty parts as in 192.. and the
  // empty field itself.
  for (const char* ok : {"", "1", "192.", "192..", "192.168.1.255", "0.", "255.255.255.255"}) {
    EXPECT_TRUE(valid_partial_ipv4(ok)) << ok;
  }
  // These can no longer become an address by typing on: 256 is above 255, and the dot ending
  // 1.2.3.4. would open a fifth part.
  for (const char* bad : {"256", "1.2.3.4.", "1234", "192.168.1.2555", "1.2.3.4.5", "255.255.255.2555", "a"}) {
    EXPECT_FALSE(valid_partial_ipv4(bad)) << bad;
  }
}

// The link-local 169.254 address comes first in the output but is passed over, so the result is
// 192.168.7.2. With only a link-local address, or no output, the text is empty.
TEST(EthernetAddress, FirstGlobalAddressOfIpOutput) {
  EXPECT_EQ(ethernet_ip_text_from_ip_output(
                "2: eth0    inet 169.254.3.4/16 brd 169.254.255.255 scope global eth0\\ valid_lft forever\n"
                "2: eth0    inet 192.168.7.2/24 brd 192.168.7.255 scope global eth0\\ valid_lft forever\n"),
            "IP: 192.168.7.2");
  EXPECT_EQ(ethernet_ip_text_from_ip_output("2: eth0    inet 169.254.3.4/16 scope global eth0\n"), "");
  EXPECT_EQ(ethernet_ip_text_from_ip_output(""), "");
}

// A scratch folder with stand-in programs.
class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests running at the same time in separate folders.
    // Removing the folder first clears what an interrupted run may have left under the same name.
    dir = fs::temp_directory_path() / ("zyl_network_" + std::to_string(getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The stand-in sudo insists on -n and runs the rest as it is.
    write_script("sudo", "[ \"$1\" = \"-n\" ] || { echo 'sudo: a password is required' >&2; exit 1; }\n"
                         "shift\nexec \"$@\"\n");
    paths.sudo = (dir / "sudo").string();
    // SetUp only names the helper, ip and carrier files and does not create them. A test that
    // writes none of them sees them as missing.
    paths.helper = (dir / "helper").string();
    paths.ip = (dir / "ip").string();
    paths.carrier_file = (dir / "carrier").string();
  }
  void TearDown() override { fs::remove_all(dir); }
  void write_script(const std::string& name, const std::string& body) {
    auto path = dir / name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    // Linux refuses to execute a file that is still open for writing, so it must be closed before
    // it is run.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
  }
  // Gives the error text of a request, or an empty string when it succeeds. Another kind of
  // exception is not caught and fails the test.
  std::string failure(const std::vector<std::string>& request) {
    try {
      network_helper_payload(paths, request);
      return "";
    } catch (const instrument::ZYLError& e) {
      return e.what();
    }
  }

  fs::path dir;
  NetworkPaths paths;
};

TEST_F(HelperTest, StatusComesFromTheLastJsonObjectLine) {
  // The script prints a plain line, an object with ok false, an array, the real status and a last
  // plain line. Only the fourth may count: the earlier object is superseded, and the array and the
  // words are not objects. The script also saves its arguments next to itself for the checks
  // below.
  write_script("helper",
               "echo \"args: $*\" > \"$(dirname \"$0\")/args\"\n"
               "echo 'starting'\n"
               "echo '{\"ok\": false}'\n"
               "echo '[1, 2]'\n"
               "echo '{\"ok\": true, \"status\": {\"mode\": \"STATIC\", \"current_ip\": \"10.0.0.5\", "
               "\"subnet_mask\": \"255.255.255.0\", \"link\": \"up\", \"mac_address\": \"aa:bb\"}}'\n"
               "echo 'done'\n");
  auto status = network_helper_payload(paths, set_static_request({"10.0.0.5", "255.255.255.0", ""}));
  EXPECT_EQ(status.mode, "STATIC");
  EXPECT_EQ(status.current_ip, "10.0.0.5");
  EXPECT_EQ(status.mac_address, "aa:bb");
  // The status has no gateway field, and a missing field reads as empty text rather than an error.
  EXPECT_EQ(status.gateway, "");
  std::ifstream args(dir / "args");
  std::string line;
  std::getline(args, line);
  EXPECT_EQ(line, "args: set-static --address 10.0.0.5 --netmask 255.255.255.0") << "no gateway argument when none";
  network_helper_payload(paths, set_static_request({"10.0.0.5", "255.255.255.0", "10.0.0.1"}));
  // The script has rewritten the file since it was first read, so a new stream is opened to read
  // it from the start.
  std::ifstream args2(dir / "args");
  std::getline(args2, line);
  EXPECT_EQ(line, "args: set-static --address 10.0.0.5 --netmask 255.255.255.0 --gateway 10.0.0.1");
}

TEST_F(HelperTest, FailuresCarryTheHelpersOwnWords) {
  struct Case {
    const char* script;
    const char* message;
  };
  // A non-zero exit is a failure even when the output says ok, as in the second row. The message
  // is the JSON error if there is one, then the words on stderr, then those on stdout, and a
  // general sentence when both are empty. With exit 0, an object with ok false is shown as it
  // stands, and ok true still needs a status that is an object.
  const Case cases[] = {
      {"echo '{\"ok\": false, \"error\": \"nmcli refused the profile\"}' >&2\nexit 1\n", "nmcli refused the profile"},
      {"echo '{\"ok\": true, \"status\": {}}' \necho 'broken' >&2\nexit 1\n", "broken"},
      {"echo 'plain words only'\nexit 3\n", "plain words only"},
      {"exit 2\n", "Network configuration failed"},
      {"echo '{\"ok\": false}'\n", "{\"ok\": false}"},
      {"echo '{\"ok\": true, \"status\": \"up\"}'\n", "The ZYL network helper returned an invalid status response"},
      {"echo '{\"ok\": true}'\n", "The ZYL network helper returned an invalid status response"},
  };
  for (const auto& c : cases) {
    write_script("helper", c.script);
    EXPECT_EQ(failure({"status"}), c.message) << c.script;
  }
}

TEST_F(HelperTest, ASudoThatCannotStartIsNamed) {
  if (zyl::testing::under_emulation()) {
    GTEST_SKIP() << "user-mode emulation runs posix_spawn's vfork as a fork, so a failed exec shows as exit "
                    "status 127 instead of an error from posix_spawn";
  }
  // The helper has to exist here, or the request would end with the message that it is not
  // installed before sudo is tried.
  write_script("helper", "echo '{\"ok\": true, \"status\": {}}'\n");
  paths.sudo = (dir / "no-such-sudo").string();
  // Searching backwards from position 0 can match only at the start, so this checks the beginning
  // of the message and leaves the system's own wording open.
  EXPECT_EQ(failure({"status"}).rfind("Could not run the ZYL network helper: ", 0), 0u);
}

TEST_F(HelperTest, MissingHelperOrTimeOut) {
  EXPECT_EQ(failure({"status"}),
            "The ZYL network helper is not installed. Run the current Pi installer or updater.");
  fs::create_directories(dir / "helper");
  EXPECT_EQ(failure({"status"}),
            "The ZYL network helper is not installed. Run the current Pi installer or updater.")
      << "a folder is not the helper";
  // The folder must go before the script is written, because a file cannot be created at a path
  // that a folder holds.
  fs::remove_all(dir / "helper");

  // Left alone, this helper would succeed after five seconds. The limit of 0.3 seconds has to end
  // it first, and the bound of 4 seconds below shows that nobody waited for the sleep.
  write_script("helper", "sleep 5\necho '{\"ok\": true, \"status\": {}}'\n");
  paths.helper_timeout_seconds = 0.3;
  auto started = std::chrono::steady_clock::now();
  std::string message = failure({"status"});
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(message.rfind("Could not run the ZYL network helper: ", 0), 0u) << message;
  EXPECT_NE(message.find("timed out"), std::string::npos) << message;
  EXPECT_LT(took, 4.0) << "the helper and what it started are ended at the time-out";
  EXPECT_EQ(message.find("may still take effect"), std::string::npos) << "a status read changes nothing";
  // A change the helper had begun may still land after it was ended.
  for (const auto& request : {std::vector<std::string>{"set-dynamic"},
                              set_static_request({"10.0.0.5", "255.255.255.0", ""})}) {
    message = failure(request);
    EXPECT_NE(message.find("timed out"), std::string::npos) << message;
    EXPECT_NE(message.find("The change may still take effect"), std::string::npos) << message;
  }
}

TEST_F(HelperTest, AddressNeedsCarrierAndAGlobalAddress) {
  // The script answers only when its arguments match exactly and otherwise exits with 1. Reading
  // the address therefore also proves the command line used.
  write_script("ip", "[ \"$*\" = \"-4 -o addr show dev eth0 scope global\" ] || exit 1\n"
                     "echo '2: eth0    inet 192.168.7.2/24 brd 192.168.7.255 scope global eth0'\n");
  EXPECT_EQ(read_ethernet_ip_text(paths), "IP: 192.168.7.2") << "no carrier file: the address counts";
  std::ofstream(paths.carrier_file) << "1\n";
  EXPECT_EQ(read_ethernet_ip_text(paths), "IP: 192.168.7.2");
  // The ip script would still give its address, so the empty result comes from the carrier file
  // alone.
  std::ofstream(paths.carrier_file) << "0\n";
  EXPECT_EQ(read_ethernet_ip_text(paths), "") << "cable out";
  // The carrier is put back so that the empty results from here on come from ip and not from the
  // cable.
  std::ofstream(paths.carrier_file) << "1\n";
  write_script("ip", "echo '2: eth0    inet 169.254.9.9/16 scope global eth0'\n");
  EXPECT_EQ(read_ethernet_ip_text(paths), "");
  write_script("ip", "exit 1\n");
  EXPECT_EQ(read_ethernet_ip_text(paths), "");
  write_script("ip", "sleep 5\n");
  paths.ip_timeout_seconds = 0.2;
  EXPECT_EQ(read_ethernet_ip_text(paths), "") << "an ip that hangs is given up";
  paths.ip = (dir / "missing-ip").string();
  EXPECT_EQ(read_ethernet_ip_text(paths), "");
}

}  // namespace
}  // namespace zyl::gui

namespace zyl::gui {
namespace {

TEST(Ipv4Typing, KeypadEditsAtTheCursor) {
  struct Case {
    std::string text;
    int cursor;
    std::string key;
    std::string expected;
    int expected_cursor;
  };
  const std::string bs = IPV4_BACKSPACE;
  const Case cases[] = {
      {"", 0, ".", "0.", 2},
      {"192.168.1.1", 11, ".", "192.168.1.1", 11},  // a fourth dot
      {"192.168.1.25", 12, "6", "192.168.1.25", 12},  // a part above 255
      {"192.168.1.25", 12, "5", "192.168.1.255", 13},
      {"255.255.255.25", 14, "5", "255.255.255.255", 15},
      {"255.255.255.255", 15, "1", "255.255.255.255", 15},  // a 16th character
      {"12", 1, "5", "152", 2},
      {"192.168", 7, bs, "192.16", 6},
      {"192", 0, bs, "192", 0},
      {"192.168", 3, "Clear", "", 0},
      {"1.2", 3, "..", "1.2", 3},
      {"1.", 2, ".", "1..", 3},  // empty parts are allowed while typing
  };
  for (const auto& c : cases) {
    // The edit is changed in place, so each case starts from its own copy and both text and cursor
    // are checked afterwards.
    Ipv4Edit edit{c.text, c.cursor};
    type_ipv4_key(edit, c.key);
    EXPECT_EQ(edit.text, c.expected) << c.text << " + " << c.key;
    EXPECT_EQ(edit.cursor, c.expected_cursor) << c.text << " + " << c.key;
  }
}

}  // namespace
}  // namespace zyl::gui
