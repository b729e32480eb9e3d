/*
 * Starts the two built window programs as child processes and checks how they answer their command
 * line. Each case goes through a shell with the display variables removed, and its exit status and
 * combined output are compared with what is expected. A program that went on to open its window
 * would fail instead of printing its answer.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "tests/support/built_program.hpp"

namespace {

// The status stays -1 if the program could not be started or did not exit normally.
struct ProgramRun {
  int status = -1;
  std::string out;
};

// Runs a built window program with no display of any kind: one that tried
// to open its window would abort instead of answering.
ProgramRun run_without_display(const std::string& program, const std::string& arguments) {
  // QT_QPA_PLATFORM is removed too, since an inherited "offscreen" would let a window open without
  // a display. Standard error is merged in, so an error message is found wherever it is printed.
  const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " +
                              zyl::testing::built_program_shell_command(program) + " " + arguments + " 2>&1";
  ProgramRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) run.out += buffer;
  const int status = ::pclose(pipe);
  // A child ended by a signal, as by abort(), has no exit status; -1 matches none of the expected
  // values.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Both windows read their options before they open, under their own names.
TEST(WindowProgramOptions, HelpAndBadOptionsAnswerWithoutAWindow) {
  struct Case {
    const char* program;
    const char* arguments;
    int status;
    std::string expected;  // in the output
  };
  for (const auto& c : std::initializer_list<Case>{
           {"zyl-gui", "--help", 0, "Usage: zyl-gui [OPTIONS]"},
           {"zyl-gui", "--help", 0, "the chassis touch screen"},
           {"zyl-gui", "--help", 0, "Port of the hardware server"},
           {"zyl-gui", "--port twelve", 104, "Could not convert: --port = twelve"},
           {"zyl-laptop", "--help", 0, "Usage: zyl-laptop [OPTIONS]"},
           {"zyl-laptop", "--help", 0, "laptop window"},
           {"zyl-laptop", "--frobnicate", 109, "The following argument was not expected: --frobnicate"},
       }) {
    const ProgramRun run = run_without_display(c.program, c.arguments);
    EXPECT_EQ(run.status, c.status) << c.program << " " << c.arguments << ": " << run.out;
    EXPECT_NE(run.out.find(c.expected), std::string::npos) << c.program << " " << c.arguments << ": " << run.out;
  }
  EXPECT_EQ(run_without_display("zyl-gui", "--help").out.find("ZYL-7000"), std::string::npos)
      << "the window is the chassis's, not the module's";
}

}  // namespace
