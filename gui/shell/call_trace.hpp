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

// The most frames a trace keeps.
constexpr int CALL_TRACE_DEPTH = 48;

// The frames of the current call stack, innermost first, at most `depth`.
std::vector<std::string> current_call_trace(int skip, int depth = CALL_TRACE_DEPTH);

// Keeps the current call stack (less the caller's `skip` innermost frames)
// as the trace of the exception object at `thrown`; the last few throws of
// each thread are kept. Only addresses are taken here, so a throw pays for
// the stack walk alone; they are named when a trace is read.
void record_throw_trace(const void* thrown, int skip) noexcept;

// The recorded trace of the exception object at `thrown`; empty when none.
std::vector<std::string> recorded_throw_trace(const void* thrown);

// What each system provides (call_trace_posix.cpp, call_trace_windows.cpp).
// The return addresses of the current call stack, innermost first, without
// the caller's `skip` innermost frames; at most `depth` into `frames`.
int capture_call_stack(void** frames, int depth, int skip) noexcept;
// Readable names of such addresses.
std::vector<std::string> describe_call_stack(void* const* frames, int count);

}  // namespace zyl::gui
