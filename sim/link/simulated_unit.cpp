#include "sim/link/simulated_unit.hpp"

#include <stdexcept>

namespace zyl::sim {

SimulatedUnit make_simulated_unit(const SimulatedUnitOptions& options) {
  SimulatedIdentity identity;
  if (options.model == "ZYL-7220") {
    identity = SimulatedIdentity::zyl7220();
  } else if (options.model == "ZYL-7420") {
    identity = SimulatedIdentity::zyl7420();
  } else {
    throw std::invalid_argument("Unknown model '" + options.model + "' (ZYL-7220 or ZYL-7420)");
  }
  if (options.serial_number) identity.serial_number = *options.serial_number;

  SimulatedUnit unit;
  unit.clock = options.clock ? options.clock : instrument::system_clock();
  unit.instrument = std::make_shared<SimulatedInstrument>(unit.clock, identity, options.features);
  unit.instrument->set_temperature_c(options.temperature_c);
  unit.instrument->set_supply_voltage_v(options.supply_voltage_v);
  unit.instrument->set_external_reference(options.reference_inputs);
  if (options.unit_name) {
    SimulatedSettings settings = unit.instrument->settings();
    settings.unit_name = *options.unit_name;
    unit.instrument->set_settings(settings);
  }
  unit.hub = std::make_shared<SimulatedPortHub>(unit.clock);
  unit.hub->add_port(SimulatedUnit::PORT_NAME, unit.instrument);
  unit.connection =
      std::make_shared<instrument::ZYLConnection>(false, options.logger, simulated_port_opener(unit.hub), unit.clock);
  unit.controller = std::make_shared<instrument::ZYL7000Controller>(unit.connection, options.logger);
  unit.served = std::make_shared<server::ControllerInstrument>(unit.controller, std::string(SimulatedUnit::PORT_NAME));
  return unit;
}

std::shared_ptr<server::InstrumentFirmwareFlasher> make_simulated_unit_flasher(const SimulatedUnit& unit,
                                                                              server::ControllerFlasherOptions options) {
  return std::make_shared<server::ControllerFirmwareFlasher>(unit.controller, std::string(SimulatedUnit::PORT_NAME),
                                                             simulated_port_opener(unit.hub), unit.clock, options);
}

}  // namespace zyl::sim
