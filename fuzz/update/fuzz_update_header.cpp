// Package headers from anywhere: a metadata object comes back or the
// selection error is raised; nothing else may happen.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/zyl_software_update_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const zyl::update::Json metadata = zyl::update::inspect_update_header(bytes);
    if (!metadata.is_object() || metadata.value("product", "") != zyl::update::PRODUCT_NAME) std::abort();
  } catch (const zyl::update::SoftwarePackageSelectionError&) {
  }
  // The nonce decoder sees the raw bytes too.
  if (const auto decoded = zyl::update::decode_base64_strict(bytes)) {
    if (decoded->size() * 4 > size * 3) std::abort();
  }
  return 0;
}
