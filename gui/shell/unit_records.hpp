#pragma once

#include "instrument/enums.hpp"
#include "instrument/errors.hpp"
#include "instrument/records.hpp"

namespace zyl::gui {

// The window works on the instrument's own records.
using instrument::DeviceCapabilities;
using instrument::DeviceIdentity;
using instrument::DeviceState;
using instrument::ReferenceInfo;
using instrument::RFState;
using instrument::SweepState;

}  // namespace zyl::gui
