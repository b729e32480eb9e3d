#pragma once

// The tests set their environment with POSIX setenv/unsetenv; the Windows
// build of the tests gets both from the C runtime's _putenv_s, through this
// header included ahead of every test source (tests/windows/CMakeLists.txt).
#include <stdlib.h>

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name) != nullptr) return 0;
  return _putenv_s(name, value);
}

inline int unsetenv(const char* name) { return _putenv_s(name, ""); }
