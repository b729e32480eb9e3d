#include "gui/shell/error_report.hpp"

#include "gui/shell/call_trace.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace zyl::gui {

namespace {

std::string demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

void append_chain(std::string& report, std::exception_ptr error, bool first) {
  // Nested causes are a chain; a cycle cannot be built, but stay bounded.
  for (int depth = 0; error && depth < 32; ++depth) {
    if (!first) report += "\nCaused by: ";
    first = false;
    std::exception_ptr cause;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      report += error_type_name(e) + ": " + e.what();
      if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e)) cause = nested->nested_ptr();
    } catch (...) {
      report += "unknown error";
    }
    error = cause;
  }
}

}  // namespace

std::string error_type_name(const std::exception& error) {
  std::string name = demangled(typeid(error).name());
  // std::throw_with_nested wraps the thrown type in a library class of its
  // own; the person reading wants the type that was thrown.
  const std::string wrapper = "std::_Nested_exception<";
  if (name.rfind(wrapper, 0) == 0 && name.back() == '>') name = name.substr(wrapper.size(), name.size() - wrapper.size() - 1);
  return name;
}

std::string error_report(std::exception_ptr error) {
  std::string report;
  if (!error) return "unknown error";
  append_chain(report, error, true);
  return report;
}

std::string error_call_trace(std::exception_ptr error) {
  std::vector<std::string> deepest;
  for (int depth = 0; error && depth < 32; ++depth) {
    std::exception_ptr cause;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      // The thrown object itself, whatever base it was caught by.
      if (auto frames = recorded_throw_trace(dynamic_cast<const void*>(&e)); !frames.empty()) deepest = std::move(frames);
      if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e)) cause = nested->nested_ptr();
    } catch (...) {
    }
    error = cause;
  }
  std::string text;
  for (const auto& frame : deepest) text += (text.empty() ? "  at " : "\n  at ") + frame;
  return text;
}

}  // namespace zyl::gui
