/*
 * Drives Vxi11Client against a real Vxi11Server with a fake instrument behind it, and against a
 * scripted peer that sends hand-built replies. The fixture starts the server on loopback; a test
 * creates a link, passes its lid to the writes, reads and queries, and destroys it at the end. The
 * scripted test needs no server: a thread takes one call, lifts its xid and returns the bytes the
 * case asks for. It separates a connection that breaks from a reply that cannot be accepted.
 */
#include "server/vxi11/vxi11_client.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include "link/errors.hpp"
#include "server/vxi11/vxi11_server.hpp"
#include "server/vxi11/xdr.hpp"
#include "vxi11_fake_device.hpp"

namespace zyl::server::vxi11 {
namespace {

using testing::FakeDevices;

class Vxi11ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Vxi11ServerOptions options;
    options.core.host = "127.0.0.1";
    options.max_read_bytes = 8;  // so responses come in parts
    server = std::make_unique<Vxi11Server>(devices, lock, std::move(options), instrument::system_clock());
    server->start();
  }
  void TearDown() override { server->stop(); }

  // Members are destroyed in reverse order, so the server goes before the devices and the lock it
  // was built with; keep it declared last.
  FakeDevices devices;
  LinkLock lock;
  std::unique_ptr<Vxi11Server> server;
};

TEST_F(Vxi11ClientTest, OpensALinkWritesReadsAndClosesIt) {
  Vxi11Client client("127.0.0.1", server->core_port());
  const CreatedLink link = client.create_link();
  ASSERT_EQ(link.error, DeviceError::NO_ERROR);
  EXPECT_EQ(link.abort_port, server->abort_port());
  EXPECT_EQ(link.max_recv_size, 64u * 1024);
  // A refused link comes back as an error in the result, not as an exception, and leaves the first
  // link usable.
  EXPECT_EQ(client.create_link("gpib0,5").error, DeviceError::DEVICE_NOT_ACCESSIBLE);

  // Without END the message waits for the rest.
  EXPECT_EQ(client.device_write(link.lid, "FREQ", false).size, 4u);
  EXPECT_EQ(client.device_write(link.lid, "?").error, DeviceError::NO_ERROR);
  // The answer "echo FREQ?\n" is 11 bytes and a read gives at most 8, so this part lacks END and
  // the next one holds the last 3 bytes.
  const ReadResult first = client.device_read(link.lid);
  EXPECT_EQ(first.error, DeviceError::NO_ERROR);
  EXPECT_EQ(first.data, "echo FRE");
  EXPECT_FALSE(first.reason & REASON_END);
  // query() reads the parts up to END.
  EXPECT_EQ(client.device_read(link.lid).data, "Q?\n");
  EXPECT_EQ(client.query(link.lid, "POW?"), "echo POW?\n");
  {
    // The fake device appends to messages under this mutex. The writes "FREQ" and "?" must show up
    // as one message.
    std::lock_guard guard(devices.instrument.mutex);
    EXPECT_EQ(devices.instrument.messages, (std::vector<std::string>{"FREQ?", "POW?"}));
  }
  // Nothing to read: the device's time-out, not the client's.
  EXPECT_EQ(client.device_read(link.lid, 100, 50).error, DeviceError::IO_TIMEOUT);

  EXPECT_EQ(client.destroy_link(link.lid), DeviceError::NO_ERROR);
  // A destroyed lid shows both ways of reporting: device_write returns the error in its result,
  // while query, which returns only text, throws.
  EXPECT_EQ(client.device_write(link.lid, "X?").error, DeviceError::INVALID_LINK_IDENTIFIER);
  EXPECT_THROW(client.query(link.lid, "X?"), Vxi11ClientError);
}

// A peer that answers the first call with whatever `reply` builds from the
// call's xid, then closes.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::function<std::string(std::uint32_t xid)> reply)
      : listener_(link::TcpListener::listen("127.0.0.1", 0)) {
    thread_ = std::thread([this, reply = std::move(reply)] {
      auto stream = listener_->accept(5.0);
      if (!stream) return;
      // Like the limit on accept, this keeps a silent client from holding the thread, and so the
      // join in the destructor, for ever.
      stream->set_receive_timeout(5.0);
      RecordAssembler assembler;
      char chunk[4096];
      try {
        for (;;) {
          const std::size_t got = stream->receive(chunk, sizeof chunk);
          if (got == 0) return;
          std::string_view input(chunk, got);
          if (assembler.feed(input) == RecordAssembler::Status::RECORD) break;
        }
        const std::uint32_t xid = XdrDecoder(assembler.record()).read_uint32();
        stream->send_all(reply(xid));
      } catch (const std::exception&) {
      }
    });
  }
  // The thread uses listener_, so it has to be joined before the members are destroyed; destroying
  // a thread that is still joinable would end the process through std::terminate.
  ~ScriptedPeer() {
    listener_->shutdown();
    thread_.join();
  }
  std::uint16_t port() const { return listener_->port(); }

 private:
  std::unique_ptr<link::TcpListener> listener_;
  std::thread thread_;
};

// An accepted reply record: the header, the accept status, the results.
std::string accepted(std::uint32_t xid, AcceptStat stat, const XdrEncoder& results) {
  XdrEncoder reply;
  reply.write_uint32(xid);
  reply.write_uint32(static_cast<std::uint32_t>(MessageType::REPLY));
  reply.write_uint32(static_cast<std::uint32_t>(ReplyStat::ACCEPTED));
  reply.write_uint32(static_cast<std::uint32_t>(AuthFlavor::NONE));
  reply.write_opaque("");
  reply.write_uint32(static_cast<std::uint32_t>(stat));
  // The results are encoded already, so they go in as they are; write_opaque would put a length
  // word in front.
  reply.write_raw(results.bytes());
  return frame_record(reply.bytes());
}

// device_read results: no error, END, and `data`.
XdrEncoder read_results(std::string_view data) {
  XdrEncoder results;
  results.write_int32(0);
  results.write_int32(REASON_END);
  results.write_opaque(data);
  return results;
}

TEST(Vxi11ClientRepliesTest, RepliesItCannotTrustThrowAndNeverPassForAnswers) {
  struct Case {
    const char* what;
    std::function<std::string(std::uint32_t)> reply;
    bool connection_error;  // a link::LinkIOError rather than a Vxi11ClientError
  };
  // The long answer has 17 bytes where 16 were asked for. FF FF FF FF announces a last fragment of
  // 0x7FFFFFFF bytes; 80 00 00 40 announces 64 bytes, of which 4 arrive before the close.
  const std::vector<Case> cases = {
      {"reply to another call", [](std::uint32_t xid) { return accepted(xid + 1, AcceptStat::SUCCESS, read_results("1\n")); },
       false},
      {"procedure unavailable", [](std::uint32_t xid) { return accepted(xid, AcceptStat::PROC_UNAVAIL, XdrEncoder()); },
       false},
      {"results cut short",
       [](std::uint32_t xid) {
         XdrEncoder results;
         results.write_int32(0);
         return accepted(xid, AcceptStat::SUCCESS, results);
       },
       false},
      {"more data than was asked for",
       [](std::uint32_t xid) { return accepted(xid, AcceptStat::SUCCESS, read_results(std::string(17, 'x'))); }, false},
      {"a call instead of a reply",
       [](std::uint32_t xid) { return frame_record(encode_call(xid, DEVICE_CORE_PROGRAM, DEVICE_VERSION, 12, "")); },
       false},
      {"record beyond the bound", [](std::uint32_t) { return std::string("\xFF\xFF\xFF\xFF", 4); }, false},
      {"closed without a reply", [](std::uint32_t) { return std::string(); }, true},
      {"closed inside a reply", [](std::uint32_t) { return std::string("\x80\x00\x00\x40", 4) + "part"; }, true},
  };
  for (const auto& c : cases) {
    // A peer serves one connection and one call, so each case needs its own.
    ScriptedPeer peer(c.reply);
    Vxi11Client client("127.0.0.1", peer.port(), 2.0);
    if (c.connection_error) {
      EXPECT_THROW(client.device_read(1, 16), link::LinkIOError) << c.what;
    } else {
      EXPECT_THROW(client.device_read(1, 16), Vxi11ClientError) << c.what;
    }
  }
  // The same peer's well-formed answer is taken.
  ScriptedPeer good([](std::uint32_t xid) { return accepted(xid, AcceptStat::SUCCESS, read_results("1\n")); });
  Vxi11Client client("127.0.0.1", good.port(), 2.0);
  const ReadResult read = client.device_read(1, 16);
  EXPECT_EQ(read.data, "1\n");
  EXPECT_EQ(read.reason, REASON_END);
}

}  // namespace
}  // namespace zyl::server::vxi11
