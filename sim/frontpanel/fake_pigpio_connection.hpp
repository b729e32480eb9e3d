/*
 * Implements a pigpio connection for simulation by passing I2C calls to a shared device object and
 * returning its results unchanged. The connected state is chosen at construction and changes only
 * in stop(), which also sets a flag that others may hold. The I2C methods consult neither, so they
 * still reach the device after stop().
 */
#pragma once

#include <atomic>
#include <memory>

#include "frontpanel/pigpio_connection.hpp"

namespace zyl::sim {

// A daemon connection without a daemon: I2C goes straight to a device model
// (usually a FakeTca8418); notifications are not available.
class FakePigpioConnection final : public frontpanel::PigpioConnection {
 public:
  static constexpr int ERROR_NO_HANDLE = -24;

  explicit FakePigpioConnection(std::shared_ptr<frontpanel::I2CAccess> device, bool connected = true)
      : device_(std::move(device)), connected_(connected) {}

  bool connected() const override { return connected_; }
  bool stopped() const { return *stopped_; }
  // Outlives the connection, for checks after its owner dropped it.
  std::shared_ptr<const std::atomic<bool>> stopped_flag() const { return stopped_; }

  int i2c_open(unsigned bus, unsigned address, unsigned flags) override {
    return device_->i2c_open(bus, address, flags);
  }
  int i2c_close(unsigned handle) override { return device_->i2c_close(handle); }
  int i2c_read_byte_data(unsigned handle, unsigned reg) override {
    return device_->i2c_read_byte_data(handle, reg);
  }
  int i2c_write_byte_data(unsigned handle, unsigned reg, unsigned value) override {
    return device_->i2c_write_byte_data(handle, reg, value);
  }
  // pigpio reports errors as negative results, so callers of these four methods see a failure at
  // whichever step they try.
  int notify_open() override { return ERROR_NO_HANDLE; }
  int notify_begin(unsigned, uint32_t) override { return ERROR_NO_HANDLE; }
  int notify_pause(unsigned) override { return ERROR_NO_HANDLE; }
  int notify_close(unsigned) override { return ERROR_NO_HANDLE; }
  void stop() override {
    connected_ = false;
    *stopped_ = true;
  }

 private:
  std::shared_ptr<frontpanel::I2CAccess> device_;
  std::atomic<bool> connected_;
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace zyl::sim
