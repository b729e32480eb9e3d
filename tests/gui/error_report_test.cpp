// The laptop's start-failure box: readable error types and every cause.
#include "gui/shell/error_report.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "instrument/errors.hpp"
#include "tests/gui/gui_test_support.hpp"

namespace zyl::gui::testing {
namespace {

// Checks that a captured exception turns into text with its type name, message and chain of
// causes, and that a window which fails to construct yields such a report. The helper runs a
// callable and returns what it threw as an exception_ptr, which keeps the exception alive after
// the handler ends; null means nothing was thrown. Both tests compare the whole text from
// error_report.
template <typename F>
std::exception_ptr caught(F&& raise) {
  try {
    raise();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(ErrorReportTest, NamesTheTypeReadablyAndFollowsEveryCause) {
  struct Case {
    const char* what;
    std::exception_ptr error;
    std::string report;
  } cases[] = {
      {"plain", caught([] { throw std::runtime_error("disk full"); }), "std::runtime_error: disk full"},
      {"own type", caught([] { throw instrument::CommunicationError("no answer"); }), "zyl::instrument::CommunicationError: no answer"},
      {"two causes", caught([] {
         try {
           try {
             throw std::invalid_argument("bad port");
           } catch (...) {
             // throw_with_nested attaches the exception being handled, so it must be called inside
             // the catch block. The expected report runs from the outermost error to the first one
             // thrown.
             std::throw_with_nested(instrument::CommunicationError("could not open the link"));
           }
         } catch (...) {
           std::throw_with_nested(std::runtime_error("could not build the window"));
         }
       }),
       "std::runtime_error: could not build the window\n"
       "Caused by: zyl::instrument::CommunicationError: could not open the link\n"
       "Caused by: std::invalid_argument: bad port"},
      {"not an exception", caught([] { throw 42; }), "unknown error"},
      {"none", nullptr, "unknown error"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_report(c.error), c.report) << c.what;
}

TEST(ErrorReportTest, AWindowThatCannotStartReportsWhy) {
  ensure_app();
  WindowOptions options;
  // Without a connection attempt, the folder is what makes the constructor fail.
  options.auto_connect = false;
  WindowServices services;
  // A folder inside a file cannot be made.
  QTemporaryDir dir;
  std::string file = dir.filePath("plain_file").toStdString();
  { std::ofstream(file) << "x"; }
  services.saved_sweep_dir = file + "/saved_sweeps";
  auto error = caught([&] { RFSignalGenerator window(options, services); });
  // A null pointer would also give a report, "unknown error", so the throw itself is checked
  // first.
  ASSERT_TRUE(error);
  EXPECT_EQ(error_report(error), "std::runtime_error: Could not create the saved sweeps folder " + file + "/saved_sweeps");
}

}  // namespace
}  // namespace zyl::gui::testing
