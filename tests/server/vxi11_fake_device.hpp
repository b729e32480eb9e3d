#pragma once

// A fake instrument behind the VXI-11 server, for its tests and for the
// echo server the PyVISA test talks to.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/vxi11/vxi11_device.hpp"

namespace zyl::server::vxi11::testing {

// The instrument behind every link: what each message did, and counters.
struct FakeInstrument {
  std::mutex mutex;
  std::vector<std::string> messages;
  int triggers = 0;
  int clears = 0;
  int remotes = 0;
  int locals = 0;
  std::atomic<int> open_links{0};
  bool refuse_links = false;
};

// Answers "COUNTS?" with the triggers and clears so far, and every other
// message holding a '?' with "echo " and the message, each answer ended by a
// line feed; reads wait for an answer on a real clock.
class FakeDevice final : public Vxi11Device {
 public:
  explicit FakeDevice(FakeInstrument& instrument) : instrument_(instrument) { ++instrument_.open_links; }
  ~FakeDevice() override { --instrument_.open_links; }

  DeviceStatus write(std::string_view message, double) override {
    {
      std::lock_guard guard(instrument_.mutex);
      instrument_.messages.emplace_back(message);
    }
    if (message.starts_with("COUNTS?")) {
      std::string counts;
      {
        std::lock_guard guard(instrument_.mutex);
        counts = std::to_string(instrument_.triggers) + "," + std::to_string(instrument_.clears) + "\n";
      }
      std::lock_guard guard(mutex_);
      responses_.push_back(counts);
      cv_.notify_all();
    } else if (message.find('?') != std::string_view::npos) {
      std::string text(message);
      while (!text.empty() && text.back() == '\n') text.pop_back();
      std::lock_guard guard(mutex_);
      responses_.push_back("echo " + text + "\n");
      cv_.notify_all();
    }
    return DeviceStatus::OK;
  }
  DeviceStatus read(std::string& message, double timeout_seconds) override {
    std::unique_lock guard(mutex_);
    aborted_ = false;
    cv_.wait_for(guard, std::chrono::duration<double>(timeout_seconds), [&] { return !responses_.empty() || aborted_; });
    if (aborted_) return DeviceStatus::ABORTED;
    if (responses_.empty()) return DeviceStatus::TIMEOUT;
    message = std::move(responses_.front());
    responses_.pop_front();
    return DeviceStatus::OK;
  }
  DeviceStatus status_byte(std::uint8_t& status) override {
    std::lock_guard guard(mutex_);
    status = responses_.empty() ? 0x00 : 0x10;  // message available
    return DeviceStatus::OK;
  }
  DeviceStatus trigger() override { return count(instrument_.triggers); }
  DeviceStatus clear() override {
    {
      std::lock_guard guard(mutex_);
      responses_.clear();
    }
    return count(instrument_.clears);
  }
  DeviceStatus remote() override { return count(instrument_.remotes); }
  DeviceStatus local() override { return count(instrument_.locals); }
  void abort() override {
    std::lock_guard guard(mutex_);
    aborted_ = true;
    cv_.notify_all();
  }

 private:
  DeviceStatus count(int& counter) {
    std::lock_guard guard(instrument_.mutex);
    ++counter;
    return DeviceStatus::OK;
  }

  FakeInstrument& instrument_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> responses_;
  bool aborted_ = false;
};

class FakeDevices final : public Vxi11DeviceFactory {
 public:
  std::unique_ptr<Vxi11Device> open_link(const LinkContext& link) override {
    {
      std::lock_guard guard(instrument.mutex);
      labels.push_back(link.label);
      if (instrument.refuse_links) return nullptr;
    }
    return std::make_unique<FakeDevice>(instrument);
  }

  FakeInstrument instrument;
  std::vector<std::string> labels;
};

}  // namespace zyl::server::vxi11::testing
