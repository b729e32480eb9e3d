// The socket layer on its Winsock backend: the same promises as on POSIX,
// including where Winsock (or Wine's) differs: a refused connect, the
// listener's wake-up, keepalive timing options it may refuse.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "link/errors.hpp"
#include "link/socket.hpp"

namespace zyl::link {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

TEST(WinsockBackend, TheLoopbackGuardRefusesEveryOtherDestination) {
  // Checked first: without the guard the loop below would really try to reach these addresses.
  ASSERT_TRUE(loopback_only()) << "ZYL_LOOPBACK_ONLY=1 must be set for every test";
  for (const char* host : {"192.0.2.1", "192.0.2.255", "255.255.255.255"}) {
    try {
      TcpStream::connect(host, 8765, 0.2);
      ADD_FAILURE() << host << " was not refused";
    } catch (const LinkConnectionError& error) {
      // An unreachable host might throw the same type; the variable's name in the text shows that
      // the guard refused.
      EXPECT_NE(std::string(error.what()).find("ZYL_LOOPBACK_ONLY=1"), std::string::npos) << error.what();
    }
    UdpSocket socket;
    EXPECT_THROW(socket.send_to(host, 8765, "x"), LinkConnectionError) << host;
  }
}

TEST(WinsockBackend, AStreamCarriesLinesBothWaysAndKnowsItsPeer) {
  auto listener = TcpListener::listen("127.0.0.1", 0);
  ASSERT_NE(listener->port(), 0);
  auto client = TcpStream::connect("127.0.0.1", listener->port(), 2.0);
  auto served = listener->accept(2.0);
  ASSERT_TRUE(served);
  // Options Wine refuses in part must not break the connection.
  served->set_keepalive(20, 5, 6);
  served->set_send_timeout(2.0);
  client->send_all("hello\nworld\n");
  // One send carries two lines and TCP keeps no message boundaries, so the reader has to split
  // them and keep the rest for the next call.
  LineReader reader(*served, 1024);
  EXPECT_EQ(reader.read_line(), "hello");
  EXPECT_EQ(reader.read_line(), "world");
  served->send_all("back\n");
  LineReader client_reader(*client, 1024);
  EXPECT_EQ(client_reader.read_line(), "back");
  ASSERT_TRUE(served->peer_address());
  EXPECT_EQ(address_text(*served->peer_address()), "127.0.0.1");
  client.reset();
  EXPECT_EQ(reader.read_line(), std::nullopt) << "end of stream once the peer closed";
}

TEST(WinsockBackend, ARefusedConnectFailsAtOnceAsAConnectionError) {
  std::uint16_t closed_port = 0;
  {
    // Binds a free port and gives it up at the end of the block, leaving a number on which nothing
    // should listen.
    auto listener = TcpListener::listen("127.0.0.1", 0);
    closed_port = listener->port();
  }
  const auto start = Clock::now();
  EXPECT_THROW(TcpStream::connect("127.0.0.1", closed_port, 5.0), LinkConnectionError);
  // Below the 5 s limit passed to connect, so an attempt that ran into it fails here even if it
  // threw the expected type.
  EXPECT_LT(seconds_since(start), 4.0) << "a refusal is not a time-out";
}

TEST(WinsockBackend, TimeOutsAndWakeUpsEndEveryWait) {
  auto listener = TcpListener::listen("127.0.0.1", 0);
  auto start = Clock::now();
  EXPECT_EQ(listener->accept(0.2), nullptr);
  // A little under 0.2 s, in case the wait ends slightly early.
  EXPECT_GE(seconds_since(start), 0.15);

  auto client = TcpStream::connect("127.0.0.1", listener->port(), 2.0);
  // Taken off the listener here, or the waiter's accept() below would return this connection
  // instead of null.
  auto served = listener->accept(2.0);
  ASSERT_TRUE(served);
  // The client stays open and silent, so the receive has to time out; a closed peer would end the
  // stream instead.
  served->set_receive_timeout(0.2);
  char byte = 0;
  EXPECT_THROW(served->receive(&byte, 1), LinkTimeoutError);

  std::thread waiter([&] { EXPECT_EQ(listener->accept(), nullptr); });
  // Gives the waiter time to block in accept(), which was given no time limit, so that shutdown()
  // has a wait to end.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  start = Clock::now();
  listener->shutdown();
  waiter.join();
  EXPECT_LT(seconds_since(start), 2.0);
  EXPECT_EQ(listener->accept(1.0), nullptr) << "a shut listener accepts nothing more";
}

TEST(WinsockBackend, DatagramsArriveWithTheirSenderAndAQuietSocketTimesOut) {
  UdpSocket receiver;
  receiver.bind("127.0.0.1", 0);
  UdpSocket sender;
  sender.send_to("127.0.0.1", receiver.local_port(), "ping");
  const auto datagram = receiver.receive(2.0);
  ASSERT_TRUE(datagram);
  EXPECT_EQ(datagram->data, "ping");
  EXPECT_EQ(address_text(datagram->sender), "127.0.0.1");
  // The sender was not bound; the system gave it a port at its first send.
  EXPECT_NE(datagram->sender_port, 0);
  EXPECT_EQ(receiver.receive(0.1), std::nullopt);
  // A datagram longer than the buffer arrives cut, not as an error.
  sender.send_to("127.0.0.1", receiver.local_port(), std::string(100, 'x'));
  // Winsock reports a cut datagram as an error where POSIX shortens it quietly; of the 100 bytes
  // sent, the first 10 are kept.
  const auto cut = receiver.receive(2.0, 10);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->data, std::string(10, 'x'));
}

TEST(WinsockBackend, HostNamesResolveAndUnknownOnesFailReadably) {
  EXPECT_EQ(address_text(resolve_ipv4("localhost")), "127.0.0.1");
  // The .invalid domain is reserved, so no real host can answer to this name.
  EXPECT_THROW(resolve_ipv4("no-such-host.invalid"), LinkConnectionError);
}

}  // namespace
}  // namespace zyl::link
