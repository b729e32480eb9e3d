// The chassis server over a noisy serial line: random CW, power and RF
// commands (and state reads) through the server while the module's answers
// are lost, garbled, late or preceded by a stray line, each with a quarter of
// the given rate. Prints, per rate, what was confirmed and right, what was
// confirmed and wrong (the goal: none), the faults shown as errors, and how
// long the unit took to come back once the line was clean (goal: 5 s).
//   bench_noisy_line [--rates 0.01,0.03,0.1] [--commands 200] [--seconds 180]
//                    [--timeout 3.5] [--delay 1.2] [--seed 1]
// The defaults are the product's time-out and a module that answers 1.2 s
// late; a run at 10 % takes minutes.
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "bench/figure.hpp"
#include "support/noisy_line_rig.hpp"

int main(int argc, char** argv) {
  CLI::App app{"The chassis server over a noisy serial line"};
  std::vector<double> rates{0.01, 0.03, 0.10};
  int commands = 200;
  double seconds = 180.0;
  double timeout = 3.5;
  double delay = 1.2;
  unsigned seed = 1;
  app.add_option("--rates", rates, "Fault rates per answer line")->delimiter(',')->capture_default_str();
  app.add_option("--commands", commands, "Commands per rate")->capture_default_str();
  app.add_option("--seconds", seconds, "Longest run per rate")->capture_default_str();
  app.add_option("--timeout", timeout, "Serial answer time-out, s")->capture_default_str();
  app.add_option("--delay", delay, "How late a late answer comes, s")->capture_default_str();
  app.add_option("--seed", seed, "Random seed")->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  std::printf("time-out %.2f s, late answers %.2f s, up to %d commands or %.0f s per rate\n", timeout, delay,
              commands, seconds);
  std::printf("%-6s %8s %9s %6s %7s %11s %11s %9s %10s\n", "rate", "commands", "confirmed", "wrong", "errors",
              "while lost", "line faults", "run s", "back in s");
  bool met = true;
  for (double rate : rates) {
    zyl::sim::LineFaults faults = zyl::sim::LineFaults::spread(rate, seed);
    faults.delay_seconds = delay;
    zyl::testing::NoisyLineRig rig(faults, timeout, zyl::server::HardwareServerOptions{}.reverify_delays_seconds);
    zyl::testing::NoisyRunTally total;
    const auto started = std::chrono::steady_clock::now();
    // In slices, so that a slow rate stops near its time limit.
    while (total.commands < commands &&
           std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() < seconds) {
      const auto part = rig.run(std::min(10, commands - total.commands), seed + total.commands);
      total.commands += part.commands;
      total.confirmed += part.confirmed;
      total.confirmed_wrong += part.confirmed_wrong;
      total.errors += part.errors;
      total.refused_while_lost += part.refused_while_lost;
      total.seconds += part.seconds;
      if (total.first_wrong.empty()) total.first_wrong = part.first_wrong;
    }
    rig.line().set_faults({});
    const double back = rig.seconds_until_a_command_succeeds(60.0);
    const auto counts = rig.line().counts();
    std::printf("%5.1f%% %8d %9d %6d %7d %11d %11zu %9.1f %10.2f\n", rate * 100, total.commands, total.confirmed,
                total.confirmed_wrong, total.errors, total.refused_while_lost, counts.faults(), total.seconds, back);
    if (!total.first_wrong.empty()) std::printf("       first wrong value: %s\n", total.first_wrong.c_str());
    met = met && total.confirmed_wrong == 0 && back >= 0 && back <= 5.0;
    char rate_name[32];
    std::snprintf(rate_name, sizeof rate_name, "noisy_line.rate_%gpct.", rate * 100);
    const std::string name = rate_name;
    using zyl::bench::Goal;
    using zyl::bench::Noise;
    zyl::bench::report({name + "confirmed_wrong", static_cast<double>(total.confirmed_wrong), "commands", "",
                        Goal::at_most(0), Noise::absolute(0)});
    // Not back within the minute counts as past the goal.
    zyl::bench::report({name + "back_after_clean", back >= 0 ? back : 60.0, "s", "", Goal::at_most(5.0),
                        Noise::absolute(1.0)});
    zyl::bench::report({name + "confirmed_right", static_cast<double>(total.confirmed - total.confirmed_wrong),
                        "commands", "", std::nullopt, Noise::percent(25)});
    std::fflush(stdout);
  }
  std::printf("goal: no wrong value, back within 5 s of a clean line: %s\n", met ? "met" : "NOT met");
  return met ? 0 : 1;
}
