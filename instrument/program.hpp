#pragma once

#include <string>
#include <vector>

namespace zyl::instrument {

// Seconds a program has between the polite end (SIGTERM) and SIGKILL.
inline constexpr double DEFAULT_KILL_GRACE_SECONDS = 5.0;

struct ProgramOptions {
  double timeout_seconds = 10.0;
  double grace_seconds = DEFAULT_KILL_GRACE_SECONDS;
  // Standard error kept apart in `errors` instead of mixed into `output`.
  bool separate_errors = false;
};

struct ProgramRun {
  bool started = false;
  int status = -1;  // the exit status; -1 when ended by a signal, ended by us or not started
  int signal = 0;   // the signal that ended it, when one did
  bool timed_out = false;
  int spawn_error = 0;  // the system's error number when it did not start
  std::string output;  // why it did not start, when it did not
  std::string errors;
};

// Runs a program by argument vector (argv[0] searched on the path when it
// has no slash), no shell in between, its input from /dev/null and its
// output captured (each stream's last 64 KiB).
//
// The program starts clean whatever thread calls this: an empty signal mask,
// every signal at its default action, no descriptor of this process but the
// three standard ones, and a process group of its own. Past the time-out the
// whole group gets SIGTERM, and SIGKILL once the grace has passed, so helpers
// the program started end with it. The run is over once the program itself
// has exited; helpers it leaves running in the background are not waited for.
// Where the system cannot run programs, nothing starts.
ProgramRun run_program(const std::vector<std::string>& arguments, const ProgramOptions& options);

}  // namespace zyl::instrument
