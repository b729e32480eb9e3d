#pragma once

#include <memory>

#include "gui/shell/unit_controller.hpp"

namespace zyl::link {
class HidBackend;
}

namespace zyl::gui {

// The network adapter for (host, port).
UnitControllerFactory default_controller_factory();

// Opens the USB-B bridge through `backend` (none: hidapi).
UsbControllerFactory default_usb_controller_factory(std::shared_ptr<link::HidBackend> backend = nullptr);

}  // namespace zyl::gui
