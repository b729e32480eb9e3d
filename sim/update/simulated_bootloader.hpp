#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "instrument/clock.hpp"
#include "sim/serial_device.hpp"

namespace zyl::sim {

// The synthesizer's serial bootloader as the simulated unit runs it after a
// restart (*RST). Lines from the host end with CR; its own lines end with LF.
class SimulatedBootloader : public SerialDevice {
 public:
  explicit SimulatedBootloader(std::shared_ptr<instrument::Clock> clock);
  ~SimulatedBootloader() override;

  void receive(std::string_view bytes, int baud_rate) override;
  std::string take_output() override;

  // True once the image was confirmed and the host sent *BOOT: the
  // application firmware runs again.
  bool booted() const;

 private:
  std::shared_ptr<instrument::Clock> clock_;
  std::string output_;
  bool booted_ = false;
};

}  // namespace zyl::sim
