// Throughput of the firmware path on the largest accepted file: Intel HEX
// validation of an 8 MiB file, and the upload store's finish for an 8 MiB
// file sent zlib-compressed (transfer digest, bounded expansion, file digest,
// validation).
//
// Goal: parse_intel_hex at 300 MiB/s or more on the 8 MiB file, an absolute
// goal because the product's is. It is judged on the thread's CPU time, which
// a busy shared machine leaves alone, while the wall-clock figure beside it
// is information. Also information: the parse against splitting the same
// file into a list of line copies in the same run (the part of the work any
// parser that keeps the lines must do).
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/figure.hpp"
#include "bench/update/firmware_file.hpp"
#include "update/digest.hpp"
#include "update/zyl_firmware_update.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string compress(const std::string& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
            static_cast<uLong>(data.size()), 9);
  out.resize(size);
  return out;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Every line copied into a list, the breaks dropped.
std::vector<std::string> copy_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

}  // namespace

int main() {
  using namespace zyl::update;
  const std::string file = zyl::bench::firmware_file(zyl::update::MAX_FIRMWARE_BYTES);
  const double mib = static_cast<double>(file.size()) / 1048576.0;
  constexpr int ROUNDS = 7;

  // Alternated, so that both see the same machine load.
  double best_parse = 1e9;
  double best_parse_cpu = 1e9;
  double best_copy_cpu = 1e9;
  std::size_t lines = 0;
  for (int i = 0; i < ROUNDS; ++i) {
    auto start = Clock::now();
    double cpu_start = thread_cpu_seconds();
    {
      const IntelHexImage image = parse_intel_hex(file);
      best_parse_cpu = std::min(best_parse_cpu, thread_cpu_seconds() - cpu_start);
      best_parse = std::min(best_parse, seconds_since(start));
      lines = image.lines.size();
    }
    cpu_start = thread_cpu_seconds();
    const std::vector<std::string> copied = copy_lines(file);
    best_copy_cpu = std::min(best_copy_cpu, thread_cpu_seconds() - cpu_start);
    if (copied.size() != lines) return 1;
  }
  std::printf("parse_intel_hex: %.2f MiB, %zu records, best of %d: %.1f ms CPU (%.0f MiB/s, %.2f M records/s), "
              "%.1f ms wall (%.0f MiB/s)\n",
              mib, lines, ROUNDS, best_parse_cpu * 1e3, mib / best_parse_cpu,
              static_cast<double>(lines) / best_parse_cpu / 1e6, best_parse * 1e3, mib / best_parse);
  std::printf("line copies of the same file: best %.1f ms CPU; the parse takes %.2fx that\n", best_copy_cpu * 1e3,
              best_parse_cpu / best_copy_cpu);

  const auto compress_start = Clock::now();
  const std::string transfer = compress(file);
  const double compress_time = seconds_since(compress_start);
  std::printf("zlib level 9 (sender side): %.2f MiB -> %.2f MiB in %.0f ms\n", mib,
              static_cast<double>(transfer.size()) / 1048576.0, compress_time * 1e3);

  double best_append = 1e9;
  double best_finish = 1e9;
  for (int i = 0; i < ROUNDS; ++i) {
    FirmwareUploadStore store;
    const std::string id = store.begin("bench", "request", "firmware.hex", file.size(), sha256_hex(file),
                                       transfer.size(), sha256_hex(transfer), "zlib");
    auto start = Clock::now();
    for (std::size_t offset = 0; offset < transfer.size(); offset += 24576) {
      store.append(id, "bench", offset, std::string_view(transfer).substr(offset, 24576));
    }
    best_append = std::min(best_append, seconds_since(start));
    start = Clock::now();
    const auto [image, name] = store.finish(id, "bench");
    best_finish = std::min(best_finish, seconds_since(start));
    if (image.raw_size != file.size()) return 1;
  }
  std::printf("upload store: append of %zu chunks best %.1f ms; finish (digests, expansion, validation) best %.1f ms "
              "(%.0f MiB/s of firmware)\n",
              (transfer.size() + 24575) / 24576, best_append * 1e3, best_finish * 1e3, mib / best_finish);

  using zyl::bench::Goal;
  using zyl::bench::Noise;
  zyl::bench::report({"update.hex_parse_speed", mib / best_parse_cpu, "MiB/s", "", Goal::at_least(300),
                      Noise::percent(20)});
  zyl::bench::report({"update.hex_parse_speed_wall", mib / best_parse, "MiB/s", "", std::nullopt, Noise::percent(30)});
  zyl::bench::report({"update.hex_parse_vs_line_copy", best_parse_cpu / best_copy_cpu, "x",
                      "line copies of the same file", std::nullopt, Noise::percent(25)});
  zyl::bench::report({"update.store_finish_time", best_finish * 1e3, "ms", "", std::nullopt, Noise::percent(20)});
  return 0;
}
