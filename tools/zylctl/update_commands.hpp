#pragma once

#include <string>

namespace CLI {
class App;
}

namespace zyl::tools {

// `zylctl update-software PATH` and `zylctl update-firmware PATH`.
struct UpdateCommand {
  enum class Kind { none, software, firmware };
  Kind kind = Kind::none;
  std::string path;
  bool assume_yes = false;
  double timeout_seconds = 0;  // 0: the kind's default
};

void add_update_commands(CLI::App& app, UpdateCommand& command);

// Runs the chosen update against the unit and follows it to its outcome.
// Progress goes to standard error, the outcome as JSON to standard output;
// 0 only when the unit reports "complete".
int run_update_command(const UpdateCommand& command, const std::string& host, int port);

}  // namespace zyl::tools
