/*
 * Tests the USB link from single frames up to the client, the adapter on top of it and device
 * discovery, without hardware. A client call is cut into 64-byte frames and written to a
 * FakeUsbBridge, which hands the joined request to a scripted server function and returns its
 * answer in the chosen reply mode. The client checks that answer and turns parts of it into
 * callback messages, which the fixture collects in a log. Client and bridge share one fake clock,
 * so timeouts and frame gaps can be measured exactly. Tests mostly change the reply mode or the
 * scripted reply after start(), because start() needs a good exchange of its own.
 */
#include <gtest/gtest.h>

#include <future>

#include "link/errors.hpp"
#include "link/network_hardware_adapter.hpp"
#include "link/usb_client.hpp"
#include "link/usb_frames.hpp"
#include "link_test_support.hpp"
#include "sim/fake_clock.hpp"
#include "sim/link/fake_usb_bridge.hpp"

namespace zyl::link {
namespace {

using sim::FakeUsbBridge;
using testing::MessageLog;

// A 64-byte frame has 7 header bytes, which leaves 57 for the message. Sequence and total take one
// byte each, so 255 frames of 57 bytes, 14535 in all, are the upper limit.
TEST(UsbFrames, CutsMessagesIntoFiftySevenBytePieces) {
  struct Case {
    std::size_t size;
    std::size_t frames;
  };
  // The sizes sit on the borders: 57 bytes still fit one frame, 58 need a second, and 115 are 57 +
  // 57 + 1. An empty message still makes one frame, so that there is something to send.
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{57, 1}, Case{58, 2}, Case{114, 2}, Case{115, 3}, Case{14535, 255}}) {
    const std::string message(c.size, 'a');
    const auto frames = build_frames(message, FRAME_KIND_REQUEST, 9);
    ASSERT_EQ(frames.size(), c.frames) << c.size;
    std::string joined;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const auto& f = frames[i];
      EXPECT_EQ(f[0], 0x55);
      EXPECT_EQ(f[1], 0x31);
      EXPECT_EQ(f[2], 0x51);
      // Byte 3 is the frame id passed in, the same in every frame of a message; bytes 4 and 5 are
      // the sequence, counted from 0, and the total.
      EXPECT_EQ(f[3], 9);
      EXPECT_EQ(f[4], i);
      EXPECT_EQ(f[5], c.frames);
      EXPECT_LE(f[6], 57);
      // Byte 6 says how much of the frame is payload. Without it the zero padding of a short last
      // frame would end up in the message.
      joined.append(reinterpret_cast<const char*>(f.data() + 7), f[6]);
      // Bytes after the payload are zero.
      for (std::size_t k = 7 + f[6]; k < 64; ++k) EXPECT_EQ(f[k], 0);
    }
    EXPECT_EQ(joined, message);
  }
  try {
    // One byte over the limit would need 256 frames, a total that does not fit in its byte.
    build_frames(std::string(14536, 'a'), FRAME_KIND_REQUEST, 0);
    ADD_FAILURE();
  } catch (const LinkProtocolError& error) {
    EXPECT_STREQ(error.what(), "USB message is too large");
  }
}

// add() returns nothing until each sequence below the total has arrived, then the pieces in
// sequence order. Here they come as 2, 0, 0 again, 1, and the last one completes "ABC".
TEST(UsbFrames, AssemblerJoinsBySequenceAndSkipsImpossibleFrames) {
  FrameAssembler assembler;
  EXPECT_EQ(assembler.add(Frame{0x52, 1, 0, 0, "x"}), std::nullopt);  // total 0
  EXPECT_EQ(assembler.add(Frame{0x52, 1, 3, 3, "x"}), std::nullopt);  // sequence not below total
  EXPECT_EQ(assembler.add(Frame{0x52, 1, 2, 3, "C"}), std::nullopt);
  EXPECT_EQ(assembler.add(Frame{0x52, 1, 0, 3, "A"}), std::nullopt);
  EXPECT_EQ(assembler.add(Frame{0x52, 1, 0, 3, "A"}), std::nullopt);  // a repeat is no new piece
  EXPECT_EQ(assembler.add(Frame{0x52, 1, 1, 3, "B"}), "ABC");
  // Plain JSON text does not start with the two marker bytes, which is how a plain report can be
  // told from a frame.
  const std::uint8_t not_a_frame[64] = {'{', '"', 'o', 'k', '"'};
  EXPECT_FALSE(parse_frame(not_a_frame, 64));
  // Markers, sequence 0 and total 1 are all in order; the length of 58, one more than a frame can
  // hold, is the only reason to refuse it.
  std::uint8_t too_long[64] = {0x55, 0x31, 0x52, 0, 0, 1, 58};
  EXPECT_FALSE(parse_frame(too_long, 64));
}

// A USB client against the fake bridge, with a scripted server behind it.
class UsbClientTest : public ::testing::Test {
 protected:
  // The members with initializers below are ready before this body runs, so the clock can be
  // passed on. The bridge calls serve() with each request it answers, and serve() reads the
  // fixture's fields at that moment, so a test can change the next reply through them.
  UsbClientTest() {
    bridge = std::make_shared<FakeUsbBridge>([this](const Json& r) { return serve(r); }, clock);
  }

  Json serve(const Json& request) {
    // The id is echoed because the client compares it with the one it sent.
    Json reply{{"type", "reply"}, {"id", request["id"]}, {"ok", true}};
    const std::string type = request["type"];
    if (type == "get_connection_info") {
      if (!hide_identity) reply["identity"] = identity;
      reply["capabilities"] = Json{{"model", "ZYL-7220"}};
      reply["device"] = Json{{"unit_name", "Bench 3"}};
      reply["control"] = Json{{"available", true}, {"controller_count", 0}};
    }
    // Merged last, so a test can add fields and also replace the standard ones, such as "id" or
    // "ok".
    for (const auto& [k, v] : extra.items()) reply[k] = v;
    return reply;
  }

  // The client is built but not started. Its log callback is added first, so the messages of
  // start() are recorded too.
  std::unique_ptr<ZYLUsbClient> make_client(int timeout_ms = 12000) {
    UsbClientOptions options;
    options.backend = bridge;
    options.clock = clock;
    options.timeout_ms = timeout_ms;
    auto client = std::make_unique<ZYLUsbClient>(options);
    client->add_callback([this](const Json& m) { log(m); });
    return client;
  }

  // Shared by the bridge and the clients: a wait of seconds moves this clock and takes next to no
  // real time.
  std::shared_ptr<sim::FakeClock> clock = std::make_shared<sim::FakeClock>();
  std::shared_ptr<FakeUsbBridge> bridge;
  Json identity{{"brand", "Oltrana"}, {"model", "ZYL-7220"}, {"serial_number", " 4455 "}, {"firmware_version", "V8.41"}};
  bool hide_identity = false;
  Json extra = Json::object();
  MessageLog log;
};

TEST_F(UsbClientTest, StartAsksForConnectionInfoAndAnnouncesAHello) {
  auto client = make_client();
  client->start();
  EXPECT_TRUE(client->connected());
  ASSERT_EQ(bridge->requests().size(), 1u);
  const Json request = bridge->requests()[0];
  EXPECT_EQ(request["type"], "get_connection_info");
  EXPECT_EQ(request["id"].get<std::string>().size(), 8u);
  // Every report is the report ID 0 plus one 64-byte frame.
  EXPECT_EQ(bridge->request_reports().size(), 1u);

  const auto messages = log.all();
  ASSERT_GE(messages.size(), 3u);
  // The order matters to listeners: the control status in the reply is delivered first, then the
  // connection, then the hello that carries identity and device.
  EXPECT_EQ(messages[0]["type"], "control_status");  // from the reply itself
  EXPECT_EQ(messages[1], (Json{{"type", "client_connected"}, {"host", "USB-B"}, {"port", 0}}));
  EXPECT_EQ(messages[2]["type"], "hello");
  EXPECT_EQ(messages[2]["server"], "zyl_usb_bridge");
  EXPECT_EQ(messages[2]["identity"], identity);
  EXPECT_EQ(messages[2]["device"]["unit_name"], "Bench 3");
  // A second start() on an open client must not ask again, and a second stop() must not report
  // again.
  client->start();  // already open: nothing more
  EXPECT_EQ(bridge->requests().size(), 1u);
  client->stop();
  EXPECT_EQ(log.count("client_disconnected"), 1u);
  client->stop();
  EXPECT_EQ(log.count("client_disconnected"), 1u) << "a closed client reports nothing";
}

// A bridge that answers without an identity is no usable server: start() throws, closes the handle
// again and announces no hello.
TEST_F(UsbClientTest, StartWithoutIdentityFailsAndCloses) {
  hide_identity = true;
  auto client = make_client();
  try {
    client->start();
    ADD_FAILURE();
  } catch (const LinkConnectionError& error) {
    EXPECT_STREQ(error.what(), "USB-B server did not provide identity and capabilities");
  }
  EXPECT_FALSE(client->connected());
  EXPECT_EQ(log.count("hello"), 0u);
}

TEST_F(UsbClientTest, NoBridgeMeansNoDevice) {
  // The empty plug list makes the bridge list no device at all, so start() fails before any
  // request is made.
  auto empty = std::make_shared<FakeUsbBridge>([](const Json&) { return Json::object(); }, clock,
                                               std::vector<FakeUsbBridge::Plug>{});
  UsbClientOptions options;
  options.backend = empty;
  options.clock = clock;
  ZYLUsbClient client(options);
  try {
    client.start();
    ADD_FAILURE();
  } catch (const LinkConnectionError& error) {
    EXPECT_STREQ(error.what(), "No ZYL USB-B device found");
  }
}

TEST_F(UsbClientTest, LongRequestsGoOutAsFramesATenthOfASecondApart) {
  auto client = make_client();
  client->start();
  // Forgets the sleeps of start(), so that only the gaps of the next command are counted.
  clock->clear_sleeps();
  const std::size_t before = bridge->request_reports().size();
  client->command("configure_list_sweep", Json{{"frequencies_hz", std::vector<double>(20, 1.5e9)}});
  const auto reports = bridge->request_reports();
  const std::size_t frames = reports.size() - before;
  // With a single frame there would be no gap to count, so the list has to be long enough to need
  // several.
  ASSERT_GT(frames, 3u);
  std::size_t delays = 0;
  // Each comparison adds 1 when the recorded sleep is exactly the frame gap; other sleeps are left
  // out of the count.
  for (double s : clock->sleeps()) delays += s == FRAME_WRITE_DELAY_SECONDS;
  EXPECT_EQ(delays, frames - 1) << "one delay between frames, none after the last";
  const auto frame_id = reports[before][3];
  for (std::size_t i = before; i < reports.size(); ++i) EXPECT_EQ(reports[i][3], frame_id);
  // The next exchange uses the next frame id.
  client->get_state();
  // The frame id is one byte. The sum is an int, so the cast makes 255 + 1 come out as 0, like the
  // byte in the frame.
  EXPECT_EQ(bridge->request_reports().back()[3], static_cast<std::uint8_t>(frame_id + 1));
}

TEST_F(UsbClientTest, RepliesThatArriveOddlyAreStillUnderstood) {
  for (auto mode : {FakeUsbBridge::ReplyMode::OUT_OF_ORDER, FakeUsbBridge::ReplyMode::STALE_FIRST,
                    FakeUsbBridge::ReplyMode::PLAIN_REPORT}) {
    auto client = make_client();
    // Started while the bridge still replies in normal frames; the odd mode is set only for the
    // request under test, and put back below for the next round's start().
    client->start();
    bridge->set_reply_mode(mode);
    // A plain report has to fit into one report, so its value is short. The other modes get 150
    // characters, at least three frames, so that there is an order to disturb.
    extra = mode == FakeUsbBridge::ReplyMode::PLAIN_REPORT ? Json{{"v", 1}} : Json{{"v", std::string(150, 'x')}};
    EXPECT_EQ(client->get_state()["v"], extra["v"]) << static_cast<int>(mode);
    bridge->set_reply_mode(FakeUsbBridge::ReplyMode::FRAMED);
    extra = Json::object();
  }
}

TEST_F(UsbClientTest, APlainReportThatIsNoJsonIsAnError) {
  auto client = make_client();
  client->start();
  bridge->set_reply_mode(FakeUsbBridge::ReplyMode::PLAIN_REPORT);
  bridge->override_next_reply("  bridge busy  ");
  try {
    client->command("set_rf_enabled", Json{{"enabled", true}});
    ADD_FAILURE();
  } catch (const LinkConnectionError& error) {
    // The text of the report goes into the error with its outer spaces trimmed, so the user sees
    // what the bridge said.
    EXPECT_STREQ(error.what(), "Unexpected USB-B reply: bridge busy");
  }
}

TEST_F(UsbClientTest, OnlySafeRequestsAreSentAgainAfterASilence) {
  auto client = make_client();
  client->start();
  // Taken after start(), so the count below shows only the one reopening.
  const int opens = bridge->open_count();

  // A state read is sent once more, on a reopened handle, and then succeeds.
  bridge->stay_silent_for(1);
  std::size_t before = bridge->requests().size();
  EXPECT_NO_THROW(client->get_state());
  // The bridge records the request it stays silent on as well: the lost one and its repeat make
  // two.
  EXPECT_EQ(bridge->requests().size() - before, 2u);
  EXPECT_EQ(bridge->open_count(), opens + 1);
  EXPECT_EQ(log.count("client_disconnected"), 0u) << "the silent reopen reports nothing";

  // A frequency change is not repeated: it may have been applied.
  bridge->stay_silent_for(1);
  before = bridge->requests().size();
  try {
    client->command("set_frequency_hz", Json{{"frequency_hz", 2e9}});
    ADD_FAILURE();
  } catch (const LinkTimeoutError& error) {
    EXPECT_STREQ(error.what(), "Timed out waiting for USB-B reply");
  }
  EXPECT_EQ(bridge->requests().size() - before, 1u);

  // A safe request that fails twice reports the second failure.
  bridge->stay_silent_for(2);
  // There is one repeat at most. A third try would be answered and nothing would be thrown.
  EXPECT_THROW(client->command("get_device_info"), LinkTimeoutError);
  // Write failures count as link failures too.
  bridge->fail_writes(1);
  // Taking control may be repeated, so one failed write stays hidden from the caller.
  EXPECT_NO_THROW(client->acquire_control("c", "l"));
  bridge->fail_writes(1);
  try {
    // Saving is not repeated. With a second try the write would succeed, so the error itself shows
    // that there was none.
    client->command("save_state");
    ADD_FAILURE();
  } catch (const LinkConnectionError& error) {
    EXPECT_STREQ(error.what(), "USB-B write failed");
  }
}

TEST_F(UsbClientTest, RequestTimeOutRunsOnTheInjectedClock) {
  auto client = make_client(12000);
  client->start();
  bridge->set_reply_mode(FakeUsbBridge::ReplyMode::SILENT);
  const double start = clock->monotonic();
  // A retry would show in the time: two rounds of 0.1 s and 12 s would make about 24.2 s instead
  // of 12.1 s.
  EXPECT_THROW(client->command("set_power_dbm", Json{{"power_dbm", 0}}), LinkTimeoutError);
  // Two frames (one 0.1 s gap) and the 12 s wait; a power change is not retried.
  EXPECT_NEAR(clock->monotonic() - start, 12.1, 0.05);
}

TEST_F(UsbClientTest, RepliesAreCheckedForTheirIdAndTheirVerdict) {
  auto client = make_client();
  client->start();
  struct Case {
    Json extra;
    const char* error;
    // Tells which of the two error types is due, so the right text in the wrong type still fails.
    // A server's refusal is a rejection; a reply that belongs to another request is a link error.
    bool rejection;
  };
  const Case cases[] = {
      {Json{{"id", "deadbeef"}}, "USB-B reply id did not match request", false},
      {Json{{"ok", false}, {"error", "Control is held by bench laptop"}}, "Control is held by bench laptop", true},
      {Json{{"ok", false}}, "USB-B request was rejected", true},
  };
  for (const auto& c : cases) {
    // Replaces the id or the verdict that serve() has put into the reply. The last case has no
    // "error" text, so the client must supply its own.
    extra = c.extra;
    try {
      client->command("set_rf_enabled", Json{{"enabled", false}});
      ADD_FAILURE() << c.error;
    } catch (const LinkRejectionError& error) {
      EXPECT_TRUE(c.rejection);
      EXPECT_STREQ(error.what(), c.error);
    } catch (const LinkConnectionError& error) {
      EXPECT_FALSE(c.rejection);
      EXPECT_STREQ(error.what(), c.error);
    }
  }
  // A reply without the "reply" type is not checked for its id.
  bridge->set_reply_mode(FakeUsbBridge::ReplyMode::PLAIN_REPORT);
  bridge->override_next_reply(R"({"ok":true,"id":"other"})");
  EXPECT_NO_THROW(client->get_state());
}

// The TCP link pushes changes by itself, while over USB the client takes them out of its replies.
// One reply that carries everything must yield one message per part, in a fixed order.
TEST_F(UsbClientTest, RepliesStandInForThePushesOfTheTcpLink) {
  auto client = make_client();
  client->start();
  // Drops the messages of start(), so the three below come from this one reply.
  log.clear();
  extra = Json{{"state_revision", 7},
               {"state", Json{{"frequency_hz", 1e9}}},
               {"shared_gui_state", Json{{"ui", Json{{"current_page", "CW"}}}}},
               {"control", Json{{"available", false}}},
               {"device", Json{{"unit_name", "Renamed"}}}};
  client->get_shared_gui_state();
  const auto messages = log.all();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], (Json{{"type", "state"}, {"state", extra["state"]}, {"state_revision", 7}}))
      << "the state's revision goes with it, for the adapter to keep the newest";
  // This reply has no revision for the shared state, which the message shows as -1.
  EXPECT_EQ(messages[1], (Json{{"type", "shared_gui_state"}, {"shared_gui_state", extra["shared_gui_state"]},
                               {"shared_gui_revision", -1}}));
  EXPECT_EQ(messages[2], (Json{{"type", "control_status"}, {"control", extra["control"]}}));
  // The device part makes no message of its own; it only renews what device_info() returns.
  EXPECT_EQ(client->device_info(), extra["device"]);
  EXPECT_EQ(client->last_state_revision(), 7);
  const Json pull = bridge->requests().back();
  EXPECT_EQ(pull["include_state"], true);
  // The request went out before any revision was known, hence -1. The reply brought 7, which the
  // next pull sends along so that the server can leave out an unchanged state.
  EXPECT_EQ(pull["known_state_revision"], -1);
  client->get_shared_gui_state();
  EXPECT_EQ(bridge->requests().back()["known_state_revision"], 7);
}

TEST_F(UsbClientTest, TooLargeMessagesSendNothing) {
  auto client = make_client();
  client->start();
  const auto before = bridge->request_reports().size();
  // The message is over the 14535 bytes that 255 frames can hold. It is refused before the first
  // frame goes out, so the bridge is not left with half a message.
  EXPECT_THROW(client->command("configure_list_sweep", Json{{"blob", std::string(20000, 'a')}}), LinkProtocolError);
  EXPECT_EQ(bridge->request_reports().size(), before);
}

TEST_F(UsbClientTest, CallbacksRunAfterTheClientLockIsReleased) {
  // Set before start(), so the reply to start() carries a state as well and is among the messages
  // tested.
  extra = Json{{"state", Json{{"frequency_hz", 1e9}}}};
  auto client = make_client();
  // Another thread must be able to use the client while a callback runs;
  // with the lock still held it would wait until start() returned.
  std::vector<bool> free_while_called;
  std::vector<std::future<std::optional<Json>>> others;  // kept: a blocked one must not be waited for here
  client->add_callback([&](const Json&) {
    // device_info() runs on a thread of its own, because a lock held by this thread might not stop
    // a call from this same thread.
    others.push_back(std::async(std::launch::async, [&] { return client->device_info(); }));
    // The wait has a limit, so a lock still held gives a false entry after 5 s instead of a test
    // that hangs.
    free_while_called.push_back(others.back().wait_for(std::chrono::seconds(5)) == std::future_status::ready);
  });
  client->start();
  client->get_state();
  ASSERT_GE(free_while_called.size(), 4u);  // state, control, connected, hello, state
  for (std::size_t i = 0; i < free_while_called.size(); ++i) EXPECT_TRUE(free_while_called[i]) << "message " << i;
}

TEST_F(UsbClientTest, AnAdapterCallbackMayUseTheAdapterAgain) {
  // The nested request delivers its pushes on the same thread, inside the
  // first delivery.
  extra = Json{{"state", Json{{"frequency_hz", 1e9}, {"power_dbm", 0.0}}}};
  std::shared_ptr<ZYLUsbClient> client = make_client();
  NetworkZYL7000Controller adapter(nullptr, "USB-B", 0, client, clock);
  int calls = 0;
  adapter.add_state_callback([&](const instrument::DeviceState&) {
    // Only the first call asks again; otherwise each nested reply, which carries the state too,
    // would start another request without end.
    if (++calls == 1) adapter.get_device_info();
  });
  client->start();
  // One call comes from the reply to start() and one from the nested get_device_info().
  EXPECT_EQ(calls, 2);
}

using UsbClientDeathTest = UsbClientTest;

TEST_F(UsbClientDeathTest, DestroyingTheClientFromItsOwnCallbackIsRefusedPlainly) {
  GTEST_FLAG_SET(death_test_style, zyl::testing::death_test_style());
  extra = Json{{"state", Json{{"frequency_hz", 1e9}}}};
  // The block runs in a child process that has to die with this text on its error output. The
  // destroying callback is added after start(), so it is the reply to get_state() that triggers
  // it.
  EXPECT_DEATH(
      {
        auto client = make_client();
        client->start();
        client->add_callback([&](const Json&) { client.reset(); });
        client->get_state();
      },
      "ZYLUsbClient destroyed by one of its own callbacks");
}

// Of three plugs only the middle one has a serial that counts as real. The other two, one with a
// placeholder and one with none, are opened and asked for their identity.
TEST(UsbDiscovery, ListsBridgesAndAsksThoseWithoutARealSerial) {
  auto clock = std::make_shared<sim::FakeClock>();
  const Json identity{{"serial_number", " 4455 "}, {"model", "ZYL-7220"}, {"firmware_version", " V8.41 "}};
  auto bridge = std::make_shared<FakeUsbBridge>(
      [&](const Json& r) {
        return Json{{"type", "reply"},      {"id", r["id"]},
                    {"ok", true},           {"identity", identity},
                    {"capabilities", Json::object()}, {"device", Json{{"unit_name", "Lab"}}},
                    {"control", Json{{"available", false}, {"owner_label", "x laptop"}}}};
      },
      clock,
      std::vector<FakeUsbBridge::Plug>{{"/dev/hidraw3", "sn 3420e"}, {"/dev/hidraw4", "  ABC123 "}, {"/dev/hidraw5", std::nullopt}});
  UsbDiscoveryOptions options;
  options.backend = bridge;
  options.clock = clock;
  const auto devices = discover_usb_devices(options);
  ASSERT_EQ(devices.size(), 3u);
  // The serial and the firmware from the probe are trimmed: " 4455 " becomes "4455".
  EXPECT_EQ(devices[0]["serial"], "4455");
  EXPECT_EQ(devices[0]["model"], "ZYL-7220");
  EXPECT_EQ(devices[0]["firmware"], "V8.41");
  EXPECT_EQ(devices[0]["device"]["unit_name"], "Lab");
  EXPECT_EQ(devices[0]["control"]["available"], false);
  EXPECT_EQ(devices[0]["transport"], "usb");
  EXPECT_EQ(devices[0]["host"], "USB-B");
  EXPECT_EQ(devices[0]["port"], 0);
  EXPECT_EQ(devices[0]["usb_path"], "/dev/hidraw3");
  EXPECT_EQ(devices[0]["state"], (Json{{"ok", true}, {"transport", "usb"}}));
  // A real serial needs no probe.
  EXPECT_EQ(devices[1]["serial"], "ABC123");
  // The bridge would have answered ZYL-7220, so the default model and the empty firmware show that
  // this device was not asked.
  EXPECT_EQ(devices[1]["model"], "ZYL-9220T");
  EXPECT_EQ(devices[1]["firmware"], "");
  EXPECT_EQ(devices[1]["control"], (Json{{"available", true}}));
  EXPECT_EQ(devices[2]["serial"], "4455");
  // One request each for the first and the third device, none for the second.
  EXPECT_EQ(bridge->requests().size(), 2u);
}

TEST(UsbDiscovery, ABridgeThatDoesNotAnswerIsListedWithWhatItsDescriptorSays) {
  auto clock = std::make_shared<sim::FakeClock>();
  auto bridge = std::make_shared<FakeUsbBridge>([](const Json&) { return Json::object(); }, clock);
  // The bridge is listed but does not answer, so the probe times out. The device must still
  // appear, with "--" for the serial and the default model.
  bridge->set_reply_mode(FakeUsbBridge::ReplyMode::SILENT);
  UsbDiscoveryOptions options;
  options.backend = bridge;
  options.clock = clock;
  const auto devices = discover_usb_devices(options);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["serial"], "--");
  EXPECT_EQ(devices[0]["model"], "ZYL-9220T");
  EXPECT_EQ(bridge->open_count(), bridge->close_count()) << "the probe is always closed";
}

}  // namespace
}  // namespace zyl::link
