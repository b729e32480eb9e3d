#include "gui/shell/call_trace.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace zyl::gui {
namespace {

// A few throws per thread: the start-up's error and the causes it wraps.
// Plain data only: a thread_local with a destructor is torn down on freed
// memory at thread exit in the Windows build (mingw-w64 releases its
// thread-local storage before those destructors run).
struct Recorded {
  const void* thrown;
  int count;
  std::array<void*, CALL_TRACE_DEPTH> frames;
};
constexpr std::size_t KEPT = 16;
thread_local std::array<Recorded, KEPT> recorded;
thread_local std::size_t next_slot = 0;

}  // namespace

std::vector<std::string> current_call_trace(int skip, int depth) {
  std::array<void*, CALL_TRACE_DEPTH> frames;
  const int count = capture_call_stack(frames.data(), std::min(depth, CALL_TRACE_DEPTH), skip + 1);
  return describe_call_stack(frames.data(), count);
}

void record_throw_trace(const void* thrown, int skip) noexcept {
  Recorded& entry = recorded[next_slot % KEPT];
  entry.thrown = nullptr;  // a trace half written belongs to no throw
  entry.count = capture_call_stack(entry.frames.data(), CALL_TRACE_DEPTH, skip + 1);
  entry.thrown = thrown;
  ++next_slot;
}

std::vector<std::string> recorded_throw_trace(const void* thrown) {
  for (std::size_t i = 0; i < KEPT; ++i) {
    // Newest first: an address can be reused by a later exception.
    const auto& entry = recorded[(next_slot + KEPT - 1 - i) % KEPT];
    if (entry.thrown == thrown && thrown != nullptr) return describe_call_stack(entry.frames.data(), entry.count);
  }
  return {};
}

}  // namespace zyl::gui
