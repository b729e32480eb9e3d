/*
 * Shares the subcommands' output and number handling: the validator refuses bad text while the
 * command line is parsed, so the later conversion can unwrap its result without a check.
 */
#include "tools/zylctl/commands.hpp"

#include <iostream>

#include "instrument/arguments.hpp"

namespace zyl::tools {

void print(const link::Json& value) { std::cout << link::encode_json(value) << std::endl; }

const CLI::Validator& real_number() {
  static const CLI::Validator validator(
      [](std::string& text) -> std::string {
        return instrument::parse_real(text) ? std::string() : "not a number: " + text;
      },
      "", "number");
  return validator;
}

double real(const std::string& text) { return instrument::parse_real(text).value(); }

}  // namespace zyl::tools
