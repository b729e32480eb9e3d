#include <windows.h>

#include <cstdio>

#include "gui/shell/call_trace.hpp"

namespace zyl::gui {

int capture_call_stack(void** frames, int depth, int skip) noexcept {
  return ::RtlCaptureStackBackTrace(static_cast<DWORD>(skip + 1), static_cast<DWORD>(depth), frames, nullptr);
}

// A program built without debug files has no names to give: module and
// offset, which `addr2line -e MODULE` turns into functions and lines.
std::vector<std::string> describe_call_stack(void* const* frames, int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    HMODULE module = nullptr;
    char path[MAX_PATH] = "?";
    if (::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             static_cast<LPCSTR>(frames[i]), &module)) {
      ::GetModuleFileNameA(module, path, sizeof path);
    }
    const char* name = path;
    for (const char* c = path; *c != '\0'; ++c) {
      if (*c == '\\' || *c == '/') name = c + 1;
    }
    char line[MAX_PATH + 64];
    std::snprintf(line, sizeof line, "%s+0x%llx", name,
                  static_cast<unsigned long long>(static_cast<const char*>(frames[i]) -
                                                  reinterpret_cast<const char*>(module)));
    names.emplace_back(line);
  }
  return names;
}

}  // namespace zyl::gui
