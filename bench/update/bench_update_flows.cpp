// The two update uploads at full size, as the unit's server runs them:
//   1. a 64 MiB software package uploaded over loopback TCP to the hardware
//      server (24576-byte chunks, staged on disk, digest checked) until the
//      commit is accepted; goal: at least 30 MB/s of package data;
//   2. a 1 MiB Intel HEX image (--hex-mib 8: the largest the flasher takes) flashed through a pseudo-terminal into the
//      simulated bootloader, with the line paced at 230400 baud (10 bits per
//      byte, both directions, one after the other as the protocol goes),
//      against the time those bytes need on the line; goal: the flasher's own
//      overhead within 5 %.
// Options: --package-mib N, --hex-mib N, --skip-software, --skip-firmware.
// The flash is paced by the line (about a minute per MiB, done twice: the
// flasher and a bare host), so its progress goes to standard error.
#include <spdlog/sinks/null_sink.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/figure.hpp"
#include "bench/update/firmware_file.hpp"
#include "instrument/posix_serial_port.hpp"
#include "link/network_client.hpp"
#include "link/network_hardware_adapter.hpp"
#include "sim/instrument/pty_server.hpp"
#include "server/hardware_server.hpp"
#include "sim/link/simulated_unit.hpp"
#include "sim/link/simulated_installer.hpp"
#include "sim/update/simulated_bootloader.hpp"
#include "update/digest.hpp"
#include "update/firmware_updater.hpp"
#include "update/update_upload.hpp"
#include "update/zyl_firmware_update.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// --- software ---------------------------------------------------------------

int bench_software(std::size_t mib) {
  using namespace zyl;
  auto quiet = std::make_shared<spdlog::logger>("quiet", std::make_shared<spdlog::sinks::null_sink_mt>());
  sim::SimulatedUnitOptions unit_options;
  unit_options.logger = quiet;
  auto unit = sim::make_simulated_unit(unit_options);
  const auto staging = std::filesystem::temp_directory_path() / ("zyl-bench-" + update::random_upload_id());
  server::HardwareServerOptions options;
  options.port = 0;
  options.discovery = false;
  options.logger = quiet;
  options.software_installer = std::make_shared<sim::SimulatedInstaller>(0.0);
  options.software_staging_directory = staging.string();
  server::ZYLHardwareServer server(unit.served, options);
  server.start();

  auto client = std::make_shared<link::ZYLNetworkClient>("127.0.0.1", server.port(), 0.5, 60.0);
  link::NetworkZYL7000Controller unit_link(nullptr, "127.0.0.1", server.port(), client);
  unit_link.connect();

  std::string package(mib * 1048576, '\0');
  unsigned seed = 99;
  for (auto& byte : package) {
    seed = seed * 1103515245u + 12345u;
    byte = static_cast<char>(seed >> 24);
  }
  update::SoftwareUploadOperations operations;
  operations.prepare = [&] { return unit_link.prepare_software_update(); };
  operations.begin = [&](const std::string& token, const std::string& name, std::int64_t size, const std::string& sha) {
    return unit_link.begin_software_update(token, name, size, sha);
  };
  operations.chunk = [&](const std::string& id, std::int64_t offset, const std::string& data) {
    return unit_link.upload_software_update_chunk(id, offset, data);
  };
  operations.commit = [&](const std::string& id) { return unit_link.commit_software_update(id); };
  operations.cancel = [&](const std::string& id) { unit_link.cancel_software_update(id); };

  // The digest of the whole package is part of the client's work.
  const auto start = Clock::now();
  const auto reply = update::upload_software_package(operations, "bench.zylupdate", package,
                                                     update::NETWORK_CHUNK_BYTES);
  const double elapsed = seconds_since(start);
  const double rate = static_cast<double>(package.size()) / elapsed / 1e6;
  std::printf("software upload: %zu MiB in %.2f s over loopback TCP, %.1f MB/s of package data (goal >= 30), "
              "commit phase '%s'\n",
              mib, elapsed, rate, reply["software_update"].value("phase", "").c_str());
  unit_link.disconnect();
  server.stop();
  std::error_code ignored;
  std::filesystem::remove_all(staging, ignored);
  // Absolute, as the goal is: what an operator's upload takes.
  zyl::bench::report({"update_flows.software_upload_rate", rate, "MB/s", "", zyl::bench::Goal::at_least(30.0),
                      zyl::bench::Noise::percent(25)});
  return rate >= 30.0 ? 0 : 1;
}

// --- firmware -----------------------------------------------------------------


// A serial line at a fixed speed in front of a device: every byte, in either
// direction, occupies the line for 10 bit times, and the line carries one
// direction at a time. Counts the bytes for the line-time figure.
class PacedLine final : public zyl::sim::SerialDevice {
 public:
  PacedLine(std::shared_ptr<zyl::sim::SerialDevice> device, int baud) : device_(std::move(device)), baud_(baud) {}

  void receive(std::string_view bytes, int baud_rate) override {
    occupy(bytes.size());
    device_->receive(bytes, baud_rate);
  }
  std::string take_output() override {
    std::string out = device_->take_output();
    occupy(out.size());
    return out;
  }
  std::size_t bytes() const { return bytes_.load(); }

 private:
  void occupy(std::size_t count) {
    if (count == 0) return;
    bytes_ += count;
    const auto now = Clock::now();
    if (free_at_ < now) free_at_ = now;
    free_at_ += std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(count) * 10.0 / baud_));
    // Sleep most of the way, then wait out the rest exactly.
    const auto coarse = free_at_ - std::chrono::microseconds(300);
    if (coarse > Clock::now()) std::this_thread::sleep_until(coarse);
    while (Clock::now() < free_at_) {
    }
  }

  std::shared_ptr<zyl::sim::SerialDevice> device_;
  const int baud_;
  Clock::time_point free_at_{};
  std::atomic<std::size_t> bytes_{0};
};

// The least any host can do over the same line: answer each request with
// its record, no checks, no bookkeeping. What the flasher takes beyond this
// is its own overhead; what this takes beyond the line time is the
// pseudo-terminal's and the scheduler's.
void bare_host(const std::string& path, const zyl::update::IntelHexImage& image,
               const std::function<void(int)>& progress) {
  using namespace zyl;
  auto port = instrument::posix_port_opener()(
      instrument::SerialSettings{path, update::BOOTLOADER_BAUD_RATE, 0.2, 2.0});
  const auto until = [&](const char* word) {
    for (int i = 0; i < 50; ++i) {
      if (port->read_line().find(word) != std::string::npos) return;
    }
    throw std::runtime_error(std::string("no ") + word);
  };
  port->write("*BOOTMODE\r");
  until("#OK");
  port->write("*IDN?\r");
  until("#BTLDR");
  port->write("*FWLD " + std::to_string(image.byte_count) + "\r");
  for (int silent = 0; silent < 50;) {
    const std::string line = port->read_line();
    if (line.empty()) {
      ++silent;
      continue;
    }
    if (line.rfind("#FWC", 0) == 0) {
      port->write("*BOOT\r");
      break;
    }
    if (line.rfind("*FWRQ=", 0) == 0) {
      const std::size_t index = std::stoul(line.substr(6));
      progress(static_cast<int>(index * 100 / std::max<std::size_t>(image.lines.size(), 1)));
      port->write(image.lines.at(index) + "\r");
    }
  }
  port->close();
}

// "flasher: 10 %", "flasher: 20 %", ... on standard error, once each.
class ProgressLine {
 public:
  explicit ProgressLine(const char* what) : what_(what) {}
  void operator()(int percent) {
    const int tenth = percent / 10 * 10;
    if (tenth <= shown_) return;
    shown_ = tenth;
    std::fprintf(stderr, "  %s: %d %%\n", what_, tenth);
  }

 private:
  const char* what_;
  int shown_ = -1;
};

struct FlashRun {
  double seconds = 0;
  double line_seconds = 0;
  std::size_t bytes = 0;
  std::size_t requests = 0;
  bool confirmed = false;
};

template <class Host>
FlashRun paced_flash(const Host& host) {
  using namespace zyl;
  auto bootloader = std::make_shared<sim::SimulatedBootloader>(instrument::system_clock());
  auto line = std::make_shared<PacedLine>(bootloader, update::BOOTLOADER_BAUD_RATE);
  sim::PtyServer pty(line);
  const auto start = Clock::now();
  host(pty.path());
  FlashRun run;
  run.seconds = seconds_since(start);
  run.bytes = line->bytes();
  run.line_seconds = static_cast<double>(run.bytes) * 10.0 / update::BOOTLOADER_BAUD_RATE;
  run.requests = bootloader->requests().size();
  run.confirmed = bootloader->confirmed();
  return run;
}

int bench_firmware(std::size_t mib) {
  using namespace zyl;
  const std::string file = bench::firmware_file(mib * 1048576);
  const auto image = update::parse_intel_hex(file);

  const double minutes = static_cast<double>(file.size()) * 10.0 / update::BOOTLOADER_BAUD_RATE / 60.0;
  std::fprintf(stderr, "firmware flash: %zu MiB at 230400 baud, about %.0f min for the flasher, as long again for a bare host\n",
               mib, minutes);
  const FlashRun flasher = paced_flash([&](const std::string& path) {
    update::ZYLFirmwareUpdater updater(instrument::posix_port_opener());
    ProgressLine progress("flasher");
    updater.flash(path, image, [&](int percent, const std::string&) { progress(percent); });
  });
  const FlashRun bare = paced_flash([&](const std::string& path) {
    ProgressLine progress("bare host");
    bare_host(path, image, [&](int percent) { progress(percent); });
  });

  const double overhead = (flasher.seconds - flasher.line_seconds) / flasher.line_seconds * 100.0;
  const double own = (flasher.seconds - bare.seconds) / flasher.line_seconds * 100.0;
  std::printf("firmware flash: %zu-byte HEX (%zu records, %zu requests); %zu bytes on the line at 230400 baud "
              "= %.2f s of line time\n",
              file.size(), image.lines.size(), flasher.requests, flasher.bytes, flasher.line_seconds);
  std::printf("  flasher   %.2f s: %.2f %% over the line time (confirmed %s)\n", flasher.seconds, overhead,
              flasher.confirmed ? "yes" : "no");
  std::printf("  bare host %.2f s: %.2f %% over the line time (pseudo-terminal and scheduling)\n", bare.seconds,
              (bare.seconds - bare.line_seconds) / bare.line_seconds * 100.0);
  std::printf("  the flasher's own overhead: %.2f %% of the line time (limit 5 %%)\n", own);
  zyl::bench::report({"update_flows.flasher_own_overhead", own, "% of line time", "bare host on the same line",
                      zyl::bench::Goal::at_most(5.0), zyl::bench::Noise::absolute(3.0)});
  zyl::bench::report({"update_flows.flasher_vs_line_time", flasher.seconds / flasher.line_seconds, "x",
                      "line time at 230400 baud", std::nullopt, zyl::bench::Noise::absolute(0.05)});
  zyl::bench::report({"update_flows.flash_confirmed", flasher.confirmed ? 1.0 : 0.0, "", "",
                      zyl::bench::Goal::at_least(1), zyl::bench::Noise::absolute(0)});
  return own <= 5.0 && flasher.confirmed ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t package_mib = 64;
  std::size_t hex_mib = 1;
  bool software = true;
  bool firmware = true;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--package-mib") && i + 1 < argc) package_mib = std::stoul(argv[++i]);
    else if (!std::strcmp(argv[i], "--hex-mib") && i + 1 < argc) hex_mib = std::stoul(argv[++i]);
    else if (!std::strcmp(argv[i], "--skip-software")) software = false;
    else if (!std::strcmp(argv[i], "--skip-firmware")) firmware = false;
  }
  int status = 0;
  if (software) status |= bench_software(package_mib);
  if (firmware) status |= bench_firmware(hex_mib);
  return status;
}
