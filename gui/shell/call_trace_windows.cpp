#include <windows.h>

#include <cstdio>

#include "gui/shell/call_trace.hpp"

namespace zyl::gui {

// A program built without debug files has no names to give: module and
// offset, which `addr2line -e MODULE` turns into functions and lines.
std::vector<std::string> current_call_trace(int skip, int depth) {
  std::vector<void*> addresses(static_cast<std::size_t>(depth));
  const USHORT count = ::RtlCaptureStackBackTrace(static_cast<DWORD>(skip + 1), static_cast<DWORD>(depth),
                                                  addresses.data(), nullptr);
  std::vector<std::string> frames;
  for (USHORT i = 0; i < count; ++i) {
    HMODULE module = nullptr;
    char path[MAX_PATH] = "?";
    if (::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             static_cast<LPCSTR>(addresses[i]), &module)) {
      ::GetModuleFileNameA(module, path, sizeof path);
    }
    const char* name = path;
    for (const char* c = path; *c != '\0'; ++c) {
      if (*c == '\\' || *c == '/') name = c + 1;
    }
    char line[MAX_PATH + 64];
    std::snprintf(line, sizeof line, "%s+0x%llx", name,
                  static_cast<unsigned long long>(static_cast<const char*>(addresses[i]) -
                                                  reinterpret_cast<const char*>(module)));
    frames.emplace_back(line);
  }
  return frames;
}

}  // namespace zyl::gui
