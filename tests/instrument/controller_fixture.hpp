/*
 * Wires a controller to a scripted instrument and gives the tests one helper for checking errors.
 * Commands pass from the controller through the connection to the fake line, where the attached
 * instrument answers, and the line keeps the text that sent() and writes() return. Connection and
 * controller share one capturing logger.
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "instrument/fake_serial.hpp"
#include "instrument/log_capture.hpp"
#include "instrument/zyl7000_controller.hpp"
#include "sim/fake_clock.hpp"

namespace zyl::instrument::testing {

// A controller over a scripted instrument on a fake line and a fake clock,
// with every log record captured.
struct ControllerFixture : ::testing::Test {
  static constexpr const char* PORT = "/dev/ttyFAKE0";

  std::shared_ptr<FakeLine> line = std::make_shared<FakeLine>();
  FakeInstrument instrument;
  std::shared_ptr<sim::FakeClock> clock = std::make_shared<sim::FakeClock>();
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<CaptureSink> sink;
  std::shared_ptr<ZYLConnection> connection;
  std::unique_ptr<ZYL7000Controller> controller;

  // The logger has to be captured before the connection and the controller are built, because both
  // take it in their constructors.
  ControllerFixture() {
    std::tie(logger, sink) = capture_logger();
    instrument.attach(*line);
    connection = std::make_shared<ZYLConnection>(false, logger, fake_opener(line), clock);
    controller = std::make_unique<ZYL7000Controller>(connection, logger);
  }

  void connect() { controller->connect(std::string(PORT)); }
  DeviceState connect_and_sync() {
    connect();
    DeviceState state = controller->synchronize_state();
    // Drops the traffic, log records and sleeps of connecting, so a test sees just what it causes
    // itself.
    line->clear();
    sink->clear();
    clock->clear_sleeps();
    return state;
  }
  std::vector<std::string> sent() { return line->lines(); }
  // Lines sent that are writes (not queries).
  std::vector<std::string> writes() {
    std::vector<std::string> out;
    // An empty command counts as a write. Testing for it first also keeps back() from being called
    // on an empty string.
    for (const auto& command : sent())
      if (command.empty() || command.back() != '?') out.push_back(command);
    return out;
  }
  bool was_sent(const std::string& command) {
    const auto lines = sent();
    return std::find(lines.begin(), lines.end(), command) != lines.end();
  }
};

// Runs `action`, expects an error of kind E with exactly `message`.
template <class E, class Action>
void expect_error(Action&& action, const std::string& message) {
  // Errors derived from E are accepted too.
  try {
    action();
    ADD_FAILURE() << "expected: " << message;
  } catch (const E& error) {
    EXPECT_EQ(std::string(error.what()), message);
  } catch (const std::exception& error) {
    ADD_FAILURE() << "wrong error kind: " << error.what() << " (expected: " << message << ")";
  }
}

}  // namespace zyl::instrument::testing
