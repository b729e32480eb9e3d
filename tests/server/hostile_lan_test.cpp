// The chassis server on a LAN shared with other people's machines. A real
// zyl-sim-server process serves on 127.0.0.1; the operator connects from
// 127.0.0.1 as the unit's own screen and laptops do in these tests, and the
// attacker from other loopback addresses, as any host of the LAN could.
// Throughout every case the operator's get_state must answer within a second
// and nothing stored may be lost.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link/errors.hpp"
#include "link/json_line.hpp"
#include "link/socket.hpp"
#include "link/link_test_support.hpp"
#include "server/hardware_server.hpp"
#include "server/shared_state_rules.hpp"
#include "tests/support/loopback_peer.hpp"
#include "tests/support/server_process.hpp"

namespace zyl::link {
namespace {

using Clock = std::chrono::steady_clock;

using Peer = zyl::testing::LoopbackPeer;
using zyl::testing::error_of;

// How many entries a folder of /proc has (threads, descriptors).
std::size_t entries_of(const std::string& folder) {
  std::size_t count = 0;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return count;
}

class HostileLan : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::require_loopback_only();
    server = std::make_unique<zyl::testing::ServerProcess>(std::vector<std::string>{}, true);
    ASSERT_GT(server->port(), 0) << "zyl-sim-server did not start";
    operator_ = std::make_unique<Peer>("127.0.0.1", server->port());
    ASSERT_TRUE(operator_->open() && operator_->hello());
    ASSERT_EQ(error_of(operator_->request("acquire_control",
                                          Json{{"client_id", operator_id}, {"client_label", "bench laptop"}})),
              "");
    watcher = std::thread([this] { watch_operator(); });
  }

  void TearDown() override {
    // One more answer after the attack, whatever it left behind.
    const int seen = operator_replies;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (operator_replies == seen && slowest_operator_reply < 99.0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop_watch = true;
    if (watcher.joinable()) watcher.join();
    EXPECT_LT(slowest_operator_reply.load(), 1.0) << "the operator's get_state was slow under attack";
    EXPECT_GT(operator_replies.load(), seen) << "the operator was not answered after the attack";
  }

  // The operator's own view, on a second connection of its own, polled all
  // the time: this is what must keep working.
  void watch_operator() {
    Peer watch("127.0.0.1", server->port());
    if (!watch.open() || !watch.hello()) {
      slowest_operator_reply = 99.0;
      return;
    }
    while (!stop_watch) {
      const auto start = Clock::now();
      const auto reply = watch.request("get_state");
      const double took = std::chrono::duration<double>(Clock::now() - start).count();
      if (!reply || !reply->value("ok", false)) {
        slowest_operator_reply = 99.0;
        return;
      }
      ++operator_replies;
      slowest_operator_reply = std::max(slowest_operator_reply.load(), took);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  Json operator_state() {
    auto reply = operator_->request("get_state");
    EXPECT_TRUE(reply && reply->value("ok", false)) << error_of(reply);
    return reply ? *reply : Json::object();
  }

  std::string operator_id = random_uuid_hex();
  std::unique_ptr<zyl::testing::ServerProcess> server;
  std::unique_ptr<Peer> operator_;
  std::thread watcher;
  std::atomic<bool> stop_watch{false};
  std::atomic<double> slowest_operator_reply{0.0};
  std::atomic<int> operator_replies{0};
};

TEST_F(HostileLan, TheOwnersIdIsNoCredentialOnAnotherConnection) {
  Peer attacker("127.0.0.2", server->port());
  const auto hello = attacker.hello();
  ASSERT_TRUE(hello);
  // Published in every hello, so anyone can read it.
  ASSERT_EQ((*hello)["control"]["owner_id"], operator_id);
  for (const auto& [type, payload] : std::vector<std::pair<std::string, Json>>{
           {"set_multi_session", Json{{"enabled", true}, {"client_id", operator_id}, {"client_label", "x"}}},
           {"release_control", Json{{"client_id", operator_id}}},
           {"acquire_control", Json{{"client_id", operator_id}, {"client_label", "x"}}},
           {"firmware_request_picker", Json{{"client_id", operator_id}}},
           {"software_update_prepare", Json{{"client_id", operator_id}}}}) {
    EXPECT_EQ(error_of(attacker.request(type, payload)), "Client id is in use by another connection") << type;
  }
  const Json control = operator_state()["shared_gui_state"]["device"];
  EXPECT_EQ(control["multi_session_enabled"], false);
  EXPECT_EQ(control["controller_count"], 1);
  auto status = operator_->request("get_connection_info");
  EXPECT_EQ((*status)["control"]["owner_id"], operator_id);
  EXPECT_EQ((*status)["control"]["owner_label"], "bench laptop");
}

TEST_F(HostileLan, OnlyTheComputerInControlAndTheUnitsOwnScreenChangeTheUnit) {
  Peer attacker("127.0.0.2", server->port());
  ASSERT_TRUE(attacker.hello());
  const std::string refused = "Unit is controlled by bench laptop";
  for (const auto& [name, params] : std::vector<std::pair<std::string, Json>>{
           {"set_rf_enabled", Json{{"enabled", true}}},
           {"set_frequency_hz", Json{{"frequency_hz", 1.5e9}}},
           {"save_state", Json::object()},
           {"set_unit_name", Json{{"unit_name", "pwned"}}},
           {"reconnect_hardware", Json::object()}}) {
    EXPECT_EQ(error_of(attacker.request("command", Json{{"name", name}, {"params", params}})), refused) << name;
  }
  EXPECT_EQ(error_of(attacker.request("update_shared_gui_state", Json{{"updates", Json{{"ui", Json{{"current_page", "SWEEP"}}}}}})),
            refused);
  EXPECT_EQ(error_of(attacker.request("software_update_prepare", Json{{"client_id", random_uuid_hex()}})), refused);
  // Reads stay open to all.
  EXPECT_EQ(error_of(attacker.request("get_state")), "");
  EXPECT_EQ(error_of(attacker.request("command", Json{{"name", "read_sweep_activity"}, {"params", Json::object()}})), "");

  const Json state = operator_state();
  EXPECT_EQ(state["state"]["rf_state"], "off");
  EXPECT_NE(state["shared_gui_state"]["device"]["unit_name"], "pwned");

  // The unit's own screen works beside the laptop without control.
  Peer screen("127.0.0.1", server->port());
  ASSERT_TRUE(screen.hello());
  EXPECT_EQ(error_of(screen.request("command", Json{{"name", "set_frequency_hz"}, {"params", Json{{"frequency_hz", 1.5e9}}}})),
            "");
  // Once the laptop lets go, anyone may.
  ASSERT_EQ(error_of(operator_->request("release_control", Json{{"client_id", operator_id}})), "");
  EXPECT_EQ(error_of(attacker.request("command", Json{{"name", "set_frequency_hz"}, {"params", Json{{"frequency_hz", 2e9}}}})),
            "");
}

TEST_F(HostileLan, AConnectionFloodIsCappedAndTheOperatorStillGetsIn) {
  while (operator_replies == 0 && slowest_operator_reply < 99.0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string proc = "/proc/" + std::to_string(server->pid());
  const std::size_t threads_before = entries_of(proc + "/task");
  const std::size_t descriptors_before = entries_of(proc + "/fd");
  std::vector<std::unique_ptr<Peer>> flood;
  int greeted = 0;
  int turned_away = 0;
  for (int source = 2; source <= 21; ++source) {
    for (int i = 0; i < 30; ++i) {
      auto client = std::make_unique<Peer>("127.0.0." + std::to_string(source), server->port());
      if (!client->open()) continue;
      // A refused connection is closed at once, without a hello.
      if (client->hello()) {
        ++greeted;
        flood.push_back(std::move(client));
      } else {
        ++turned_away;
      }
    }
  }
  const server::ConnectionLimits limits;
  EXPECT_LE(greeted, static_cast<int>(limits.max_connections - limits.reserved_for_unit));
  EXPECT_GT(turned_away, 400);
  {
    // The unit's own screen still gets in, and is served.
    Peer screen("127.0.0.1", server->port());
    ASSERT_TRUE(screen.hello());
    EXPECT_EQ(error_of(screen.request("get_state")), "");
  }
  // Threads and descriptors are bounded by the cap, and come back down.
  EXPECT_LT(entries_of(proc + "/task"), threads_before + 2 * limits.max_connections + 8);
  flood.clear();
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline &&
         (entries_of(proc + "/task") > threads_before || entries_of(proc + "/fd") > descriptors_before)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(entries_of(proc + "/task"), threads_before);
  EXPECT_EQ(entries_of(proc + "/fd"), descriptors_before);
  Peer later("127.0.0.2", server->port());
  EXPECT_TRUE(later.hello()) << "room again once the flood has gone";
}

TEST_F(HostileLan, SharedStateBombsAreRefusedAndTheStoredStateStays) {
  ASSERT_EQ(error_of(operator_->request("update_shared_gui_state",
                                        Json{{"updates", Json{{"cw", Json{{"power_step_db", 0.5}}}}}})),
            "");
  // Multi-session on, so the attacker may take part and publish at all.
  ASSERT_EQ(error_of(operator_->request("set_multi_session", Json{{"enabled", true}, {"client_id", operator_id},
                                                                  {"client_label", "bench laptop"}})),
            "");
  Peer attacker("127.0.0.2", server->port());
  ASSERT_TRUE(attacker.hello());
  std::string wide;
  for (int i = 0; i < 60; ++i) wide += "\xE2\x82\xAC";  // 60 characters, 360 bytes escaped
  const Json too_many(std::vector<double>(101, 2000.0));
  for (const Json& updates : {Json{{"ui", Json{{"current_page", wide + "12345"}}}},
                              Json{{"sweep", Json{{"list_mhz", too_many}}}},
                              Json{{"notes", Json{{"a", std::string(30000, 'n')}}}},
                              Json{{"cw", Json{{"power_step_db", 0.75}}}, {"ui", Json{{"junk", true}}}}}) {
    const auto reply = attacker.request("update_shared_gui_state", Json{{"updates", updates}});
    ASSERT_TRUE(reply) << "the server dropped the attacker instead of answering";
    EXPECT_FALSE(reply->value("ok", true)) << updates.dump().substr(0, 200);
  }
  // 1.4 million non-ASCII characters: far past the line limit, so the
  // connection ends; nobody else is touched.
  std::string bomb = R"({"type": "update_shared_gui_state", "id": "x", "updates": {"ui": {"current_page": ")";
  for (int i = 0; i < 1400000; ++i) bomb += "\\u00e9";
  EXPECT_TRUE(!attacker.send_all(bomb + "\"}}}" + "\n") || attacker.closed_by_server(5.0));

  const Json state = operator_state();
  EXPECT_EQ(state["shared_gui_state"]["cw"]["power_step_db"], 0.5);
  EXPECT_FALSE(state["shared_gui_state"]["ui"].contains("junk"));
  EXPECT_FALSE(state["shared_gui_state"].contains("notes"));
  EXPECT_LT(encode_json(state).size(), 8192u);
}

TEST_F(HostileLan, LinesOfManyMembersOrArraysCostLittleAndChangeNothing) {
  Peer attacker("127.0.0.2", server->port());
  ASSERT_TRUE(attacker.hello());
  // Just under the line limit: thousands of members in one object, and
  // thousands of small arrays nested as deep as a line may be.
  std::string members = R"({"type": "get_state", "id": "m")";
  for (int i = 0; members.size() < MAX_LINE_BYTES - 32; ++i) members += ", \"m" + std::to_string(i) + "\": 1";
  members += "}";
  const std::string tree = std::string(MAX_JSON_DEPTH - 3, '[') + "1" + std::string(MAX_JSON_DEPTH - 3, ']');
  std::string arrays = R"({"type": "get_state", "id": "a", "pad": [)" + tree;
  while (arrays.size() + tree.size() + 4 < MAX_LINE_BYTES) arrays += ", " + tree;
  arrays += "]}";
  const struct {
    std::string line;
    std::string refusal;
  } shapes[] = {{members, "more than 64 members"}, {arrays, "more than 1024 arrays and objects"}};
  for (const auto& shape : shapes) {
    const auto start = Clock::now();
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(attacker.send_all(shape.line + "\n"));
    for (int i = 0; i < 50; ++i) {
      auto reply = attacker.read();
      while (reply && reply->value("type", "") != "reply") reply = attacker.read();  // pushes pass by
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->value("ok", true), false);
      EXPECT_NE(error_of(reply).find(shape.refusal), std::string::npos) << error_of(reply);
    }
    // 50 lines of 64 KiB: about 3 MiB, answered in well under a second when
    // nothing of them is built (the old parse took seconds for a single line
    // of many members).
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 2.0) << shape.refusal;
  }
  // Past the line limit the connection ends.
  EXPECT_TRUE(!attacker.send_all(std::string(MAX_LINE_BYTES + 10, ' ') + "\n") || attacker.closed_by_server(5.0));
}

TEST_F(HostileLan, GiantLabelsAreCutAndDiscoveryRepliesStaySmall) {
  ASSERT_EQ(error_of(operator_->request("release_control", Json{{"client_id", operator_id}})), "");
  Peer attacker("127.0.0.2", server->port());
  ASSERT_TRUE(attacker.hello());
  std::string label;
  // 5000 four-byte characters: 20 kB, and 60 kB on the wire as escapes.
  for (int i = 0; i < 5000; ++i) label += "\xF0\x9F\x98\x80";
  const std::string attacker_id = random_uuid_hex();
  const auto taken = attacker.request("acquire_control", Json{{"client_id", attacker_id}, {"client_label", label}});
  ASSERT_EQ(error_of(taken), "");
  const std::string kept = (*taken)["control"]["owner_label"];
  EXPECT_LE(kept.size(), server::MAX_CLIENT_LABEL_BYTES);
  EXPECT_EQ(label.compare(0, kept.size(), kept), 0);
  EXPECT_EQ(error_of(attacker.request("acquire_control", Json{{"client_id", std::string(65, 'a')}, {"client_label", "x"}})),
            "'client_id' is longer than 64 bytes");

  // The query claims a sender; the reply stays small whatever the label.
  UdpSocket query;
  query.bind("127.0.0.2", 0);
  query.send_to("127.0.0.1", static_cast<std::uint16_t>(server->port()),
                encode_json(Json{{"type", server::DISCOVERY_MAGIC}}));
  const auto reply = query.receive(3.0, 65536);
  ASSERT_TRUE(reply);
  EXPECT_LT(reply->data.size(), 1024u);
  EXPECT_EQ(parse_message(reply->data)["control"]["owner_label"], kept);
}

TEST_F(HostileLan, AClientThatNeverReadsIsDroppedAndLetsGoOfControl) {
  ASSERT_EQ(error_of(operator_->request("release_control", Json{{"client_id", operator_id}})), "");
  Peer attacker("127.0.0.2", server->port(), 4096);
  ASSERT_TRUE(attacker.hello());
  const std::string attacker_id = random_uuid_hex();
  ASSERT_EQ(error_of(attacker.request("acquire_control", Json{{"client_id", attacker_id}, {"client_label", "sink"}})), "");
  // Requests whose replies it never reads.
  const std::string ask = encode_json(Json{{"type", "get_state"}, {"id", "r"}});
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  bool dropped = false;
  while (!dropped && Clock::now() < deadline) {
    for (int i = 0; i < 200 && !dropped; ++i) dropped = !attacker.send_all(ask + "\n");
    auto info = operator_->request("get_connection_info");
    ASSERT_TRUE(info);
    dropped = dropped || (*info)["control"]["owner_id"].is_null();
  }
  EXPECT_TRUE(dropped) << "a client that never reads was kept";
  // Its control is released: the operator takes it again.
  const auto deadline2 = Clock::now() + std::chrono::seconds(10);
  std::string error = "<not tried>";
  while (Clock::now() < deadline2) {
    error = error_of(operator_->request("acquire_control", Json{{"client_id", operator_id}, {"client_label", "bench laptop"}}));
    if (error.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(error, "");
}

}  // namespace
}  // namespace zyl::link
