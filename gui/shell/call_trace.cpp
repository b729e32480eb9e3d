#include "gui/shell/call_trace.hpp"

#include <array>
#include <cstddef>
#include <utility>

namespace zyl::gui {
namespace {

// A few throws per thread: the start-up's error and the causes it wraps.
struct Recorded {
  const void* thrown = nullptr;
  std::vector<std::string> frames;
};
constexpr std::size_t KEPT = 16;
thread_local std::array<Recorded, KEPT> recorded;
thread_local std::size_t next_slot = 0;

}  // namespace

void record_throw_trace(const void* thrown, std::vector<std::string> frames) {
  recorded[next_slot % KEPT] = Recorded{thrown, std::move(frames)};
  ++next_slot;
}

std::vector<std::string> recorded_throw_trace(const void* thrown) {
  for (std::size_t i = 0; i < KEPT; ++i) {
    // Newest first: an address can be reused by a later exception.
    const auto& entry = recorded[(next_slot + KEPT - 1 - i) % KEPT];
    if (entry.thrown == thrown && thrown != nullptr) return entry.frames;
  }
  return {};
}

}  // namespace zyl::gui

