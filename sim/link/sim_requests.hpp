#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "link/json_line.hpp"
#include "server/extra_requests.hpp"

namespace zyl::sim {

class SimulatedInstrument;

using server::ExtraRequests;

// The simulated unit's own conditions, for trying and testing sweeps without
// hardware. Only a server over the simulator offers them; a server over a
// real serial port has no such requests.
//   "sim_external_trigger"                      a pulse on the external trigger input
//   "sim_set_temperature" {"temperature_c": N}  the internal temperature
//   "sim_set_unresponsive" {"unresponsive": B}  the module falls silent (or answers again)
//   "sim_status"                                what the simulated unit is doing
// Each answers the unit's sweep activity and temperature afterwards.
ExtraRequests simulator_requests(std::shared_ptr<SimulatedInstrument> instrument);

}  // namespace zyl::sim
