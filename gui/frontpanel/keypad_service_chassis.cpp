/*
 * Ties the keypad monitor's run to the life of a service object: constructing one starts the
 * monitor, destroying it stops it.
 */
#include "frontpanel/keypad_monitor.hpp"
#include "gui/frontpanel/keypad_service.hpp"

namespace zyl::gui {
namespace {

// The keypad monitor of the front-panel library behind the start-up's
// interface.
class MonitorService : public KeypadService {
 public:
  MonitorService(KeypadCallbacks callbacks, frontpanel::PigpioConnector connector) {
    frontpanel::KeypadMonitorSettings settings;
    // An unset connector must not overwrite the default in the settings.
    if (connector) settings.connector = std::move(connector);
    monitor_ = std::make_unique<frontpanel::ZYLKeypadMonitor>(callbacks.on_key, callbacks.on_ready,
                                                              callbacks.on_error, std::move(settings));
    monitor_->start();
  }
  ~MonitorService() override { monitor_->stop(); }

 private:
  std::unique_ptr<frontpanel::ZYLKeypadMonitor> monitor_;
};

}  // namespace

KeypadServiceFactory keypad_monitor_factory(frontpanel::PigpioConnector connector) {
  // The connector is captured by copy and copied again per call, so a repeated start still has it.
  return [connector](KeypadCallbacks callbacks) -> std::unique_ptr<KeypadService> {
    return std::make_unique<MonitorService>(std::move(callbacks), connector);
  };
}

}  // namespace zyl::gui
