#pragma once

#include <string>
#include <string_view>

namespace zyl::update {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// 32 lower-case hexadecimal digits of a random version-4 UUID (no dashes).
std::string random_upload_id();

// SHA-256 over data that arrives in pieces (an upload staged chunk by chunk).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void add(std::string_view bytes);
  // The digest of everything added, as 64 lower-case hexadecimal digits;
  // the hasher starts again empty.
  std::string finish_hex();

 private:
  void* context_;
};

// Standard Base64 with '=' fill, no line breaks.
std::string encode_base64(std::string_view bytes);

}  // namespace zyl::update
