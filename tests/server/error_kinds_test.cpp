// Error kinds: each failure of the server maps to one kind by its type, the
// kind travels beside the text in a failed reply, a client's rejection
// carries it, and zylctl exits with its status when asked to.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

#include "instrument/errors.hpp"
#include "instrument/serial_port.hpp"
#include "link/error_kind.hpp"
#include "link/errors.hpp"
#include "server/error_kinds.hpp"
#include "tests/support/server_fixture.hpp"
#include "tools/zylctl/exit_status.hpp"

namespace zyl::link {
namespace {

TEST(ErrorKindWords, EachKindHasOneWordAndTheWordGivesItBack) {
  std::set<std::string_view> words;
  for (std::size_t i = 0; i < std::size(ERROR_KIND_WORDS); ++i) {
    const auto& entry = ERROR_KIND_WORDS[i];
    EXPECT_EQ(static_cast<std::size_t>(entry.kind), i) << "in the enum's order, none left out: " << entry.word;
    EXPECT_EQ(wire_word(entry.kind), entry.word);
    EXPECT_EQ(error_kind_from_word(entry.word), entry.kind) << entry.word;
    EXPECT_TRUE(words.insert(entry.word).second) << entry.word;
  }
  EXPECT_EQ(std::size(ERROR_KIND_WORDS), static_cast<std::size_t>(ErrorKind::internal) + 1);
  for (const char* unknown : {"", "Conflict", "conflict ", "no_such_kind"}) {
    EXPECT_EQ(error_kind_from_word(unknown), std::nullopt) << unknown;
  }
  // A reply from an older server names none; a newer one may name a kind
  // this build does not know.
  EXPECT_EQ(reply_error_kind(Json{{"ok", false}, {"error", "x"}}), std::nullopt);
  EXPECT_EQ(reply_error_kind(Json{{"ok", false}, {"error_kind", 3}}), std::nullopt);
  EXPECT_EQ(reply_error_kind(Json{{"ok", false}, {"error_kind", "overheated"}}), std::nullopt);
  EXPECT_EQ(reply_error_kind(Json{{"ok", false}, {"error_kind", "busy"}}), ErrorKind::busy);
  EXPECT_EQ(reply_error_kind(Json("busy")), std::nullopt);
}

TEST(ErrorKindOf, EachFailureMapsToOneKindByItsType) {
  using namespace zyl::instrument;
  struct Case {
    std::exception_ptr error;
    ErrorKind kind;
  };
  const auto raised = [](auto error) { return std::make_exception_ptr(error); };
  const Case cases[] = {
      {raised(BadCommandError("Device rejected command: SPUR:MODE 2")), ErrorKind::rejected},
      {raised(ZYLError("Device mode is not supported by this firmware")), ErrorKind::rejected},
      {raised(CommandVerificationError("Power readback -10 dBm does not match requested value -5 dBm")),
       ErrorKind::not_confirmed},
      {raised(InvalidFrequencyError("Frequency 5e+10 Hz is outside the verified range")), ErrorKind::out_of_range},
      {raised(InvalidPowerError("Power 20 dBm is outside the verified limits")), ErrorKind::out_of_range},
      {raised(InvalidPhaseError("Phase must be between 0 and 359 degrees")), ErrorKind::out_of_range},
      {raised(InvalidSweepError("List sweep requires at least 2 frequencies")), ErrorKind::out_of_range},
      {raised(UnsafeStateError("RF cannot be enabled: internal temperature is 75 C")), ErrorKind::conflict},
      {raised(CommandTimeoutError("Timed out waiting for response to FREQ:CW?")), ErrorKind::lost_link},
      {raised(CommunicationError("Serial communication is unavailable")), ErrorKind::lost_link},
      {raised(SerialPortError("read failed: port closed")), ErrorKind::lost_link},
      {raised(DeviceNotFoundError("No verified supported ZYL-7000 device found")), ErrorKind::lost_link},
      {raised(NotVerifiedError("A verified device connection is required")), ErrorKind::not_verified},
      {raised(UnsupportedDeviceError("Unsupported model: 'X'")), ErrorKind::not_verified},
      {raised(BusyError("Firmware update in progress")), ErrorKind::busy},
      {raised(ControlledError("Unit is controlled by Lab PC")), ErrorKind::controlled},
      {raised(BadRequestError("Unknown request type: frobnicate")), ErrorKind::bad_request},
      {raised(std::invalid_argument("A command may not contain line terminators")), ErrorKind::bad_request},
      {raised(LinkProtocolError("Malformed JSON line: syntax error")), ErrorKind::bad_request},
      {raised(std::runtime_error("pipe: Too many open files")), ErrorKind::internal},
      {raised(42), ErrorKind::internal},
      {nullptr, ErrorKind::internal},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(server::error_kind_of(cases[i].error), cases[i].kind) << "case " << i;
  }
}

// The real server over the simulated unit: its failed replies name their
// kind beside the text, and a client's rejection carries it.
class ErrorKindsOnTheWire : public testing::ServerFixture {
 protected:
  Json ask(int session, Json request) {
    request["id"] = 1;
    return server->handle_local_request(session, request);
  }
  static Json command(const std::string& name, Json params = Json::object()) {
    return Json{{"type", "command"}, {"name", name}, {"params", std::move(params)}};
  }
};

TEST_F(ErrorKindsOnTheWire, AFailedReplyNamesItsKindBesideItsText) {
  const int window = server->open_local_session("window", testing::ipv4("127.0.0.1"));
  struct Case {
    Json request;
    const char* kind;
    const char* text_start;
  };
  const Case cases[] = {
      {Json{{"type", "frobnicate"}}, "bad_request", "Unknown request type: frobnicate"},
      {Json{{"no_type", 1}}, "bad_request", "Request has no type"},
      {command("set_frequency_hz", Json{{"frequency_hz", "fast"}}), "out_of_range", ""},
      {command("set_phase_degrees", Json{{"degrees", 45}}), "conflict",
       "Phase angle cannot be changed unless phase mode is confirmed ON"},
      {command("configure_list_sweep", Json{{"frequencies_hz", Json::array({1e9})}, {"dwell_ms", 10}}), "out_of_range",
       "List sweep requires at least 2 frequencies"},
      {command("no_such_command"), "bad_request", "Unknown command: no_such_command"},
  };
  for (const auto& c : cases) {
    const Json reply = ask(window, c.request);
    EXPECT_EQ(reply.value("ok", true), false) << c.request;
    EXPECT_EQ(reply.value("error_kind", ""), c.kind) << c.request << " -> " << reply;
    EXPECT_EQ(reply.value("error", "").rfind(c.text_start, 0), 0u) << reply;
  }
  // A write the unit does not confirm.
  unit.instrument->ignore_write("FREQ:CW");
  EXPECT_EQ(ask(window, command("set_frequency_hz", Json{{"frequency_hz", 3e9}})).value("error_kind", ""),
            "not_confirmed");
  // Another computer holds control (the unit's own 127.0.0.1 works beside it).
  const int holder = server->open_local_session("bench-a", testing::ipv4("127.0.0.2"));
  const int other = server->open_local_session("bench-b", testing::ipv4("127.0.0.3"));
  ASSERT_TRUE(ask(holder, Json{{"type", "acquire_control"}, {"client_id", "a"}, {"client_label", "bench-a"}})
                  .value("ok", false));
  for (const Json& request : {command("set_rf_enabled", Json{{"enabled", true}}),
                              Json{{"type", "acquire_control"}, {"client_id", "b"}, {"client_label", "bench-b"}}}) {
    const Json reply = ask(other, request);
    EXPECT_EQ(reply.value("error_kind", ""), "controlled") << reply;
  }
  // A success carries no kind.
  EXPECT_FALSE(ask(window, Json{{"type", "get_state"}}).contains("error_kind"));
}

TEST_F(ErrorKindsOnTheWire, AClientsRejectionCarriesTheKind) {
  auto& holder = connect_adapter();
  auto& other = connect_adapter();
  holder.acquire_control("bench-a laptop");
  ASSERT_TRUE(testing::eventually([&] { return other.control_status()["available"] == false; }));
  // (Both connect from 127.0.0.1, the unit's own address, whose commands
  // the lock lets through; taking control is still refused.)
  const auto kind_of = [](const std::function<void()>& attempt) -> std::optional<ErrorKind> {
    try {
      attempt();
    } catch (const LinkRejectionError& error) {
      return error.kind();
    }
    ADD_FAILURE() << "not refused";
    return std::nullopt;
  };
  EXPECT_EQ(kind_of([&] { other.acquire_control("bench-b laptop"); }), ErrorKind::controlled);
  EXPECT_EQ(kind_of([&] { holder.client()->command("configure_list_sweep", Json{{"frequencies_hz", Json::array({1e9})},
                                                                               {"dwell_ms", 10}}); }),
            ErrorKind::out_of_range);
  EXPECT_EQ(kind_of([&] { holder.set_phase_degrees(45); }), ErrorKind::conflict);
  EXPECT_EQ(kind_of([&] { holder.client()->request("frobnicate", Json::object()); }), ErrorKind::bad_request);
  // The text is what it was.
  try {
    other.acquire_control("bench-b laptop");
  } catch (const LinkRejectionError& error) {
    EXPECT_STREQ(error.what(), "Unit is already controlled by bench-a laptop");
  }
}

// zylctl asked to tell the kinds apart by its exit status.
TEST_F(ErrorKindsOnTheWire, ZylctlExitsWithTheStatusOfTheKind) {
  const auto run = [&](const std::string& arguments) { return testing::run_zylctl(server->port(), arguments); };
  const auto status_of = [](ErrorKind kind) {
    for (const auto& entry : tools::KIND_STATUSES) {
      if (entry.kind == kind) return entry.status;
    }
    return -1;
  };
  const auto conflict = run("--status-by-kind set-phase 45");
  EXPECT_EQ(conflict.status, status_of(ErrorKind::conflict)) << conflict.out;
  EXPECT_EQ(conflict.out, "Phase angle cannot be changed unless phase mode is confirmed ON\n");
  EXPECT_EQ(run("set-phase 45").status, 1) << "without the flag every failure is 1";

  const auto unknown = run("--status-by-kind sim status");  // a server over real hardware does not simulate
  EXPECT_EQ(unknown.status, status_of(ErrorKind::bad_request)) << unknown.out;

  const auto unconfirmed = run("--status-by-kind set-frequency 4995313162.036201");  // a fraction of a hertz
  EXPECT_EQ(unconfirmed.status, status_of(ErrorKind::not_confirmed)) << unconfirmed.out;

  // A failure that is no refusal of the server stays 1.
  const auto unreachable = run("--status-by-kind --host 192.0.2.1 state");
  EXPECT_EQ(unreachable.status, 1) << unreachable.out;

  const auto help = run("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("13 conflict"), std::string::npos) << help.out;

  std::set<int> statuses;
  for (const auto& entry : tools::KIND_STATUSES) {
    EXPECT_TRUE(statuses.insert(entry.status).second) << entry.status;
    EXPECT_GT(entry.status, 1);
    EXPECT_LT(entry.status, 100) << "CLI11 keeps 100 and above for the command line";
  }
  EXPECT_EQ(statuses.size(), std::size(ERROR_KIND_WORDS)) << "one status per kind";
}

}  // namespace
}  // namespace zyl::link
