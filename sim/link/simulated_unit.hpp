#pragma once

#include <memory>
#include <optional>
#include <string>

#include <spdlog/logger.h>

#include "instrument/clock.hpp"
#include "instrument/zyl7000_controller.hpp"
#include "sim/instrument/simulated_instrument.hpp"
#include "sim/instrument/simulated_port.hpp"
#include "server/controller_instrument.hpp"
#include "server/firmware_flasher.hpp"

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
  std::shared_ptr<server::ControllerInstrument> served;
};

// Throws std::invalid_argument for an unknown model.
SimulatedUnit make_simulated_unit(const SimulatedUnitOptions& options = {});

// The flasher of the in-process simulated unit: its own port, at the
// bootloader's speed, on the unit's clock.
std::shared_ptr<server::InstrumentFirmwareFlasher> make_simulated_unit_flasher(
    const SimulatedUnit& unit, server::ControllerFlasherOptions options = {});

}  // namespace zyl::sim
