/*
 * Builds a handler that matches the request type by name, acts on the simulated instrument and
 * answers with its status. Arguments are checked before the instrument is touched, so a refused
 * request throws and changes nothing.
 */
#include "sim/link/sim_requests.hpp"

#include <cmath>
#include <stdexcept>

#include "sim/instrument/simulated_instrument.hpp"

namespace zyl::sim {

namespace {

link::Json status_of(SimulatedInstrument& instrument) {
  // One snapshot feeds every field of the reply, rather than a separate query for each.
  InstrumentSnapshot snapshot = instrument.snapshot();
  return link::Json{{"simulated", true},
                    {"sweep_running", snapshot.sweep_running},
                    {"sweep_index", snapshot.sweep_index},
                    {"sweep_mode", snapshot.settings.sweep_mode},
                    {"rf_on", snapshot.settings.rf_on},
                    {"temperature_c", snapshot.temperature_c}};
}

}  // namespace

ExtraRequests simulator_requests(std::shared_ptr<SimulatedInstrument> instrument) {
  // The shared pointer is captured by value, so the instrument lives at least as long as the
  // returned handler.
  return [instrument](const std::string& type, const link::Json& request) -> std::optional<link::Json> {
    if (type == "sim_external_trigger") {
      instrument->external_trigger();
      return status_of(*instrument);
    }
    if (type == "sim_set_temperature") {
      const auto value = request.find("temperature_c");
      // The order matters: the iterator is compared with end() before it is dereferenced, and the
      // type is known before the value is read as a double.
      if (value == request.end() || !value->is_number() || !std::isfinite(value->get<double>())) {
        throw std::runtime_error("sim_set_temperature needs a number temperature_c");
      }
      instrument->set_temperature_c(value->get<double>());
      return status_of(*instrument);
    }
    if (type == "sim_set_unresponsive") {
      const auto value = request.find("unresponsive");
      if (value == request.end() || !value->is_boolean()) {
        throw std::runtime_error("sim_set_unresponsive needs unresponsive true or false");
      }
      instrument->set_unresponsive(value->get<bool>());
      return status_of(*instrument);
    }
    if (type == "sim_status") return status_of(*instrument);
    // An empty result means the type is not one of these, unlike a throw, which refuses a known
    // type with bad arguments.
    return std::nullopt;
  };
}

}  // namespace zyl::sim
