/*
 * Parses and checks IPv4 text, reads the interface's current address and runs the privileged
 * helper. Addresses are held as 32-bit numbers with the first part in the top byte, so subnet
 * checks are plain bit operations. A static form passes through validation, which normalises it,
 * then becomes helper arguments, and the helper's JSON reply becomes a NetworkStatus. Reading the
 * address turns failures into empty text, while the form check and the helper call throw errors
 * worded for the operator.
 */
#include "gui/network/network_config.hpp"
#include "gui/shell/gui_log.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "instrument/errors.hpp"
#include "instrument/parsing.hpp"
#include "link/json_members.hpp"


namespace zyl::gui {

namespace {

using instrument::strip;

// A dotted IPv4 mask as a prefix length, when its bits are contiguous.
std::optional<int> prefix_of_mask(unsigned mask) {
  int prefix = 0;
  while (prefix < 32 && (mask & (0x80000000u >> prefix))) ++prefix;
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined in C++.
  unsigned expected = prefix == 0 ? 0u : (0xFFFFFFFFu << (32 - prefix));
  if (mask != expected) return std::nullopt;
  return prefix;
}

std::optional<int> parse_prefix(const std::string& text) {
  if (text.empty()) return std::nullopt;
  if (text.find_first_not_of("0123456789") == std::string::npos) {
    // At most three digits reach stoi, so it cannot overflow. Plain digits are a prefix length, so
    // "24" means 255.255.255.0.
    if (text.size() > 3) return std::nullopt;
    int value = std::stoi(text);
    if (value > 32) return std::nullopt;
    return value;
  }
  auto mask = parse_ipv4(text);
  if (!mask) return std::nullopt;
  if (auto prefix = prefix_of_mask(*mask)) return prefix;
  // A host mask: the same bits inverted.
  return prefix_of_mask(~*mask);
}

unsigned mask_of_prefix(int prefix) { return prefix == 0 ? 0u : (0xFFFFFFFFu << (32 - prefix)); }

}  // namespace

std::optional<unsigned> parse_ipv4(const std::string& text) {
  unsigned result = 0;
  int parts = 0;
  std::size_t at = 0;
  while (true) {
    std::size_t end = text.find('.', at);
    std::string part = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // The empty test also refuses a leading, doubled or trailing dot: "1.2.3." ends in an empty
    // fourth part. The size limit keeps stoi within range.
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    // Some parsers read a leading zero as octal, so "010" could mean 8 or 10; it is refused, while
    // a lone "0" passes.
    if (part.size() > 1 && part[0] == '0') return std::nullopt;
    int value = std::stoi(part);
    if (value > 255) return std::nullopt;
    result = (result << 8) | static_cast<unsigned>(value);
    ++parts;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (parts != 4) return std::nullopt;
  return result;
}

std::string format_ipv4(unsigned address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

bool valid_partial_ipv4(const std::string& text) {
  if (text.size() > 15) return false;
  int dots = 0;
  std::string part;
  auto part_ok = [&part] {
    // An empty part must return here, because stoi throws on empty text. It occurs in normal
    // typing, as after the dot in "10.".
    if (part.empty()) return true;
    return part.size() <= 3 && std::stoi(part) <= 255;
  };
  for (char c : text) {
    if (c == '.') {
      if (++dots > 3 || !part_ok()) return false;
      part.clear();
    } else if (c >= '0' && c <= '9') {
      part += c;
    } else {
      return false;
    }
  }
  return part_ok();
}

void type_ipv4_key(Ipv4Edit& edit, const std::string& key) {
  // The cursor is a plain field that callers can set; past the end of the text, the insert below
  // would throw.
  edit.cursor = std::clamp(edit.cursor, 0, static_cast<int>(edit.text.size()));
  if (key == "Clear") {
    edit.text.clear();
    edit.cursor = 0;
    return;
  }
  if (key == IPV4_BACKSPACE) {
    if (edit.cursor > 0) {
      edit.text.erase(static_cast<std::size_t>(edit.cursor - 1), 1);
      --edit.cursor;
    }
    return;
  }
  if (key.size() != 1 || !(std::isdigit(static_cast<unsigned char>(key[0])) || key == ".")) return;
  // A dot typed into an empty field gets the zero it needs in front, and the cursor then moves by
  // two.
  std::string insert = (key == "." && edit.text.empty() && edit.cursor == 0) ? "0." : key;
  std::string result = edit.text;
  result.insert(static_cast<std::size_t>(edit.cursor), insert);
  // The whole result is checked, not just the key, because an insertion can spoil a part further
  // on: a 5 after the 1 of "192.168" would give "1592.168", so the edit stays as it was.
  if (!valid_partial_ipv4(result)) return;
  edit.text = result;
  edit.cursor += static_cast<int>(insert.size());
}

StaticIpForm validated_static_ip_form(const std::string& address_text, const std::string& netmask_text,
                                      const std::string& gateway_text) {
  auto address = parse_ipv4(strip(address_text));
  if (!address) throw instrument::ZYLError("Enter a valid static IP address");
  if (*address == 0 || (*address >> 28) == 0xE || (*address >> 24) == 127) {
    throw instrument::ZYLError("Static IP address must be a usable unicast address");
  }
  auto prefix = parse_prefix(strip(netmask_text));
  if (!prefix) throw instrument::ZYLError("Enter a valid contiguous subnet mask");
  unsigned mask = mask_of_prefix(*prefix);
  unsigned network = *address & mask;
  unsigned broadcast = network | ~mask;
  if (*prefix <= 30 && (*address == network || *address == broadcast)) {
    throw instrument::ZYLError("Static IP address cannot be the subnet network or broadcast address");
  }
  // The texts are rebuilt from the numbers, so a mask entered as "24" leaves as 255.255.255.0.
  StaticIpForm form{format_ipv4(*address), format_ipv4(mask), ""};
  std::string gateway_trimmed = strip(gateway_text);
  if (!gateway_trimmed.empty()) {
    auto gateway = parse_ipv4(gateway_trimmed);
    if (!gateway) throw instrument::ZYLError("Enter a valid default gateway");
    if ((*gateway & mask) != network) {
      throw instrument::ZYLError("Default gateway must be in the same subnet as the static IP address");
    }
    if (*prefix <= 30 && (*gateway == network || *gateway == broadcast)) {
      throw instrument::ZYLError("Default gateway must be a usable host address in the static subnet");
    }
    form.gateway = format_ipv4(*gateway);
  }
  return form;
}

std::vector<std::string> set_static_request(const StaticIpForm& form) {
  std::vector<std::string> request = {"set-static", "--address", form.address, "--netmask", form.netmask};
  // Without a gateway the option is left out altogether, not passed with an empty value.
  if (!form.gateway.empty()) {
    request.push_back("--gateway");
    request.push_back(form.gateway);
  }
  return request;
}

std::string ethernet_ip_text_from_ip_output(const std::string& output) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> parts;
    for (std::string w; words >> w;) parts.push_back(w);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      if (parts[i] != "inet") continue;
      std::string address = strip(parts[i + 1].substr(0, parts[i + 1].find('/')));
      // 169.254 addresses are self-assigned link-local ones. Such a line is passed over and the
      // search goes on with the next.
      if (!address.empty() && address.rfind("169.254.", 0) != 0) return "IP: " + address;
      break;
    }
  }
  return {};
}

std::string read_ethernet_ip_text(const NetworkPaths& paths) {
  if (!network_configuration_supported()) return {};
  std::error_code missing;
  // If the carrier file does not exist, the address is still looked up. If it exists but cannot be
  // read, that counts as no link.
  if (std::filesystem::exists(paths.carrier_file, missing)) {
    std::ifstream carrier(paths.carrier_file);
    std::string flag;
    if (!carrier || !std::getline(carrier, flag)) return {};
    if (strip(flag) != "1") return {};
  }
  try {
    auto result = run_program({paths.ip, "-4", "-o", "addr", "show", "dev", paths.interface_name, "scope", "global"},
                              paths.ip_timeout_seconds);
    if (result.exit_status != 0) return {};
    return ethernet_ip_text_from_ip_output(result.out);
  } catch (...) {
    log_failure("Reading the LAN address", std::current_exception(), spdlog::level::debug);
    return {};
  }
}

// --- the helper ------------------------------------------------------------------

NetworkStatus network_helper_payload(const NetworkPaths& paths, const std::vector<std::string>& request) {
  if (!network_configuration_supported()) {
    throw instrument::ZYLError("IP configuration is available only on the ZYL touchscreen");
  }
  std::error_code unreadable;
  if (!std::filesystem::is_regular_file(paths.helper, unreadable)) {
    throw instrument::ZYLError("The ZYL network helper is not installed. Run the current Pi installer or updater.");
  }
  // With -n, sudo fails at once instead of waiting for a password that nobody could type here.
  std::vector<std::string> argv = {paths.sudo, "-n", paths.helper};
  argv.insert(argv.end(), request.begin(), request.end());
  ProgramResult result;
  // ProgramTimedOut derives from std::runtime_error, so its handler must come before the general
  // one or the time-out warning would be lost.
  try {
    result = run_program(argv, paths.helper_timeout_seconds);
  } catch (const ProgramTimedOut& e) {
    std::string message = std::string("Could not run the ZYL network helper: ") + e.what() + ".";
    // The helper was ended, but the system may already have taken the new
    // settings: the operator must not read the time-out as "nothing changed".
    if (!request.empty() && request.front() != "status") {
      message += " The change may still take effect; open IP Configuration again to see the current settings.";
    }
    throw instrument::ZYLError(message);
  } catch (const std::exception& e) {
    throw instrument::ZYLError(std::string("Could not run the ZYL network helper: ") + e.what());
  }
  // The reply is the last line that is a JSON object.
  link::Json reply = link::Json::object();
  // A successful run is read from its standard output, a failed one from its error output. Lines
  // that are not JSON objects are skipped without throwing, so other text may surround the reply.
  std::istringstream lines(result.exit_status == 0 ? result.out : result.err);
  for (std::string line; std::getline(lines, line);) {
    auto parsed = link::Json::parse(strip(line), nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) reply = std::move(parsed);
  }
  auto ok = reply.find("ok");
  // Only a JSON true counts; a missing "ok" or the string "true" is a failure, even with exit
  // status 0.
  bool succeeded = ok != reply.end() && ok->is_boolean() && ok->get<bool>();
  if (result.exit_status != 0 || !succeeded) {
    // The operator sees the first text that is not empty: the reply's own error, the error output,
    // the standard output, then a fixed sentence.
    std::string message = link::shown_text(reply, "error");
    if (message.empty()) message = strip(result.err);
    if (message.empty()) message = strip(result.out);
    if (message.empty()) message = "Network configuration failed";
    throw instrument::ZYLError(message);
  }
  auto status = reply.find("status");
  if (status == reply.end() || !status->is_object()) {
    throw instrument::ZYLError("The ZYL network helper returned an invalid status response");
  }
  NetworkStatus s;
  s.mode = link::shown_text(*status, "mode");
  s.current_ip = link::shown_text(*status, "current_ip");
  s.configured_ip = link::shown_text(*status, "configured_ip");
  s.subnet_mask = link::shown_text(*status, "subnet_mask");
  s.gateway = link::shown_text(*status, "gateway");
  s.link = link::shown_text(*status, "link");
  s.mac_address = link::shown_text(*status, "mac_address");
  s.profile = link::shown_text(*status, "profile");
  return s;
}

}  // namespace zyl::gui
