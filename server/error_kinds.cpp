#include "server/error_kinds.hpp"

#include <stdexcept>

#include "instrument/errors.hpp"
#include "instrument/serial_port.hpp"
#include "link/errors.hpp"

namespace zyl::server {

using link::ErrorKind;

namespace {

template <class T>
bool is(const std::exception& error) {
  return dynamic_cast<const T*>(&error) != nullptr;
}

}  // namespace

link::ErrorKind error_kind_of(const std::exception& error) {
  if (const auto* kinded = dynamic_cast<const link::KindedError*>(&error)) return kinded->kind();
  // The most derived classes first: a timeout is a communication error, a
  // missing verified module an unsafe state.
  if (is<instrument::CommandVerificationError>(error)) return ErrorKind::not_confirmed;
  if (is<instrument::BadCommandError>(error)) return ErrorKind::rejected;  // the module answered, and said no
  if (is<instrument::CommunicationError>(error) || is<instrument::SerialPortError>(error) ||
      is<instrument::DeviceNotFoundError>(error)) {
    return ErrorKind::lost_link;
  }
  if (is<instrument::UnsupportedDeviceError>(error) || is<instrument::NotVerifiedError>(error)) {
    return ErrorKind::not_verified;
  }
  if (is<instrument::UnsafeStateError>(error)) return ErrorKind::conflict;
  if (is<instrument::InvalidFrequencyError>(error) || is<instrument::InvalidPowerError>(error) ||
      is<instrument::InvalidPhaseError>(error) || is<instrument::InvalidSweepError>(error)) {
    return ErrorKind::out_of_range;
  }
  if (is<instrument::ZYLError>(error)) return ErrorKind::rejected;
  // A line that is no message of the protocol, or a broken argument.
  if (is<link::LinkProtocolError>(error) || is<std::invalid_argument>(error)) return ErrorKind::bad_request;
  return ErrorKind::internal;
}

link::ErrorKind error_kind_of(const std::exception_ptr& error) {
  if (!error) return ErrorKind::internal;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    return error_kind_of(failure);
  } catch (...) {
    return ErrorKind::internal;
  }
}

}  // namespace zyl::server
