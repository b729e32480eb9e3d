// The SCPI status registers: conditions latch into events, reading an
// event register clears it, enable masks make the summaries, and the status
// byte is built from them as IEEE 488.2 and SCPI-1999 say.
#include <gtest/gtest.h>

#include "server/scpi_status.hpp"

namespace zyl::server::scpi {
namespace {

// A latch depends on the difference between two successive conditions: a bit going from 0 to 1 is
// added to the event, one that stays or falls adds nothing. From a fresh register at 0, writing
// 0b1010 therefore latches bits 1 and 3.
TEST(StatusRegister, LatchesRisingConditionsUntilTheEventIsRead) {
  StatusRegister reg;
  reg.set_condition(0b1010);
  EXPECT_EQ(reg.event(), 0b1010);
  reg.set_condition(0b0010);  // bit 3 ends: a falling edge latches nothing
  EXPECT_EQ(reg.condition(), 0b0010);
  // read_event() returns the latched bits and clears them in one step, while event() only looks.
  // The order matters here: the peek on the next line shows 0 because this read has emptied the
  // register.
  EXPECT_EQ(reg.read_event(), 0b1010) << "an event outlives its condition until read";
  EXPECT_EQ(reg.event(), 0);
  reg.set_condition(0b0010);  // still on: no new event
  EXPECT_EQ(reg.read_event(), 0);
  // The drop to 0 is what makes the next write a rising edge. Without it, bit 1 would go from 1 to
  // 1 and the last read would give 0.
  reg.set_condition(0);
  reg.set_condition(0b0010);  // on again: a new event
  EXPECT_EQ(reg.read_event(), 0b0010);
}

// The mask is applied when the summary is asked for, not when the event latches. TEMPERATURE is
// latched here before anything is enabled, and enabling its bit later still brings the summary up.
TEST(StatusRegister, TheSummaryIsTheEventsUnderTheEnableMask) {
  StatusRegister reg;
  reg.set_condition(questionable::TEMPERATURE);
  EXPECT_FALSE(reg.summary()) << "nothing enabled";
  reg.set_enable(questionable::VOLTAGE);
  EXPECT_FALSE(reg.summary());
  reg.set_enable(questionable::VOLTAGE | questionable::TEMPERATURE);
  EXPECT_TRUE(reg.summary());
  // Clearing the event leaves the condition and the enable mask alone, so the preset below still
  // has a non-zero mask to clear.
  reg.clear_event();
  EXPECT_FALSE(reg.summary()) << "*CLS clears the event, so the summary";
  reg.preset();
  EXPECT_EQ(reg.enable(), 0);
  EXPECT_EQ(reg.condition(), questionable::TEMPERATURE) << "a preset does not change what is true";
}

TEST(StatusConditions, FollowTheConfirmedState) {
  instrument::DeviceState normal;
  normal.rf_state = instrument::RFState::OFF;
  normal.sweep_state = instrument::SweepState::OFF;
  normal.temperature_c = 40.0;
  normal.supply_voltage_v = 5.0;
  normal.reference_status = "INTLOCK";
  struct Case {
    const char* what;
    std::optional<instrument::DeviceState> state;
    std::uint16_t questionable;
  };
  // Each case starts from a fresh copy of the healthy state, so a row differs from it only in the
  // fields its lambda touches and no change leaks into the next row.
  auto with = [&](auto change) {
    auto state = normal;
    change(state);
    return std::optional<instrument::DeviceState>(state);
  };
  const auto reference = [&](const char* status) {
    return with([status](auto& s) { s.reference_status = status; });
  };
  // The table runs against a limit of 70.0, which is inclusive: 69.9 raises nothing, 70.0 raises
  // TEMPERATURE. Missing readings are not treated alike: an unread supply voltage raises nothing,
  // but an unreported reference counts as not locked. Reference words match regardless of case and
  // surrounding spaces, as " direct100 " shows.
  const Case cases[] = {
      {"all well", normal, 0},
      {"no state (module lost)", std::nullopt, questionable::POWER},
      {"RF unknown", with([](auto& s) { s.rf_state = instrument::RFState::UNKNOWN; }), questionable::POWER},
      {"just below the limit", with([](auto& s) { s.temperature_c = 69.9; }), 0},
      {"at the limit", with([](auto& s) { s.temperature_c = 70.0; }), questionable::TEMPERATURE},
      {"supply low", with([](auto& s) { s.supply_voltage_v = 4.0; }), questionable::VOLTAGE},
      {"supply high", with([](auto& s) { s.supply_voltage_v = 5.6; }), questionable::VOLTAGE},
      {"supply unread", with([](auto& s) { s.supply_voltage_v.reset(); }), 0},
      {"external lock", reference("EXTLOCK"), 0},
      {"direct 100 MHz, as written", reference(" direct100 "), 0},
      {"reference unlocked", reference("UNLOCKED"), questionable::FREQUENCY},
      {"oven cold", reference("OVENCOLD"), questionable::FREQUENCY},
      {"free running is no lock", reference("FREE"), questionable::FREQUENCY},
      {"reference not reported", with([](auto& s) { s.reference_status.reset(); }), questionable::FREQUENCY},
      {"hot, low and unlocked at once",
       with([](auto& s) {
         s.temperature_c = 80.0;
         s.supply_voltage_v = 4.2;
         s.reference_status = "MISSING";
       }),
       questionable::TEMPERATURE | questionable::VOLTAGE | questionable::FREQUENCY},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(questionable_condition(c.state, 70.0), c.questionable) << c.what;
  }
  // 72.0 would raise TEMPERATURE under the 70.0 used above; with 75.0 passed in it does not.
  EXPECT_EQ(questionable_condition(with([](auto& s) { s.temperature_c = 72.0; }), 75.0), 0)
      << "the model's limit, not a fixed one";

  // The second argument adds SETTLING even with the sweep off. The third adds WAITING_FOR_TRIGGER
  // only while the sweep state is ON.
  EXPECT_EQ(operation_condition(normal, false, false), 0);
  EXPECT_EQ(operation_condition(normal, true, false), operation::SETTLING);
  const auto sweeping = with([](auto& s) { s.sweep_state = instrument::SweepState::ON; });
  EXPECT_EQ(operation_condition(sweeping, false, false), operation::SWEEPING);
  EXPECT_EQ(operation_condition(sweeping, false, true), operation::SWEEPING | operation::WAITING_FOR_TRIGGER);
  const auto configured = with([](auto& s) { s.sweep_state = instrument::SweepState::CONFIGURED; });
  EXPECT_EQ(operation_condition(configured, false, true), 0) << "not armed until it runs";
  // A missing state gives no operation bits at all, whereas questionable_condition answers the
  // same input with POWER.
  EXPECT_EQ(operation_condition(std::nullopt, false, true), 0);
}

// What the unit's read-back says of a running sweep, and what only the
// connection that armed it knows.
TEST(StatusConditions, WaitingForATrigger) {
  instrument::DeviceState running;
  running.sweep_state = instrument::SweepState::ON;
  running.trigger_mode = "OFF";
  running.step_mode = 0;
  running.sweep_index = 0;
  auto with = [&](auto change) {
    auto state = running;
    change(state);
    return state;
  };
  struct Case {
    const char* what;
    instrument::DeviceState state;
    bool armed_for_bus;
    bool triggered;
    bool waits;
  };
  // The first three rows share one identical read-back, so only the two flags can separate them.
  // For an external whole sweep the index decides instead: 0 still waits, 4 is under way. A
  // non-zero step_mode waits at every point, so index 3 still waits and an earlier trigger does
  // not end the waiting.
  const Case cases[] = {
      {"internal start", running, false, false, false},
      {"whole sweep on a bus trigger, none sent", running, true, false, true},
      {"whole sweep on a bus trigger, sent", running, true, true, false},
      {"external whole sweep before the pulse", with([](auto& s) { s.trigger_mode = "SWEEP"; }), false, false, true},
      {"external whole sweep under way",
       with([](auto& s) {
         s.trigger_mode = "SWEEP";
         s.sweep_index = 4;
       }),
       false, false, false},
      {"bus point by point", with([](auto& s) { s.step_mode = 1; }), false, true, true},
      {"external held points", with([](auto& s) {
         s.trigger_mode = "SWEEP";
         s.step_mode = 2;
         s.sweep_index = 3;
       }),
       false, false, true},
      {"configured, not armed", with([](auto& s) {
         // Step mode 1 and the bus flag would both mean waiting in a running sweep; the CONFIGURED
         // state overrides them.
         s.sweep_state = instrument::SweepState::CONFIGURED;
         s.step_mode = 1;
       }),
       true, false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(awaits_trigger(c.state, c.armed_for_bus, c.triggered), c.waits) << c.what;
}

TEST(StatusByte, IsBuiltFromItsSummaries) {
  StatusRegister operation_reg;
  StatusRegister questionable_reg;
  EXPECT_EQ(compose_status_byte(false, false, 0, 0, 0, operation_reg, questionable_reg), 0);
  EXPECT_EQ(compose_status_byte(true, false, 0, 0, 0, operation_reg, questionable_reg), status_byte::ERROR_QUEUE);
  // The event bits count only where the *ESE mask, the fourth argument, overlaps them: the same
  // EXECUTION_ERROR gives EVENT_STATUS under 0xFF and nothing under 0.
  EXPECT_EQ(compose_status_byte(false, false, event_status::EXECUTION_ERROR, 0xFF, 0, operation_reg, questionable_reg),
            status_byte::EVENT_STATUS);
  EXPECT_EQ(compose_status_byte(false, false, event_status::EXECUTION_ERROR, 0, 0, operation_reg, questionable_reg), 0)
      << "an event not enabled in *ESE does not reach the byte";
  operation_reg.set_condition(operation::SWEEPING);
  operation_reg.set_enable(operation::SWEEPING);
  questionable_reg.set_condition(questionable::TEMPERATURE);
  questionable_reg.set_enable(0xFFFF);
  EXPECT_EQ(compose_status_byte(false, false, 0, 0, 0, operation_reg, questionable_reg),
            status_byte::OPERATION | status_byte::QUESTIONABLE);
  // Both registers keep their summaries from the call above. Only QUESTIONABLE is enabled in *SRE,
  // so it alone raises the request, yet OPERATION still shows in the byte.
  EXPECT_EQ(compose_status_byte(false, false, 0, 0, status_byte::QUESTIONABLE, operation_reg, questionable_reg),
            status_byte::OPERATION | status_byte::QUESTIONABLE | status_byte::SERVICE_REQUEST)
      << "bit 6 summarises the bits enabled in *SRE";
  // Fresh registers leave MESSAGE_AVAILABLE as the only summary, and *SRE does not enable that
  // bit.
  EXPECT_EQ(compose_status_byte(false, true, 0, 0, status_byte::SERVICE_REQUEST, StatusRegister{}, StatusRegister{}),
            status_byte::MESSAGE_AVAILABLE)
      << "bit 6 of *SRE cannot make a request by itself";
}

TEST(RegisterMask, TakesDecimalNumericDataRounded) {
  struct Case {
    const char* text;
    int max;
    std::optional<int> mask;
  };
  // Rounding comes before the range check: 255.4 becomes 255 and passes, 255.5 becomes 256 and is
  // refused, and -0.4 becomes 0 and passes. Halves go up, so 35.5 gives 36.
  const Case cases[] = {
      {"35", 255, 35},     {"35.6", 255, 36},  {"35.5", 255, 36}, {"35.4", 255, 35}, {"3.56E1", 255, 36},
      {"255", 255, 255},   {"255.4", 255, 255}, {"255.5", 255, std::nullopt},        {"-0.4", 255, 0},
      {"-1", 255, std::nullopt}, {"256", 255, std::nullopt}, {"32767", 32767, 32767}, {"32768", 32767, std::nullopt},
      {"", 255, std::nullopt}, {"12abc", 255, std::nullopt}, {"INF", 255, std::nullopt}, {"NAN", 255, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = instrument::Decimal::parse(c.text);
    // Text that does not parse never reaches register_mask. Both kinds of refusal end as an empty
    // optional, so a row expecting one does not tell which step refused it.
    EXPECT_EQ(parsed ? register_mask(parsed.value, c.max) : std::nullopt, c.mask) << c.text;
  }
}

}  // namespace
}  // namespace zyl::server::scpi
