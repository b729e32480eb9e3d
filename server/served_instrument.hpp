#pragma once

#include <optional>
#include <string>

#include "instrument/records.hpp"
#include "link/json_line.hpp"

namespace zyl::server {

// What one command did: the instrument state confirmed after it (when the
// command reads one) and the operation's own result.
struct CommandOutcome {
  std::optional<instrument::DeviceState> state;
  link::Json result = nullptr;
};

// The instrument as the hardware server serves it. The server calls it from
// one thread at a time. Errors are instrument::ZYLError, or a
// link::BadRequestError for a malformed command; a CommunicationError other
// than BadCommandError means the link to the instrument is lost.
class ServedInstrument {
 public:
  virtual ~ServedInstrument() = default;
  // Opens, verifies and synchronises the instrument.
  virtual void connect() = 0;
  virtual std::optional<instrument::DeviceIdentity> identity() = 0;
  virtual std::optional<instrument::DeviceCapabilities> capabilities() = 0;
  // Reads the present state from the instrument.
  virtual instrument::DeviceState read_state() = 0;
  // The state connect() has just read in full, when it keeps one (none: ask
  // read_state()). Spares a second read right after verifying.
  virtual std::optional<instrument::DeviceState> state_after_connect() { return std::nullopt; }
  // Runs one command of the wire protocol by name with its parameters.
  // Unknown names throw link::BadRequestError "Unknown command: {name}".
  virtual CommandOutcome run(const std::string& name, const link::Json& params) = 0;
  // Unit settings the server shows in its device section, as last read:
  // an empty name or none when the instrument keeps none (the server then
  // keeps its own), no spur mode when its firmware has none.
  virtual std::optional<std::string> unit_name() = 0;
  virtual std::optional<int> spur_mode() = 0;
  // Ends the link without touching the output.
  virtual void close() = 0;
  // Whether the link to the instrument is lost, whatever road an operation
  // took (an error it raised, or one it caught and reported in its result):
  // none while the link is usable, else why (empty when it cannot say).
  virtual std::optional<std::string> lost_link() = 0;
};

}  // namespace zyl::server
