#pragma once

#include <stdexcept>

namespace zyl::instrument {

// Every failure the backend detects and reports. Each carries one message
// meant for the operator; callers catch ZYLError to catch all of them.
// A command holding a line terminator or a non-ASCII character is refused
// with std::invalid_argument instead (a programming error, not a device one).
class ZYLError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DeviceNotFoundError : public ZYLError {
 public:
  using ZYLError::ZYLError;
};

class UnsupportedDeviceError : public ZYLError {
 public:
  using ZYLError::ZYLError;
};

// The serial link is unavailable or failed.
class CommunicationError : public ZYLError {
 public:
  using ZYLError::ZYLError;
};

// No answer line arrived within the serial time-out.
class CommandTimeoutError : public CommunicationError {
 public:
  using CommunicationError::CommunicationError;
};

// The instrument answered "[BADCOMMAND]". The link stays up.
class BadCommandError : public CommunicationError {
 public:
  using CommunicationError::CommunicationError;
};

class InvalidFrequencyError : public ZYLError {
 public:
  using ZYLError::ZYLError;
};

class InvalidPowerError : public ZYLError {
 public:
  using ZYLError::ZYLError;
};

class InvalidPhaseError : public ZYLError {
 public:
  using ZYLError::ZYLError;
};

class InvalidSweepError : public ZYLError {
 public:
  using ZYLError::ZYLError;
};

// A safety rule refuses the operation in the present instrument state.
class UnsafeStateError : public ZYLError {
 public:
  using ZYLError::ZYLError;
};

// The operation needs a verified module and there is none.
class NotVerifiedError : public UnsafeStateError {
 public:
  using UnsafeStateError::UnsafeStateError;
};

// After a write, the readback does not confirm the requested value.
class CommandVerificationError : public ZYLError {
 public:
  using ZYLError::ZYLError;
};

}  // namespace zyl::instrument
