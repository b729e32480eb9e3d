#pragma once

#include <cstddef>
#include <stdexcept>

namespace zyl::update {

// Largest firmware file accepted anywhere (picker, upload store, flasher).
inline constexpr std::size_t MAX_FIRMWARE_BYTES = 8388608;
inline constexpr int BOOTLOADER_BAUD_RATE = 230400;
// Longest silence of the bootloader while it loads an image.
inline constexpr double BOOTLOADER_TIMEOUT_SECONDS = 15.0;

class FirmwareError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file is not an acceptable Intel HEX image.
class FirmwareImageError : public FirmwareError {
 public:
  using FirmwareError::FirmwareError;
};

// An upload does not match what was declared for it.
class FirmwareTransferError : public FirmwareError {
 public:
  using FirmwareError::FirmwareError;
};

// The bootloader did not complete an update.
class FirmwareUpdateError : public FirmwareError {
 public:
  using FirmwareError::FirmwareError;
};

}  // namespace zyl::update
