#pragma once

#include <cstdint>

namespace zyl::server::vxi11 {

// The numbers of the VXIbus Consortium's TCP/IP Instrument Protocol
// (VXI-11): its RPC programs, procedures, flags, read reasons and errors.

inline constexpr std::uint32_t DEVICE_CORE_PROGRAM = 0x0607AF;
inline constexpr std::uint32_t DEVICE_ASYNC_PROGRAM = 0x0607B0;  // the abort channel
inline constexpr std::uint32_t DEVICE_VERSION = 1;

enum class CoreProcedure : std::uint32_t {
  NULL_PROC = 0,
  CREATE_LINK = 10,
  DEVICE_WRITE = 11,
  DEVICE_READ = 12,
  DEVICE_READSTB = 13,
  DEVICE_TRIGGER = 14,
  DEVICE_CLEAR = 15,
  DEVICE_REMOTE = 16,
  DEVICE_LOCAL = 17,
  DEVICE_LOCK = 18,
  DEVICE_UNLOCK = 19,
  DEVICE_ENABLE_SRQ = 20,
  DEVICE_DOCMD = 22,
  DESTROY_LINK = 23,
  CREATE_INTR_CHAN = 25,
  DESTROY_INTR_CHAN = 26,
};
inline constexpr std::uint32_t DEVICE_ABORT = 1;

// Device_Flags bits.
inline constexpr std::int32_t FLAG_WAITLOCK = 1;
inline constexpr std::int32_t FLAG_END = 8;
inline constexpr std::int32_t FLAG_TERMCHRSET = 128;

// Why a device_read returned (bits; more than one may be set).
inline constexpr std::int32_t REASON_REQCNT = 1;  // requestSize bytes returned
inline constexpr std::int32_t REASON_CHR = 2;     // the last byte is the termination character
inline constexpr std::int32_t REASON_END = 4;     // the last byte ends the response message

enum class DeviceError : std::int32_t {
  NO_ERROR = 0,
  SYNTAX_ERROR = 1,
  DEVICE_NOT_ACCESSIBLE = 3,
  INVALID_LINK_IDENTIFIER = 4,
  PARAMETER_ERROR = 5,
  CHANNEL_NOT_ESTABLISHED = 6,
  OPERATION_NOT_SUPPORTED = 8,
  OUT_OF_RESOURCES = 9,
  DEVICE_LOCKED_BY_ANOTHER_LINK = 11,
  NO_LOCK_HELD_BY_THIS_LINK = 12,
  IO_TIMEOUT = 15,
  IO_ERROR = 17,
  INVALID_ADDRESS = 21,
  ABORT = 23,
  CHANNEL_ALREADY_ESTABLISHED = 29,
};

}  // namespace zyl::server::vxi11
