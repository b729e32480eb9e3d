// The protocol's words: each table round-trips, and what the tables say a
// request does to the unit is what the server's control lock does with it.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "link/protocol_words.hpp"
#include "link/usb_client.hpp"
#include "tests/support/loopback_peer.hpp"
#include "tests/support/server_fixture.hpp"

namespace zyl::link {
namespace {

// Each row's word names its member and no other, and the word reads back as
// the member.
template <class E>
void expect_round_trip(E last) {
  std::set<std::string_view> words;
  for (const auto& row : words_of(last)) {
    SCOPED_TRACE(std::string(row.word));
    EXPECT_TRUE(words.insert(row.word).second) << "a word used twice";
    EXPECT_EQ(from_text<E>(row.word), row.member);
    EXPECT_EQ(to_text(row.member), row.word);
  }
  // Every member has its row (the enumerations end with their last row).
  EXPECT_EQ(std::size(words_of(last)), static_cast<std::size_t>(last) + 1);
  EXPECT_EQ(from_text<E>("no_such_word"), std::nullopt);
  EXPECT_EQ(from_text<E>(""), std::nullopt);
}

TEST(ProtocolWords, EveryWordRoundTrips) {
  expect_round_trip(RequestType::get_connection_info);
  expect_round_trip(CommandName::reconnect_hardware);
  expect_round_trip(FirmwarePhase::failed);
  expect_round_trip(SoftwarePhase::canceled);
  // Words are case-sensitive on the wire.
  EXPECT_EQ(from_text<RequestType>("GET_STATE"), std::nullopt);
}

TEST(ProtocolWords, ACommandChangesTheUnitUnlessItOnlyReads) {
  EXPECT_FALSE(request_changes_unit("command", Json{{"name", "read_sweep_activity"}}));
  EXPECT_FALSE(request_changes_unit("command", Json{{"name", "get_device_info"}}));
  EXPECT_TRUE(request_changes_unit("command", Json{{"name", "set_rf_enabled"}}));
  // A name the table does not know, or none, is never let past the lock.
  EXPECT_TRUE(request_changes_unit("command", Json{{"name", "set_everything"}}));
  EXPECT_TRUE(request_changes_unit("command", Json::object()));
  EXPECT_TRUE(request_changes_unit("command", Json{{"name", 7}}));
  EXPECT_TRUE(command_changes_unit("set_everything"));
  // An unknown request type is refused by the server as unknown, not here.
  EXPECT_FALSE(request_changes_unit("no_such_request", Json::object()));
}

TEST(ProtocolWords, RetryOverUsbOnlyWhatIsSafeToSendTwice) {
  const std::set<std::string> safe = {"get_state",           "acquire_control",      "release_control",
                                      "get_connection_info", "get_shared_gui_state", "firmware_upload_chunk",
                                      "software_update_chunk"};
  for (const auto& row : REQUEST_WORDS) {
    if (row.member == RequestType::command) continue;
    EXPECT_EQ(usb_request_is_retry_safe(Json{{"type", row.word}}), safe.count(std::string(row.word)) == 1) << row.word;
  }
  for (const auto& row : COMMAND_WORDS) {
    EXPECT_EQ(usb_request_is_retry_safe(Json{{"type", "command"}, {"name", row.word}}),
              row.member == CommandName::get_device_info)
        << row.word;
  }
  EXPECT_FALSE(usb_request_is_retry_safe(Json{{"type", "command"}}));
  EXPECT_FALSE(usb_request_is_retry_safe(Json{{"type", 3}}));
  EXPECT_FALSE(usb_request_is_retry_safe(Json::array()));
}

TEST(ProtocolWords, UpdatePhaseGroups) {
  struct Case {
    const char* word;
    bool in_progress, blocking, active;
  };
  // The window's three groups of firmware phases, as the operator sees them.
  const Case firmware[] = {
      {"idle", false, false, false},      {"selecting", false, false, true}, {"uploading", true, false, true},
      {"queued", true, true, true},       {"preparing", true, true, true},   {"bootloader", true, true, true},
      {"flashing", true, true, true},     {"reconnecting", true, true, true}, {"complete", false, false, false},
      {"failed", false, true, false},
  };
  for (const auto& c : firmware) {
    const auto* row = row_of_word<FirmwarePhase>(c.word);
    ASSERT_NE(row, nullptr) << c.word;
    EXPECT_EQ(row->in(firmware_group::in_progress), c.in_progress) << c.word;
    EXPECT_EQ(row->in(firmware_group::blocking), c.blocking) << c.word;
    EXPECT_EQ(row->in(firmware_group::active), c.active) << c.word;
  }
  EXPECT_EQ(row_of_word<FirmwarePhase>("rebooting"), nullptr);
  EXPECT_EQ(software_phase_group_of("scheduled"), SoftwarePhaseGroup::active);
  EXPECT_EQ(software_phase_group_of("canceled"), SoftwarePhaseGroup::finished);
  EXPECT_EQ(software_phase_group_of("cancelled"), SoftwarePhaseGroup::other);
  EXPECT_EQ(update_section("idle", 0, ""), (Json{{"phase", "idle"}, {"progress", 0}, {"message", ""}}));
}

TEST(ReferenceStatusWords, LockedIsALockTheUnitCanRunFrom) {
  for (const auto status : instrument::members<ReferenceStatus>()) {
    const auto text = instrument::to_text(status);
    EXPECT_EQ(instrument::from_text<ReferenceStatus>(text), status);
    const bool locked = text == "EXTLOCK" || text == "INTLOCK" || text == "DIRECT100";
    EXPECT_EQ(reference_locked(status), locked) << text;
    EXPECT_EQ(reference_locked(text), locked) << text;
  }
  EXPECT_FALSE(reference_locked(std::string_view("extlock"))) << "compared as the instrument writes it";
  EXPECT_FALSE(reference_locked(std::string_view("")));
}

// The server decides by its own rules; the tables must say the same for
// every command and request type. A peer that is neither in control nor the
// unit's own screen sends each one: the control lock refuses exactly those
// the tables mark as changing the unit.
class ProtocolWordsAgainstTheServer : public testing::ServerFixture {};

TEST_F(ProtocolWordsAgainstTheServer, TheControlLockRefusesExactlyWhatChangesTheUnit) {
  auto& laptop = connect_adapter();
  laptop.acquire_control("bench laptop");
  zyl::testing::LoopbackPeer other("127.0.0.2", server->port());
  ASSERT_TRUE(other.open() && other.hello());
  const std::string refused = "Unit is controlled by bench laptop";
  const std::string own_id = random_uuid_hex();

  for (const auto& row : COMMAND_WORDS) {
    const auto error = zyl::testing::error_of(
        other.request("command", Json{{"name", row.word}, {"params", Json::object()}}));
    EXPECT_EQ(error == refused, row.changes_unit) << row.word << ": " << error;
    EXPECT_EQ(request_changes_unit("command", Json{{"name", row.word}}), row.changes_unit) << row.word;
  }
  for (const auto& row : REQUEST_WORDS) {
    if (row.member == RequestType::command) continue;
    // Its own fresh id, multi-session asked off: nothing here may open the lock.
    Json payload{{"client_id", own_id}, {"client_label", "other laptop"}, {"enabled", false}};
    const auto error = zyl::testing::error_of(other.request(std::string(row.word), payload));
    EXPECT_EQ(error == refused, row.changes_unit) << row.word << ": " << error;
  }
  // And the laptop in control still is.
  EXPECT_EQ(laptop.control_status()["owner_label"], "bench laptop");
}

}  // namespace
}  // namespace zyl::link
