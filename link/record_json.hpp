#pragma once

#include <optional>
#include <string>

#include "instrument/records.hpp"
#include "link/json_line.hpp"

namespace zyl::link {

// Records as they travel between the hardware server and the window: JSON
// objects keyed by the field names in declaration order, enumerations as
// their text values, missing optional values as null.
Json to_json(const instrument::DeviceIdentity& identity);
Json to_json(const instrument::FrequencyBand& band);
Json to_json(const instrument::DeviceCapabilities& capabilities);
Json to_json(const instrument::DeviceState& state);
Json to_json(const instrument::ShutdownResult& result);
Json to_json(const instrument::ReferenceResult& result);
Json to_json(const instrument::FrequencySweepResult& result);
Json to_json(const instrument::ListSweepResult& result);

// Maps from the wire back into records. A map that is absent (null, or not
// an object) gives no record. Members that are no field are dropped, except
// for capabilities, where they make the conversion fail. Absent (or null)
// members give no value: empty texts in the identity, UNKNOWN for the RF and
// sweep states, false for phase support, NaN for a real that the record
// cannot leave empty (a state's frequency and power, a band's power limits
// and step); a band without both ends gives no band. Required are only the
// capability fields without a default. A required field that is missing, or
// a value of the wrong kind, fails the conversion. Failures are
// instrument::ZYLError.
std::optional<instrument::DeviceIdentity> identity_from_json(const Json& map);
std::optional<instrument::FrequencyBand> band_from_json(const Json& map);
std::optional<instrument::DeviceCapabilities> capabilities_from_json(const Json& map);
std::optional<instrument::DeviceState> state_from_json(const Json& map);
// Never empty: an absent map gives all flags false and "No shutdown result".
instrument::ShutdownResult shutdown_result_from_json(const Json& map);

// A text value of the enumeration, or a ZYLError "'x' is not a valid E".
instrument::RFState rf_state_from_json(const Json& value);
instrument::SweepState sweep_state_from_json(const Json& value);

}  // namespace zyl::link
