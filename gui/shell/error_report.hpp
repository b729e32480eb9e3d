#pragma once

#include <exception>
#include <string>

namespace zyl::gui {

// The readable type of an error ("std::runtime_error", "zyl::ZYLError"),
// not the compiler's mangled name.
std::string error_type_name(const std::exception& error);

// An error report for a person: the error's type and message, then each
// cause it was raised from (std::throw_with_nested), one per line:
//   zyl::gui::StartError: Could not build the window
//   Caused by: std::runtime_error: Could not create the saved sweeps folder /x
// An error that is no std::exception reads "unknown error".
std::string error_report(std::exception_ptr error);

// The call trace recorded for the deepest error of the chain that has one,
// one frame a line; empty when no throw of the chain was recorded (see
// call_trace.hpp).
std::string error_call_trace(std::exception_ptr error);

}  // namespace zyl::gui
