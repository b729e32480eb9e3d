#pragma once

#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "instrument/serial_port.hpp"
#include "sim/fake_clock.hpp"
#include "sim/serial_device.hpp"

namespace zyl::update::testing {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The objcopy-made image of the test program.
inline std::string real_firmware_hex() { return read_file(ZYL_TEST_FIRMWARE_HEX); }

// One Intel HEX record with a correct checksum.
inline std::string hex_record(unsigned type, unsigned address, const std::vector<unsigned>& data) {
  std::vector<unsigned> bytes{static_cast<unsigned>(data.size()), (address >> 8) & 0xFF, address & 0xFF, type};
  bytes.insert(bytes.end(), data.begin(), data.end());
  unsigned sum = 0;
  for (unsigned b : bytes) sum += b;
  bytes.push_back((256 - sum % 256) % 256);
  std::string line = ":";
  char pair[3];
  for (unsigned b : bytes) {
    std::snprintf(pair, sizeof pair, "%02X", b & 0xFF);
    line += pair;
  }
  return line;
}

// An image of n records: n - 1 data records of 16 bytes and the EOF record.
inline std::string hex_file_of_records(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    std::vector<unsigned> data;
    for (unsigned k = 0; k < 16; ++k) data.push_back(static_cast<unsigned>((i * 16 + k) & 0xFF));
    text += hex_record(0, static_cast<unsigned>((i * 16) & 0xFFFF), data) + "\r\n";
  }
  return text + ":00000001FF\r\n";
}

inline std::string zlib_compress(std::string_view data, int level = 9) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                static_cast<uLong>(data.size()), level) != Z_OK) {
    throw std::runtime_error("compress2 failed");
  }
  out.resize(size);
  return out;
}

// A serial port whose far end is a simulated device, on a fake clock: a
// read that finds no complete line waits out its time-out on the fake clock
// and returns whatever arrived by then.
class DevicePort : public instrument::SerialPort {
 public:
  DevicePort(sim::SerialDevice& device, std::shared_ptr<sim::FakeClock> clock, instrument::SerialSettings settings)
      : device_(device), clock_(std::move(clock)), settings_(std::move(settings)) {}

  void write(std::string_view bytes) override {
    if (closed_) throw instrument::SerialPortError("port is closed");
    if (fail_writes_after_ >= 0 && writes_ >= fail_writes_after_) throw instrument::SerialPortError("write failed: EIO");
    ++writes_;
    written_.append(bytes);
    device_.receive(bytes, settings_.baud_rate);
  }
  std::string read_line() override {
    if (closed_) throw instrument::SerialPortError("port is closed");
    pending_ += device_.take_output();
    if (auto line = take_line()) return *line;
    clock_->advance(settings_.read_timeout_seconds);
    pending_ += device_.take_output();
    if (auto line = take_line()) return *line;
    return std::exchange(pending_, {});
  }
  void discard_input() override {
    device_.take_output();
    pending_.clear();
  }
  void close() override { closed_ = true; }

  bool closed() const { return closed_; }
  const std::string& written() const { return written_; }
  const instrument::SerialSettings& settings() const { return settings_; }
  // Every write from the (n+1)th on fails.
  void fail_writes_after(int n) { fail_writes_after_ = n; }

 private:
  std::optional<std::string> take_line() {
    const auto end = pending_.find('\n');
    if (end == std::string::npos) return std::nullopt;
    std::string line = pending_.substr(0, end + 1);
    pending_.erase(0, end + 1);
    return line;
  }

  sim::SerialDevice& device_;
  std::shared_ptr<sim::FakeClock> clock_;
  instrument::SerialSettings settings_;
  std::string pending_;
  std::string written_;
  bool closed_ = false;
  int writes_ = 0;
  int fail_writes_after_ = -1;
};

}  // namespace zyl::update::testing
