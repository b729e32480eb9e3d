// The chassis server's rules for peers and for the shared GUI state, without
// sockets: which addresses may connect and how many, and what a client may
// store in the shared state.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "link/json_line.hpp"
#include "link/link_test_support.hpp"
#include "server/peer_policy.hpp"
#include "server/shared_state_rules.hpp"

using namespace zyl::server;

namespace zyl::sim {
namespace {

using link::Json;

using link::testing::ipv4;

TEST(Ipv4NetworkTest, ParsesNetworksAndSingleAddresses) {
  struct Case {
    const char* network;
    const char* inside;
    const char* outside;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{{"192.168.7.0/24", "192.168.7.200", "192.168.8.1", "192.168.7.0/24"},
                                         {"192.168.7.99/24", "192.168.7.1", "192.168.6.255", "192.168.7.0/24"},
                                         {"10.1.2.3", "10.1.2.3", "10.1.2.4", "10.1.2.3/32"},
                                         {"172.16.0.0/12", "172.31.255.1", "172.32.0.1", "172.16.0.0/12"},
                                         {"0.0.0.0/0", "8.8.8.8", nullptr, "0.0.0.0/0"}}) {
    const auto network = Ipv4Network::parse(c.network);
    EXPECT_TRUE(network.contains(ipv4(c.inside))) << c.network;
    if (c.outside) EXPECT_FALSE(network.contains(ipv4(c.outside))) << c.network;
    EXPECT_EQ(network.text(), c.text);
  }
  // Missing halves, a prefix above 32 bits, a sign, trailing letters, a host name, an octet above
  // 255 and IPv6 must each end in invalid_argument. Any other exception type fails the test.
  for (const char* bad : {"", "/24", "192.168.7.0/", "192.168.7.0/33", "192.168.7.0/-1", "192.168.7.0/2x", "host.lan",
                          "300.1.1.1", "fe80::1/64"}) {
    EXPECT_THROW(Ipv4Network::parse(bad), std::invalid_argument) << bad;
  }
}

TEST(PeerAdmissionTest, OnlyAllowedNetworksAndLoopbackGetIn) {
  PeerAdmission admission({Ipv4Network::parse("192.168.7.0/24")}, {});
  EXPECT_TRUE(admission.allowed(ipv4("192.168.7.40")));
  EXPECT_TRUE(admission.allowed(ipv4("127.0.0.1")));
  EXPECT_TRUE(admission.allowed(ipv4("127.3.4.5")));
  // The text starts with "192.168.7" like the allowed network, so comparing addresses as strings
  // would let this one in by mistake.
  EXPECT_FALSE(admission.allowed(ipv4("192.168.70.40")));
  EXPECT_EQ(admission.admit(ipv4("10.0.0.9")), PeerAdmission::Verdict::not_allowed);
  // A refused peer takes no place, so the caller has nothing to release for it.
  EXPECT_EQ(admission.count(), 0u);
  // No list: every address.
  EXPECT_TRUE(PeerAdmission({}, {}).allowed(ipv4("203.0.113.9")));
}

TEST(PeerAdmissionTest, CapsPerAddressAndInTotalWithRoomKeptForTheUnitsOwnScreen) {
  PeerAdmission admission({}, ConnectionLimits{.max_connections = 6, .max_per_peer = 2, .reserved_for_unit = 2});
  using V = PeerAdmission::Verdict;
  EXPECT_EQ(admission.admit(ipv4("127.0.0.2")), V::admitted);
  EXPECT_EQ(admission.admit(ipv4("127.0.0.2")), V::admitted);
  // Only two of the four open places are taken, so the limit per address is what refuses here, and
  // the verdict says so.
  EXPECT_EQ(admission.admit(ipv4("127.0.0.2")), V::too_many_from_peer);
  EXPECT_EQ(admission.admit(ipv4("127.0.0.3")), V::admitted);
  EXPECT_EQ(admission.admit(ipv4("127.0.0.3")), V::admitted);
  // Four of six taken by other peers: the last two are the unit's own.
  EXPECT_EQ(admission.admit(ipv4("127.0.0.4")), V::too_many);
  EXPECT_EQ(admission.admit(ipv4("127.0.0.1")), V::admitted);
  EXPECT_EQ(admission.admit(ipv4("127.0.0.1")), V::admitted);
  // The unit's address now holds two places and the total stands at six. The verdict expected is
  // the one for the total, not too_many_from_peer.
  EXPECT_EQ(admission.admit(ipv4("127.0.0.1")), V::too_many);
  EXPECT_EQ(admission.count(), 6u);
  // A closed connection makes room again for its own kind of peer.
  admission.release(ipv4("127.0.0.2"));
  // The release left the others with three of their four places and five of six in all, so one
  // more fits both limits.
  EXPECT_EQ(admission.admit(ipv4("127.0.0.4")), V::admitted);
  EXPECT_EQ(admission.admit(ipv4("127.0.0.1")), V::too_many) << "six in all";
  admission.release(ipv4("127.0.0.1"));
  EXPECT_EQ(admission.admit(ipv4("127.0.0.2")), V::too_many) << "the freed place is the unit's";
  EXPECT_EQ(admission.admit(ipv4("127.0.0.1")), V::admitted);
  // Releasing what was never admitted changes nothing.
  admission.release(ipv4("127.0.0.9"));
  // A release that lowered the total without looking up the address would give five here, and one
  // peer too many could then get in.
  EXPECT_EQ(admission.count(), 6u);
}

TEST(PeerAdmissionTest, TheUnitsOwnProgramsDoNotShrinkTheOthersShare) {
  // A limit of eight per address is above the total of six, so it cannot be what refuses anyone in
  // this test.
  PeerAdmission admission({}, ConnectionLimits{.max_connections = 6, .max_per_peer = 8, .reserved_for_unit = 2});
  // The unit connects first on purpose. If its two connections counted against the others' four
  // places, the loop below would fail at i = 2.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(admission.admit(ipv4("127.0.0.1")), PeerAdmission::Verdict::admitted);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(admission.admit(ipv4("127.0.0.2")), PeerAdmission::Verdict::admitted) << i;
  EXPECT_EQ(admission.admit(ipv4("127.0.0.2")), PeerAdmission::Verdict::too_many);
}

TEST(SharedStateRulesTest, KeepsOnlyTheSectionsAndTypesTheWindowsUse) {
  // One hundred points is the longest list accepted; the list of 101 further down is the first one
  // refused.
  const Json list(std::vector<double>(100, 2400.0));
  // An empty map is a valid update. Whole numbers such as 200 and 90 pass where fractions do, and
  // the last current_page sits exactly on the limit of 64 characters.
  for (const Json& good :
       {Json::object(), Json{{"sweep", Json::object()}},
        Json{{"sweep", Json{{"mode", "List"}, {"start_mhz", 100.0}, {"stop_mhz", 200}, {"step_mhz", 0.5},
                            {"list_mhz", list}, {"trigger", "Bus (Manual) Trigger"}, {"dwell_ms", 20},
                            {"repetitions", "Single"}, {"rf_off_at_end", true}, {"set_cw_to_last", false}}}},
        Json{{"cw", Json{{"frequency_step_mhz", 1.0}, {"power_step_db", 0.25}, {"phase_step_deg", 90}}}},
        Json{{"ui", Json{{"current_page", "SWEEP"}, {"buzzer_enabled", false}}}},
        Json{{"ui", Json{{"current_page", std::string(64, 'x')}}}},
        // The server's own sections pass here and are ignored when stored.
        Json{{"device", Json{{"unit_name", "x"}}}}}) {
    EXPECT_NO_THROW(check_shared_updates(good)) << good.dump();
  }
  std::string long_text;
  for (int i = 0; i < 65; ++i) long_text += "\xC3\xA9";  // 65 characters, 130 bytes
  const Json too_long_list(std::vector<double>(101, 2400.0));
  struct Bad {
    Json updates;
    const char* error;
  };
  // Types are checked strictly: null is not a number, 1 is not a boolean, and a single string
  // among the points spoils the whole list. Each message names the section and member at fault.
  for (const Bad& bad : std::vector<Bad>{
           {Json("sweep"), "'updates' must be a map of sections"},
           {Json{{"sweep", 3}}, "Shared state section 'sweep' must be a map"},
           {Json{{"notes", Json::object()}}, "Unknown shared state section 'notes'"},
           {Json{{"ui", Json{{"theme", "dark"}}}}, "Unknown shared state member 'ui.theme'"},
           {Json{{"sweep", Json{{"start_mhz", "100"}}}}, "Shared state member 'sweep.start_mhz' must be a number"},
           {Json{{"cw", Json{{"power_step_db", nullptr}}}}, "Shared state member 'cw.power_step_db' must be a number"},
           {Json{{"ui", Json{{"buzzer_enabled", 1}}}}, "Shared state member 'ui.buzzer_enabled' must be true or false"},
           {Json{{"ui", Json{{"current_page", long_text}}}},
            "Shared state member 'ui.current_page' is longer than 64 characters"},
           {Json{{"sweep", Json{{"list_mhz", too_long_list}}}},
            "Shared state member 'sweep.list_mhz' has more than 100 points"},
           {Json{{"sweep", Json{{"list_mhz", Json::array({1.0, "2"})}}}},
            "Shared state member 'sweep.list_mhz' must be a list of numbers"},
           {Json{{"sweep", Json{{"list_mhz", 5}}}}, "Shared state member 'sweep.list_mhz' must be a list of numbers"},
           // A valid section does not let an invalid one after it through.
           {Json{{"cw", Json{{"power_step_db", 0.5}}}, {"ui", Json{{"x", 1}}}}, "Unknown shared state member 'ui.x'"},
       }) {
    try {
      check_shared_updates(bad.updates);
      // This records the failure without leaving the loop, so the remaining rows are still
      // checked.
      ADD_FAILURE() << "accepted " << bad.updates.dump();
    } catch (const std::runtime_error& error) {
      // Only runtime_error is caught, so a rule that threw a logic_error such as invalid_argument
      // would fail the test before its text was compared.
      EXPECT_STREQ(error.what(), bad.error);
    }
  }
}

TEST(SharedStateRulesTest, LabelsAreCutAtCharacterBoundaries) {
  EXPECT_EQ(truncate_utf8("short", 64), "short");
  // The limit counts bytes, and a text within it comes back unchanged.
  EXPECT_EQ(truncate_utf8(std::string(100, 'a'), 64), std::string(64, 'a'));
  // "é" is two bytes: a cut never splits one.
  std::string accents;
  for (int i = 0; i < 40; ++i) accents += "\xC3\xA9";
  // One byte plus 31 accents makes 63 bytes. The next accent would end at 65, so the cut falls
  // back to 63.
  EXPECT_EQ(truncate_utf8("a" + accents, 64).size(), 63u);
  // Here 32 accents fill the 64 bytes exactly, so nothing more is given up.
  EXPECT_EQ(truncate_utf8(accents, 64).size(), 64u);
  // The text is seven bytes long, in characters of one, two and four bytes, and counts as three.
  EXPECT_EQ(character_count("a\xC3\xA9\xF0\x9F\x98\x80"), 3u);
}

}  // namespace
}  // namespace zyl::sim
