/*
 * Fills the buffer through getrandom, looping because one call may return fewer bytes than asked.
 */
#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

#include "link/system_random.hpp"

namespace zyl::link {

void system_random_bytes(unsigned char* data, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t n = getrandom(data + filled, size - filled, 0);
    // A signal can interrupt the call; retry.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("Random number generator failed");
    filled += static_cast<std::size_t>(n);
  }
}

}  // namespace zyl::link
