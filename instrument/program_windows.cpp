// The Windows laptop runs no helper programs.
#include "instrument/program.hpp"

namespace zyl::instrument {

ProgramRun run_program(const std::vector<std::string>& arguments, const ProgramOptions&) {
  ProgramRun run;
  run.output = "Running '" + (arguments.empty() ? std::string() : arguments.front()) +
               "' is not available on this system";
  return run;
}

}  // namespace zyl::instrument
