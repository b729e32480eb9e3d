// Throughput of the firmware path on the largest accepted file: Intel HEX
// validation of an 8 MiB file, and the upload store's finish for an 8 MiB
// file sent zlib-compressed (transfer digest, bounded expansion, file digest,
// validation).
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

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

}  // namespace

int main() {
  using namespace zyl::update;
  const std::string file = zyl::bench::firmware_file(zyl::update::MAX_FIRMWARE_BYTES);
  const double mib = static_cast<double>(file.size()) / 1048576.0;
  constexpr int ROUNDS = 3;

  double best_parse = 1e9;
  std::size_t lines = 0;
  for (int i = 0; i < ROUNDS; ++i) {
    const auto start = Clock::now();
    const IntelHexImage image = parse_intel_hex(file);
    best_parse = std::min(best_parse, seconds_since(start));
    lines = image.lines.size();
  }
  std::printf("parse_intel_hex: %.2f MiB, %zu records: best %.1f ms (%.0f MiB/s, %.2f M records/s)\n", mib, lines,
              best_parse * 1e3, mib / best_parse, static_cast<double>(lines) / best_parse / 1e6);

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
  return 0;
}
