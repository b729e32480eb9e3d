// Whatever a SCPI peer sends must parse or be refused with a queued error:
// never a crash, an exception or a hang. Each input line goes to the parser,
// then to a session whose server answers from a fixed script (accepting or
// refusing every request in turn), so the command handlers and their
// parameter checks see the parsed commands too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "link/json_line.hpp"
#include "server/scpi_parser.hpp"
#include "server/scpi_session.hpp"

namespace {

using zyl::link::Json;

const Json& fixed_state() {
  static const Json state = Json::parse(R"({"frequency_hz": 1000000000.0, "power_dbm": -10.0, "rf_state": "off",
    "phase_supported": true, "phase_enabled": false, "phase_degrees": 0.0, "temperature_c": 40.0,
    "supply_voltage_v": 5.0, "reference_mode": "AUTO", "reference_status": "INTLOCK", "reference_oven_cold": false,
    "sweep_state": "off", "sweep_mode": "OFF", "sweep_start_hz": null, "sweep_stop_hz": null, "sweep_points": null,
    "sweep_dwell_ms": null, "sweep_continuous": null, "sweep_direction": null, "trigger_mode": null,
    "step_mode": null, "rf_off_at_sweep_end": null, "sweep_index": 0, "list_size": null})");
  return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  int turn = 0;
  zyl::server::scpi::ScpiSession session(
      [&](const Json& request) {
        // Every third request is refused, with a text and a kind (of those
        // known, one unknown, or none as from an older server).
        const bool refuse = ++turn % 3 == 0;
        Json reply{{"type", "reply"}, {"id", request.value("id", Json())}, {"ok", !refuse}};
        if (refuse) {
          reply["error"] = turn % 2 ? "RF cannot be enabled: internal temperature is 75 \u00b0C" : "Unit is controlled by x";
          static constexpr const char* KINDS[] = {"conflict", "controlled", "lost_link", "no_such_kind"};
          if (turn % 5 != 0) reply["error_kind"] = KINDS[turn % 4];
          return reply;
        }
        reply["state"] = fixed_state();
        reply["identity"] = Json{{"brand", "Oltrana"}, {"model", "ZYL-7220"}, {"serial_number", "1"},
                                 {"firmware_version", "V1"}};
        reply["capabilities"] = Json{{"model", "ZYL-7220"}, {"minimum_frequency_hz", 20000000},
                                     {"maximum_frequency_hz", 22000000000}, {"queried_minimum_power_dbm", -45.0},
                                     {"queried_maximum_power_dbm", 15.0}, {"bands", Json::array()}};
        reply["result"] = Json{{"index", 1}};
        return reply;
      },
      "SCPI fuzz", "scpi-fuzz");
  std::size_t begin = 0;
  while (begin <= bytes.size()) {
    const std::size_t end = std::min(bytes.find('\n', begin), bytes.size());
    const std::string_view line = bytes.substr(begin, end - begin);
    const auto parsed = zyl::server::scpi::parse_line(line);
    std::size_t queries = 0;
    for (const auto& command : parsed.commands) queries += command.query ? 1 : 0;
    const auto responses = session.execute_line(line);
    // One answer at most per query, and a bounded queue.
    if (responses.size() > queries) __builtin_trap();
    // One response message: a reader of one line reads all of it.
    const std::string message = zyl::server::scpi::response_message(responses);
    if (!message.empty() && message.find('\n') != message.size() - 1) __builtin_trap();
    if (session.errors().size() > zyl::server::scpi::MAX_QUEUED_ERRORS) __builtin_trap();
    begin = end + 1;
  }
  return 0;
}
