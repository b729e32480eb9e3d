#pragma once

#include <cstddef>

namespace zyl::link {

// Fills `size` bytes from the system's cryptographic generator (the kernel's
// on Linux, the system RNG on Windows). Throws std::runtime_error when it
// fails. system_random_posix.cpp and system_random_windows.cpp implement it.
void system_random_bytes(unsigned char* data, std::size_t size);

}  // namespace zyl::link
