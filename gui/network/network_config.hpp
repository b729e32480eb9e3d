#pragma once

// The unit's Ethernet settings without widgets: the address shown in the
// output bar, the privileged helper that reads and changes the configuration,
// and the check of a static address form. The window never edits the network
// configuration itself.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gui/shell/constants.hpp"

namespace zyl::gui {

// Where the programs and files live; tests point them at stand-ins.
struct NetworkPaths {
  std::string helper = std::string(NETWORK_CONFIG_HELPER);
  std::string sudo = std::string(SUDO_PATH);
  // Looked up on the search path unless it names a file.
  std::string ip = "ip";
  std::string interface_name = "eth0";
  std::string carrier_file = "/sys/class/net/eth0/carrier";
  double helper_timeout_seconds = 40.0;
  double ip_timeout_seconds = 0.5;
};

// The helper's status map; absent members are empty.
struct NetworkStatus {
  std::string mode;
  std::string current_ip;
  std::string configured_ip;
  std::string subnet_mask;
  std::string gateway;
  std::string link;
  std::string mac_address;
  std::string profile;
};

struct StaticIpForm {
  std::string address;
  std::string netmask;
  std::string gateway;
  bool operator==(const StaticIpForm&) const = default;
};

// False on the Windows laptop: there the address display stays empty, the
// helper is never called and the IP dialog is not offered. The system's file
// (network_system_posix.cpp or network_system_windows.cpp) says which.
bool network_configuration_supported();

// The finished run of a program.
struct ProgramResult {
  int exit_status = -1;
  std::string out;
  std::string err;
};

// Runs argv[0] (searched on the path when it has no slash) with the argument
// vector, no shell, capturing both outputs. Throws std::runtime_error when it
// cannot start or does not end within the time-out (it is then killed with
// everything it started).
ProgramResult run_program(const std::vector<std::string>& argv, double timeout_seconds);
// run_program's failure when the program (ended by it) overran its time.
struct ProgramTimedOut : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "IP: a.b.c.d" for the first global, non-link-local IPv4 address of the
// interface, or empty when there is none, the cable is out or anything fails.
std::string read_ethernet_ip_text(const NetworkPaths& paths);

// The address from `ip -4 -o addr show` output as above (empty when none).
std::string ethernet_ip_text_from_ip_output(const std::string& output);

// Runs the helper through sudo with the request arguments and returns its
// status; a failure is a ZYLError whose message the operator sees. Blocks up
// to the helper's time-out: background threads only.
NetworkStatus network_helper_payload(const NetworkPaths& paths, const std::vector<std::string>& request);

// The helper arguments of a normalised static form.
std::vector<std::string> set_static_request(const StaticIpForm& form);

// Checks a static form and returns it normalised (canonical address, dotted
// mask, canonical gateway or empty); a refusal is a ZYLError with the message
// for the operator.
StaticIpForm validated_static_ip_form(const std::string& address, const std::string& netmask,
                                      const std::string& gateway);

// A dotted IPv4 address: four decimal parts 0..255 without leading zeros.
std::optional<unsigned> parse_ipv4(const std::string& text);
std::string format_ipv4(unsigned address);

// While typing on the IPv4 keypad: at most 15 characters and three dots,
// every part at most three digits and 255 (empty parts allowed).
bool valid_partial_ipv4(const std::string& text);

// The IPv4 keypad's text and cursor.
struct Ipv4Edit {
  std::string text;
  int cursor = 0;
};
inline constexpr const char* IPV4_BACKSPACE = "\u232B";
// Types one key at the cursor: "Clear", the backspace key, a digit or ".";
// an insertion that would not leave a valid partial address is ignored.
void type_ipv4_key(Ipv4Edit& edit, const std::string& key);

}  // namespace zyl::gui
