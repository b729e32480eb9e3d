/*
 * Fills the buffer through BCryptGenRandom in pieces, as its length is a 32-bit ULONG.
 */
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <stdexcept>

#include "link/system_random.hpp"

namespace zyl::link {

void system_random_bytes(unsigned char* data, std::size_t size) {
  while (size > 0) {
    // Pieces of at most 1 GiB, so the cast cannot truncate.
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, data, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      throw std::runtime_error("Random number generator failed");
    }
    data += chunk;
    size -= chunk;
  }
}

}  // namespace zyl::link
