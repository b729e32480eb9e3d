// The start-failure report's call trace: recorded at each throw of a program
// linked with the throw hook (as the laptop is), and taken from the deepest
// cause that has one.
#include <gtest/gtest.h>

#include <stdexcept>

#include "gui/shell/call_trace.hpp"
#include "gui/shell/error_report.hpp"

namespace zyl::gui {
namespace {

[[gnu::noinline]] void open_folder() { throw std::runtime_error("Could not create the saved sweeps folder"); }

[[gnu::noinline]] void build_window() {
  try {
    open_folder();
  } catch (...) {
    std::throw_with_nested(std::runtime_error("Could not build the window"));
  }
}

TEST(CallTrace, TheReportTracesTheDeepestCauseToItsThrow) {
  std::exception_ptr error;
  std::exception_ptr cause;
  try {
    build_window();
  } catch (const std::exception& e) {
    error = std::current_exception();
    cause = dynamic_cast<const std::nested_exception&>(e).nested_ptr();
  }
  ASSERT_TRUE(error && cause);
  EXPECT_EQ(error_report(error),
            "std::runtime_error: Could not build the window\n"
            "Caused by: std::runtime_error: Could not create the saved sweeps folder");

  const std::string trace = error_call_trace(error);
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.rfind("  at ", 0), 0u) << trace;
  std::vector<std::string> inner;
  try {
    std::rethrow_exception(cause);
  } catch (const std::exception& e) {
    inner = recorded_throw_trace(dynamic_cast<const void*>(&e));
  }
  ASSERT_GE(inner.size(), 3u) << "the throw, its callers and the test";
  std::string expected;
  for (const auto& frame : inner) expected += (expected.empty() ? "  at " : "\n  at ") + frame;
  EXPECT_EQ(trace, expected) << "the cause's own throw, not the wrapper's";
}

// Only the last throws of a thread are kept, so a program that throws
// and catches all day holds a bounded record.
TEST(CallTrace, OnlyTheLatestThrowsKeepTheirTrace) {
  std::exception_ptr old;
  try {
    open_folder();
  } catch (...) {
    old = std::current_exception();
  }
  EXPECT_FALSE(error_call_trace(old).empty());
  for (int i = 0; i < 16; ++i) {
    try {
      open_folder();
    } catch (const std::exception&) {
    }
  }
  EXPECT_EQ(error_call_trace(old), "");
  EXPECT_EQ(error_call_trace(nullptr), "");
}

}  // namespace
}  // namespace zyl::gui
