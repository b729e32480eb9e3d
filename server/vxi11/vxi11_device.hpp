#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "link/socket.hpp"

namespace zyl::server::vxi11 {

// What the VXI-11 server asks of the instrument behind it: one Vxi11Device
// per link (each link is its own session of the instrument's command front),
// and one lock shared by all links.

using LinkId = std::int32_t;

struct LinkContext {
  LinkId id = 0;
  link::Ipv4Address peer{};
  // "VXI-11 {peer address}": the session's name in logs and in the lock's
  // holder.
  std::string label;
  // The device name the client asked for ("inst0").
  std::string device_name;
};

// How a device operation ended; the server turns it into the protocol's
// error code (0, 15 I/O timeout, 17 I/O error, 23 abort, 8 not supported).
enum class DeviceStatus { OK, TIMEOUT, IO_ERROR, ABORTED, NOT_SUPPORTED };

class Vxi11Device {
 public:
  virtual ~Vxi11Device() = default;
  // One whole program message: every byte of the device_write calls up to
  // the one that carried END or whose data ended in a line feed (it may hold
  // more than one line). Returns once the message was run (or was refused
  // with the instrument's own error).
  virtual DeviceStatus write(std::string_view message, double timeout_seconds) = 0;
  // The next whole response message (its terminator included), waiting at
  // most timeout_seconds; TIMEOUT when none came.
  virtual DeviceStatus read(std::string& message, double timeout_seconds) = 0;
  virtual DeviceStatus status_byte(std::uint8_t& status) = 0;
  virtual DeviceStatus trigger() = 0;
  // Device clear: input and output given up, the instrument ready for the
  // next message.
  virtual DeviceStatus clear() = 0;
  virtual DeviceStatus remote() { return DeviceStatus::OK; }
  virtual DeviceStatus local() { return DeviceStatus::OK; }
  // From the abort channel, on another thread: a write or read waiting in
  // this device returns ABORTED soon. Must not block.
  virtual void abort() {}
};

class Vxi11DeviceFactory {
 public:
  virtual ~Vxi11DeviceFactory() = default;
  // A new session for a link; nullptr when the instrument refuses one (the
  // client is told "out of resources").
  virtual std::unique_ptr<Vxi11Device> open_link(const LinkContext& link) = 0;
};

// The device lock of VXI-11, held by one link at a time. Non-blocking: the
// server does the waiting a client asks for, on its clock, so that an abort
// or a stop ends the wait.
class Vxi11Lock {
 public:
  virtual ~Vxi11Lock() = default;
  // True when this link holds the lock now (also when it held it before).
  virtual bool try_acquire(const LinkContext& link) = 0;
  // False when this link held no lock.
  virtual bool release(const LinkContext& link) = 0;
  // True while another holder has it: this link may not operate the device.
  virtual bool held_by_other(const LinkContext& link) = 0;
};

// A lock among the links of this server only, for instruments with no lock
// of their own (and for tests).
class LinkLock final : public Vxi11Lock {
 public:
  bool try_acquire(const LinkContext& link) override {
    std::lock_guard guard(mutex_);
    if (holder_ && *holder_ != link.id) return false;
    holder_ = link.id;
    return true;
  }
  bool release(const LinkContext& link) override {
    std::lock_guard guard(mutex_);
    if (holder_ != link.id) return false;
    holder_.reset();
    return true;
  }
  bool held_by_other(const LinkContext& link) override {
    std::lock_guard guard(mutex_);
    return holder_ && *holder_ != link.id;
  }
  std::optional<LinkId> holder() const {
    std::lock_guard guard(mutex_);
    return holder_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<LinkId> holder_;
};

}  // namespace zyl::server::vxi11
