#pragma once

#include <string>
#include <vector>

namespace zyl::gui {

// The calls that led to a throw, for the start-failure report. The laptop's
// launcher is linked with its throws wrapped (app/CMakeLists.txt), so every
// exception thrown by the program's own code records the trace of its throw
// against the thrown object; error_report() prints the trace of the deepest
// cause that has one. The frames come from the system (call_trace_posix.cpp,
// call_trace_windows.cpp): function names where the system has them, else
// module and offset.

// The frames of the current call stack, innermost first, at most `depth`.
std::vector<std::string> current_call_trace(int skip, int depth = 48);

// Keeps `frames` as the trace of the exception object at `thrown` (the last
// few throws of each thread are kept).
void record_throw_trace(const void* thrown, std::vector<std::string> frames);

// The recorded trace of the exception object at `thrown`; empty when none.
std::vector<std::string> recorded_throw_trace(const void* thrown);

}  // namespace zyl::gui
