#pragma once

#include <memory>
#include <optional>
#include <string>

#include <spdlog/logger.h>

#include "instrument/clock.hpp"
#include "instrument/zyl7000_controller.hpp"
#include "sim/instrument/simulated_instrument.hpp"
#include "sim/instrument/simulated_port.hpp"
#include "sim/link/controller_instrument.hpp"

namespace zyl::sim {

struct SimulatedUnitOptions {
  std::string model = "ZYL-7220";  // or "ZYL-7420"
  std::optional<std::string> serial_number;  // none: the model's default
  std::optional<std::string> unit_name;      // the module's own, kept as its power-on state; none: its default
  double temperature_c = 40.0;
  double supply_voltage_v = 5.02;
  ExternalReference reference_inputs = ExternalReference::NONE;
  SimulatedFeatures features;  // what the firmware offers (e.g. no spur mode)
  std::shared_ptr<instrument::Clock> clock;  // none: the system clock
  std::shared_ptr<spdlog::logger> logger;    // none: the backend's logger
};

// The whole chain a hardware server serves, in one process: the simulated
// synthesizer behind an in-process serial port, the serial connection, the
// direct controller and its served form.
struct SimulatedUnit {
  static constexpr const char* PORT_NAME = "sim://zyl-7000";

  std::shared_ptr<instrument::Clock> clock;
  std::shared_ptr<SimulatedInstrument> instrument;
  std::shared_ptr<SimulatedPortHub> hub;
  std::shared_ptr<instrument::ZYLConnection> connection;
  std::shared_ptr<instrument::ZYL7000Controller> controller;
  std::shared_ptr<ControllerInstrument> served;
};

// Throws std::invalid_argument for an unknown model.
SimulatedUnit make_simulated_unit(const SimulatedUnitOptions& options = {});

}  // namespace zyl::sim
