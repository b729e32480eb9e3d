/*
 * Captures raw return addresses with backtrace() and turns them into text in a separate call.
 */
#include <execinfo.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "gui/shell/call_trace.hpp"

namespace zyl::gui {

int capture_call_stack(void** frames, int depth, int skip) noexcept {
  // backtrace() cannot skip: take the skipped frames too (and this one).
  void* all[CALL_TRACE_DEPTH + 64];
  const int wanted = std::min(depth + skip + 1, static_cast<int>(std::size(all)));
  const int count = ::backtrace(all, wanted);
  // With depth 48, skip 2 and 10 frames found, 7 are kept; a stack shallower than the skip gives
  // 0.
  const int kept = std::max(0, std::min(depth, count - skip - 1));
  std::copy_n(all + skip + 1, kept, frames);
  return kept;
}

std::vector<std::string> describe_call_stack(void* const* frames, int count) {
  std::vector<std::string> names;
  if (count <= 0) return names;
  // One malloc block holds both pointers and strings, so one free is enough; null yields no names.
  std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, count), std::free);
  for (int i = 0; i < count && symbols; ++i) names.emplace_back(symbols.get()[i]);
  return names;
}

}  // namespace zyl::gui
