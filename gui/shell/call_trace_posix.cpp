#include <execinfo.h>

#include <cstdlib>
#include <memory>

#include "gui/shell/call_trace.hpp"

namespace zyl::gui {

std::vector<std::string> current_call_trace(int skip, int depth) {
  std::vector<void*> addresses(static_cast<std::size_t>(depth + skip + 1));
  const int count = ::backtrace(addresses.data(), static_cast<int>(addresses.size()));
  std::unique_ptr<char*, void (*)(void*)> names(::backtrace_symbols(addresses.data(), count), std::free);
  std::vector<std::string> frames;
  for (int i = skip + 1; i < count && names; ++i) frames.emplace_back(names.get()[i]);
  return frames;
}

}  // namespace zyl::gui
