#include "server/error_kinds.hpp"

#include <stdexcept>

#include "instrument/errors.hpp"
#include "instrument/serial_port.hpp"

namespace zyl::server {

using link::ErrorKind;

link::ErrorKind error_kind_of(const std::exception_ptr& error) {
  if (!error) return ErrorKind::internal;
  // The most derived classes first: a timeout is a communication error, a
  // missing verified module an unsafe state.
  try {
    std::rethrow_exception(error);
  } catch (const link::KindedError& kinded) {
    return kinded.kind();
  } catch (const instrument::CommandVerificationError&) {
    return ErrorKind::not_confirmed;
  } catch (const instrument::BadCommandError&) {
    return ErrorKind::rejected;  // the module answered, and said no
  } catch (const instrument::CommunicationError&) {
    return ErrorKind::lost_link;
  } catch (const instrument::SerialPortError&) {
    return ErrorKind::lost_link;
  } catch (const instrument::DeviceNotFoundError&) {
    return ErrorKind::lost_link;
  } catch (const instrument::UnsupportedDeviceError&) {
    return ErrorKind::not_verified;
  } catch (const instrument::NotVerifiedError&) {
    return ErrorKind::not_verified;
  } catch (const instrument::UnsafeStateError&) {
    return ErrorKind::conflict;
  } catch (const instrument::InvalidFrequencyError&) {
    return ErrorKind::out_of_range;
  } catch (const instrument::InvalidPowerError&) {
    return ErrorKind::out_of_range;
  } catch (const instrument::InvalidPhaseError&) {
    return ErrorKind::out_of_range;
  } catch (const instrument::InvalidSweepError&) {
    return ErrorKind::out_of_range;
  } catch (const instrument::ZYLError&) {
    return ErrorKind::rejected;
  } catch (const std::invalid_argument&) {
    return ErrorKind::bad_request;
  } catch (...) {
    return ErrorKind::internal;
  }
}

}  // namespace zyl::server
