/*
 * Exercises the portmapper responder and its client over real loopback sockets. The fixture starts
 * a responder that is given one mapping, the core channel at port 4321, and the tests look it up
 * over UDP and TCP, try to alter the table and send garbage. The last test turns the roles round:
 * a thread answers through answer_call, so that the client's set and unset can be checked as they
 * arrive.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "link/errors.hpp"
#include "server/vxi11/portmapper.hpp"
#include "server/vxi11/vxi11_protocol.hpp"
#include "vxi11_test_support.hpp"

namespace zyl::server::vxi11 {
namespace {

using namespace testing;

const PortMapping CORE{DEVICE_CORE_PROGRAM, DEVICE_VERSION, PROTOCOL_TCP, 4321};

class Vxi11PortmapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PortmapperOptions options;
    // Port 0 takes whatever port is free, so the tests ask the responder for its number instead of
    // assuming 111.
    options.port = 0;
    options.mappings = {CORE};
    responder = std::make_unique<PortmapperResponder>(options);
    responder->start();
  }
  std::unique_ptr<PortmapperResponder> responder;
};

std::string mapping_args(std::uint32_t program, std::uint32_t version, std::uint32_t protocol) {
  XdrEncoder args;
  // A mapping is four words on the wire; the last is the port, which a lookup has no use for and
  // sends as 0.
  for (auto word : {program, version, protocol, 0u}) args.write_uint32(word);
  return args.take();
}

TEST_F(Vxi11PortmapperTest, GetportFindsTheCoreChannelOverUdpAndTcp) {
  ASSERT_EQ(responder->tcp_port(), responder->udp_port());
  PortmapperClient udp("127.0.0.1", responder->udp_port());
  EXPECT_EQ(udp.get_port(DEVICE_CORE_PROGRAM, DEVICE_VERSION, PROTOCOL_TCP), 4321u);
  // A mapping that is not in the table gives port 0, not an error; protocol and version must match
  // as well as the program.
  EXPECT_EQ(udp.get_port(DEVICE_CORE_PROGRAM, DEVICE_VERSION, PROTOCOL_UDP), 0u);
  EXPECT_EQ(udp.get_port(DEVICE_CORE_PROGRAM, 2, PROTOCOL_TCP), 0u);
  EXPECT_EQ(udp.get_port(PORTMAPPER_PROGRAM, PORTMAPPER_VERSION, PROTOCOL_UDP), responder->udp_port());

  RpcClient tcp(responder->tcp_port());
  const Answer answer = tcp.call(PORTMAPPER_PROGRAM, 3, mapping_args(DEVICE_CORE_PROGRAM, 1, PROTOCOL_TCP),
                                 PORTMAPPER_VERSION);
  ASSERT_TRUE(answer.reply.succeeded());
  EXPECT_EQ(XdrDecoder(answer.reply.results).read_uint32(), 4321u);
}

TEST_F(Vxi11PortmapperTest, DumpListsEveryProgramOverTcpOnly) {
  RpcClient tcp(responder->tcp_port());
  const Answer answer = tcp.call(PORTMAPPER_PROGRAM, 4, "", PORTMAPPER_VERSION);
  ASSERT_TRUE(answer.reply.succeeded());
  XdrDecoder in(answer.reply.results);
  std::vector<PortMapping> listed;
  // The list has no count: a true word stands before each mapping and a false word ends it, so the
  // flag is read first and nothing may be left after the loop.
  while (in.read_bool()) {
    PortMapping mapping;
    mapping.program = in.read_uint32();
    mapping.version = in.read_uint32();
    mapping.protocol = in.read_uint32();
    mapping.port = in.read_uint32();
    listed.push_back(mapping);
  }
  EXPECT_EQ(in.remaining(), 0u);
  const std::uint32_t own = responder->tcp_port();
  EXPECT_EQ(listed, (std::vector<PortMapping>{{PORTMAPPER_PROGRAM, 2, PROTOCOL_TCP, own},
                                              {PORTMAPPER_PROGRAM, 2, PROTOCOL_UDP, own},
                                              CORE}));

  // Over UDP the answer would outgrow the question.
  link::UdpSocket udp;
  udp.send_to(link::IPV4_LOOPBACK, responder->udp_port(), encode_call(7, PORTMAPPER_PROGRAM, 2, 4, ""));
  const auto datagram = udp.receive(2.0);
  ASSERT_TRUE(datagram);
  EXPECT_EQ(decode_reply(datagram->data).accept_stat, AcceptStat::PROC_UNAVAIL);
}

TEST_F(Vxi11PortmapperTest, PeersCannotChangeTheTableOrHaveCallsForwarded) {
  PortmapperClient client("127.0.0.1", responder->udp_port());
  EXPECT_FALSE(client.set({DEVICE_CORE_PROGRAM, DEVICE_VERSION, PROTOCOL_TCP, 9999}));
  EXPECT_FALSE(client.unset(DEVICE_CORE_PROGRAM, DEVICE_VERSION));
  EXPECT_EQ(client.get_port(DEVICE_CORE_PROGRAM, DEVICE_VERSION, PROTOCOL_TCP), 4321u);
  RpcClient tcp(responder->tcp_port());
  // Procedure 5 asks a portmapper to pass a call on to another program. The words 1, 1, 1, 0 are
  // well formed for it, the 0 being the length of empty arguments, so the refusal is not about bad
  // arguments.
  EXPECT_EQ(tcp.call(PORTMAPPER_PROGRAM, 5, mapping_args(1, 1, 1), PORTMAPPER_VERSION).reply.accept_stat,
            AcceptStat::PROC_UNAVAIL);
  // Garbage is answered or dropped; the responder serves on.
  link::UdpSocket udp;
  // Three bytes are too few for an xid, and 5000 bytes of FF hold no valid message type; the
  // lookup after them shows that the responder still runs.
  udp.send_to(link::IPV4_LOOPBACK, responder->udp_port(), "\x01\x02\x03");
  udp.send_to(link::IPV4_LOOPBACK, responder->udp_port(), std::string(5000, '\xFF'));
  EXPECT_EQ(client.get_port(DEVICE_CORE_PROGRAM, DEVICE_VERSION, PROTOCOL_TCP), 4321u);
}

TEST_F(Vxi11PortmapperTest, AQuietTcpConnectionIsClosed) {
  PortmapperOptions options;
  options.port = 0;
  // The client below connects and sends nothing; its 3 second wait leaves a slow machine ample
  // room over this limit.
  options.stream.idle_timeout_seconds = 0.2;
  PortmapperResponder quick(options);
  quick.start();
  RpcClient idle(quick.tcp_port());
  EXPECT_TRUE(idle.closed_within(3.0));
}

// The registration a chassis makes with the system's portmapper: the
// mapping as sent, and the answer as read, against a stand-in.
TEST(Vxi11PortmapperClientTest, RegistersWithARunningPortmapperAndGivesUpWhenNoneAnswers) {
  link::UdpSocket registrar;
  registrar.bind("127.0.0.1", 0);
  // Filled by the thread and read by the test without a lock, which is allowed only because the
  // reading comes after the join.
  std::vector<std::pair<std::uint32_t, PortMapping>> calls;
  std::atomic<bool> running{true};
  std::thread thread([&] {
    const std::vector<RpcProgram> programs{{PORTMAPPER_PROGRAM, PORTMAPPER_VERSION,
                                            [&](const CallHeader& call, XdrDecoder& in, XdrEncoder& out) {
                                              PortMapping mapping;
                                              mapping.program = in.read_uint32();
                                              mapping.version = in.read_uint32();
                                              mapping.protocol = in.read_uint32();
                                              mapping.port = in.read_uint32();
                                              calls.emplace_back(call.procedure, mapping);
                                              out.write_bool(true);
                                              return AcceptStat::SUCCESS;
                                            }}};
    while (running) {
      // The short wait lets the loop look at running about every 50 ms, so the join returns soon
      // after it is cleared.
      const auto datagram = registrar.receive(0.05);
      if (!datagram) continue;
      if (const auto reply = answer_call(datagram->data, programs)) {
        registrar.send_to(datagram->sender, datagram->sender_port, *reply);
      }
    }
  });
  PortmapperClient client("127.0.0.1", registrar.local_port());
  EXPECT_TRUE(client.set({DEVICE_CORE_PROGRAM, DEVICE_VERSION, PROTOCOL_TCP, 1024}));
  EXPECT_TRUE(client.unset(DEVICE_CORE_PROGRAM, DEVICE_VERSION));
  running = false;
  thread.join();
  ASSERT_EQ(calls.size(), 2u);
  // Set is procedure 1 and unset is procedure 2.
  EXPECT_EQ(calls[0].first, 1u);
  EXPECT_EQ(calls[0].second, (PortMapping{DEVICE_CORE_PROGRAM, DEVICE_VERSION, PROTOCOL_TCP, 1024}));
  EXPECT_EQ(calls[1].first, 2u);
  EXPECT_EQ(calls[1].second.program, DEVICE_CORE_PROGRAM);

  // Nobody on the port: a time-out, not a hang.
  PortmapperClient nobody("127.0.0.1", registrar.local_port(), 0.05, 2);
  EXPECT_THROW(nobody.get_port(DEVICE_CORE_PROGRAM, DEVICE_VERSION, PROTOCOL_TCP), link::LinkTimeoutError);
}

}  // namespace
}  // namespace zyl::server::vxi11
