#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "link/socket.hpp"
#include "server/vxi11/record_marking.hpp"
#include "server/vxi11/rpc_message.hpp"
#include "server/vxi11/vxi11_protocol.hpp"

namespace zyl::server::vxi11 {

// The RPC call did not come back as a successful reply (refused, garbled,
// another xid): the connection is no longer to be trusted.
class Vxi11ClientError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CreatedLink {
  DeviceError error = DeviceError::NO_ERROR;
  std::int32_t lid = 0;
  std::uint16_t abort_port = 0;
  std::uint32_t max_recv_size = 0;
};

struct WriteResult {
  DeviceError error = DeviceError::NO_ERROR;
  std::uint32_t size = 0;  // bytes the device took
};

struct ReadResult {
  DeviceError error = DeviceError::NO_ERROR;
  std::int32_t reason = 0;  // REASON_* bits
  std::string data;
};

// A minimal VXI-11 core-channel client over one TCP connection: enough to
// open a link, send program messages, read responses and close the link.
// Calls go one at a time and wait for their reply; not thread-safe. Device
// errors come back in the results; a broken connection or RPC failure throws
// (link::LinkIOError, Vxi11ClientError).
class Vxi11Client {
 public:
  // Connects to the core channel's port directly (no portmapper).
  Vxi11Client(const std::string& host, std::uint16_t port, double timeout_seconds = 5.0);

  CreatedLink create_link(std::string_view device = "inst0", bool lock = false, std::uint32_t lock_timeout_ms = 0);
  // With `end`, the data ends a program message (the END flag).
  WriteResult device_write(std::int32_t lid, std::string_view data, bool end = true, std::uint32_t io_timeout_ms = 1000,
                           std::uint32_t lock_timeout_ms = 0);
  ReadResult device_read(std::int32_t lid, std::uint32_t request_size = 64 * 1024, std::uint32_t io_timeout_ms = 1000,
                         std::uint32_t lock_timeout_ms = 0);
  DeviceError destroy_link(std::int32_t lid);

  // One program message and its whole response message, read until END;
  // throws Vxi11ClientError when a device error comes back.
  std::string query(std::int32_t lid, std::string_view message);

 private:
  // The results of one successful core-channel call.
  std::string call(CoreProcedure procedure, std::string_view arguments);

  std::unique_ptr<link::TcpStream> stream_;
  RecordAssembler assembler_;
  std::string pending_;
  std::uint32_t xid_ = 0;
};

}  // namespace zyl::server::vxi11
