// Any bytes either become an image whose records hold together or are
// refused with the image error; nothing else may happen.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/intel_hex.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const zyl::update::IntelHexImage image = zyl::update::parse_intel_hex(bytes);
    if (image.lines.empty() || image.raw_size != size || image.sha256.size() != 64) std::abort();
    if (image.lines.back().empty() || image.byte_count > size) std::abort();
    for (const auto& line : image.lines) {
      if (line.size() < 11 || line.front() != ':') std::abort();
    }
  } catch (const zyl::update::FirmwareImageError&) {
  }
  return 0;
}
