#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <thread>

#include "link/errors.hpp"
#include "link/socket.hpp"
#include "link_test_support.hpp"

namespace zyl::link {
namespace {

class LoopbackGuard : public ::testing::Test {
 protected:
  void SetUp() override { testing::require_loopback_only(); }
};

TEST_F(LoopbackGuard, RefusesEveryDestinationOutsideLoopbackWithAClearError) {
  // Documentation addresses only: should the guard ever fail, nothing real
  // is reached.
  for (const char* host : {"192.0.2.1", "192.0.2.254"}) {
    try {
      TcpStream::connect(host, 8765, 0.2);
      ADD_FAILURE() << host << " was not refused";
    } catch (const LinkConnectionError& error) {
      // The message has to name both the switch behind the refusal and the host, so that a reader
      // can tell the guard from a network fault.
      EXPECT_NE(std::string(error.what()).find("ZYL_LOOPBACK_ONLY=1"), std::string::npos) << error.what();
      EXPECT_NE(std::string(error.what()).find(host), std::string::npos) << error.what();
    }
    UdpSocket socket;
    EXPECT_THROW(socket.send_to(host, 8765, "x"), LinkConnectionError) << host;
  }
  // The other ranges are checked without a socket, so nothing can be sent.
  for (const char* host : {"255.255.255.255", "192.0.2.255", "0.0.0.0", "128.0.0.1", "126.255.255.255"}) {
    EXPECT_THROW(check_destination(resolve_ipv4(host), "send to"), LinkConnectionError) << host;
  }
  // A broadcast through a socket that may not broadcast: refused by the guard
  // first, and by the system should the guard fail.
  UdpSocket no_broadcast;
  EXPECT_THROW(no_broadcast.send_to("255.255.255.255", 8765, "x"), LinkConnectionError);
}

// The layer reads addresses itself (no system header in its interface), so
// it must agree with the system's reading of a dotted quad.
TEST(Ipv4Text, ReadsOnlyPlainDottedQuadsAndWritesThemBack) {
  for (const char* text : {"0.0.0.0", "127.0.0.1", "192.168.7.2", "255.255.255.255", "10.0.200.9"}) {
    const auto address = parse_ipv4(text);
    ASSERT_TRUE(address) << text;
    EXPECT_EQ(address_text(*address), text);
  }
  EXPECT_EQ(parse_ipv4("192.168.7.2")->value, 0xC0A80702u);
  EXPECT_TRUE(parse_ipv4("127.200.1.1")->is_loopback());
  EXPECT_FALSE(parse_ipv4("128.0.0.1")->is_loopback());
  for (const char* text : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4 ", " 1.2.3.4", "01.2.3.4", "1..2.3",
                           "+1.2.3.4", "1.2.3.-4", "0x7f.0.0.1", "1234.1.1.1", "localhost"}) {
    EXPECT_FALSE(parse_ipv4(text)) << '"' << text << '"';
  }
}

TEST_F(LoopbackGuard, LetsTheWholeLoopbackRangeThrough) {
  UdpSocket receiver;
  // Port 0 lets the system pick a free port, which local_port() then tells the sender.
  receiver.bind("127.0.0.1", 0);
  UdpSocket sender;
  sender.send_to("127.0.0.1", receiver.local_port(), "ping");
  const auto datagram = receiver.receive(5.0);
  ASSERT_TRUE(datagram);
  EXPECT_EQ(datagram->data, "ping");
  EXPECT_NO_THROW(check_destination(resolve_ipv4("127.9.8.7"), "connect to"));
  EXPECT_NO_THROW(check_destination(resolve_ipv4("localhost"), "connect to"));
}

TEST_F(LoopbackGuard, ConnectionRefusedIsAConnectionError) {
  auto listener = TcpListener::listen("127.0.0.1", 0);
  const auto port = listener->port();
  listener.reset();  // nobody listens there now
  EXPECT_THROW(TcpStream::connect("127.0.0.1", port, 1.0), LinkConnectionError);
}

TEST(LineReaderTest, SplitsJoinsAndBoundsLines) {
  testing::ScriptedPeer peer;
  auto client = TcpStream::connect("127.0.0.1", peer.port(), 5.0);
  auto server = peer.accept();
  ASSERT_TRUE(server);
  server->send_raw("first\nsec");
  server->send_raw("ond\n\nthird-without-end");
  LineReader reader(*client, 64);
  EXPECT_EQ(reader.read_line(), "first");
  EXPECT_EQ(reader.read_line(), "second");
  EXPECT_EQ(reader.read_line(), "");
  // The 17 bytes of "third-without-end" still wait for their line feed; 100 more make 117, past
  // the cap of 64.
  server->send_raw(std::string(100, 'x'));
  EXPECT_THROW(reader.read_line(), LinkIOError);  // over the cap, no line feed in sight
}

TEST(LineReaderTest, ALongLineThatArrivesWholeIsRefusedToo) {
  testing::ScriptedPeer peer;
  auto client = TcpStream::connect("127.0.0.1", peer.port(), 5.0);
  auto server = peer.accept();
  ASSERT_TRUE(server);
  // The cap leaves out the line feed: 64 characters pass, 65 are refused although their line feed
  // is there.
  server->send_raw(std::string(64, 'x') + "\n" + std::string(65, 'y') + "\n");
  LineReader reader(*client, 64);
  EXPECT_EQ(reader.read_line(), std::string(64, 'x'));
  EXPECT_THROW(reader.read_line(), LinkIOError);
}

TEST(LineReaderTest, EndOfStreamDropsAPartialLine) {
  testing::ScriptedPeer peer;
  auto client = TcpStream::connect("127.0.0.1", peer.port(), 5.0);
  auto server = peer.accept();
  server->send_raw("whole\npartial");
  server->close();
  LineReader reader(*client, 1024);
  EXPECT_EQ(reader.read_line(), "whole");
  // The end of the stream gives nullopt, which keeps it apart from the empty string of an empty
  // line.
  EXPECT_EQ(reader.read_line(), std::nullopt);
}

TEST(TcpListenerTest, ShutdownWakesABlockedAccept) {
  auto listener = TcpListener::listen("127.0.0.1", 0);
  std::thread waiter([&] { EXPECT_EQ(listener->accept(), nullptr); });
  // Gives the thread time to block inside accept(); a shutdown that did not wake it would leave
  // join() hanging.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  listener->shutdown();
  waiter.join();
}

// A peer that vanished without closing must be noticed in about a minute:
// the server's sessions ask the kernel for it on every accepted socket.
TEST_F(LoopbackGuard, KeepaliveSettingsReachTheSocketAndThePeerAddressIsKnown) {
  auto listener = TcpListener::listen("127.0.0.1", 0);
  auto client = TcpStream::connect("127.0.0.1", listener->port(), 2.0);
  auto accepted = listener->accept(2.0);
  ASSERT_TRUE(accepted);
  accepted->set_keepalive(20, 5, 6);
  const auto option = [&](int level, int name) {
    int value = 0;
    socklen_t length = sizeof value;
    ::getsockopt(static_cast<int>(accepted->native_handle()), level, name, &value, &length);
    return value;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 20);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 5);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 6);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 50000);
  const auto peer = accepted->peer_address();
  ASSERT_TRUE(peer);
  EXPECT_EQ(address_text(*peer), "127.0.0.1");
}

}  // namespace
}  // namespace zyl::link
