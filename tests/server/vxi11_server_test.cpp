/*
 * Starts a real server on loopback, drives it over TCP with the test clients, and compares both
 * the words that come back and what the fake device recorded. SetUp gives each test a server with
 * default options; a test that needs other options or another clock calls start again, which
 * replaces that server, so its clients have to be made afterwards. Connection threads of the
 * server change the fake instrument, so its message list is compared under its mutex. Effects that
 * no reply announces, such as the clean-up after a client has gone, are polled for with
 * eventually.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "server/vxi11/vxi11_server.hpp"
#include "sim/fake_clock.hpp"
#include "vxi11_test_support.hpp"

namespace zyl::server::vxi11 {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr auto ok = static_cast<std::int32_t>(DeviceError::NO_ERROR);
// Turns the enum into the signed 32-bit word that the client decodes from a reply, so the two
// compare directly.
std::int32_t code(DeviceError error) { return static_cast<std::int32_t>(error); }

class Vxi11ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  // StopEndsAReadThatWouldWaitAMinute has stopped the server itself by now, so stop has to bear a
  // second call.
  void TearDown() override { server->stop(); }

  // Host, port and record time-out are set here whatever the caller passed. Port 0 lets the system
  // choose a free port, which client() then asks the server for.
  void start(Vxi11ServerOptions options, std::shared_ptr<instrument::Clock> clock = instrument::system_clock()) {
    if (server) server->stop();
    options.core.host = "127.0.0.1";
    options.core.port = 0;
    // Short, so that the half-sent records of the hostile input test end their connections well
    // within the 3 seconds it allows.
    options.stream.record_timeout_seconds = 0.3;
    server = std::make_unique<Vxi11Server>(devices, lock, std::move(options), std::move(clock));
    server->start();
  }
  // The port is read at the moment of the call: a client made before a second start stays tied to
  // the server that was stopped.
  std::unique_ptr<CoreClient> client() { return std::make_unique<CoreClient>(server->core_port()); }

  // Waits (on the real clock) until `done` holds, for changes made by the
  // server's connection threads.
  template <class Done>
  bool eventually(Done done) {
    // Gives up after 300 pauses of 10 ms, about 3 seconds. The condition is evaluated once more
    // for the result, so it must have no side effects and must stay true once reached.
    for (int i = 0; i < 300 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  }

  // The server is built on devices and lock. Members are destroyed in reverse order, so declaring
  // these two first makes them outlive it.
  FakeDevices devices;
  LinkLock lock;
  std::unique_ptr<Vxi11Server> server;
};

TEST_F(Vxi11ServerTest, CreateLinkNamesTheAbortPortAndTheWriteBoundAndLabelsTheSession) {
  auto c = client();
  // Capitals on purpose: the helper's default is "inst0", and both spellings must open the device.
  const Created link = c->create_link("INST0");
  EXPECT_EQ(link.error, ok);
  EXPECT_NE(link.lid, 0);
  EXPECT_EQ(link.abort_port, server->abort_port());
  EXPECT_EQ(link.max_recv_size, 64u * 1024);
  {
    std::lock_guard guard(devices.instrument.mutex);
    EXPECT_EQ(devices.labels, std::vector<std::string>{"VXI-11 127.0.0.1"});
  }
  EXPECT_EQ(c->create_link("gpib0,5").error, code(DeviceError::DEVICE_NOT_ACCESSIBLE));
  // Link ids are drawn at random, not counted.
  const Created second = c->create_link();
  EXPECT_EQ(second.error, ok);
  EXPECT_NE(second.lid, link.lid);
  EXPECT_NE(second.lid, link.lid + 1);
}

TEST_F(Vxi11ServerTest, WritesAreOneMessageUpToItsEndAndReadsFollowTheirReasons) {
  auto c = client();
  const auto lid = c->create_link().lid;
  // Without END the bytes wait for the rest of the message.
  EXPECT_EQ(c->write(lid, "FREQ", 0), std::make_pair(ok, 4u));
  // The count returned is that of this call's bytes, 2, not the 6 of the joined message "FREQ?\n".
  EXPECT_EQ(c->write(lid, "?\n", FLAG_END), std::make_pair(ok, 2u));
  // A line feed at the end of a write's data ends the message as END does.
  EXPECT_EQ(c->write(lid, "POW 1\n", 0), std::make_pair(ok, 6u));
  {
    std::lock_guard guard(devices.instrument.mutex);
    EXPECT_EQ(devices.instrument.messages, (std::vector<std::string>{"FREQ?\n", "POW 1\n"}));
  }
  struct Step {
    std::uint32_t request_size;
    std::int32_t flags;
    char term;
    std::string data;
    std::int32_t reason;
  };
  // The steps drain one response, "echo FREQ?\n", so their order matters: 4 bytes by count, the
  // space as termination character, "FREQ" up to its Q, then the last 2 bytes. That last read
  // fills its count and reaches the end of the response together, hence both reasons.
  const std::vector<Step> steps = {
      {4, 0, 0, "echo", REASON_REQCNT},
      {100, FLAG_TERMCHRSET, ' ', " ", REASON_CHR},
      {100, FLAG_TERMCHRSET, 'Q', "FREQ", REASON_CHR},
      {2, 0, 0, "?\n", REASON_REQCNT | REASON_END},
  };
  for (const auto& step : steps) {
    const auto read = c->read(lid, step.request_size, step.flags, step.term);
    EXPECT_EQ(read.error, ok);
    EXPECT_EQ(read.data, step.data);
    EXPECT_EQ(read.reason, step.reason) << step.data;
  }
  // A whole response with its terminator as the termination character.
  c->write(lid, "*IDN?\n");
  // The response has 11 bytes, far below the 1000 asked for, so REQCNT must be absent. The line
  // feed is both the termination character and the last byte, which sets the other two reasons.
  const auto read = c->read(lid, 1000, FLAG_TERMCHRSET, '\n');
  EXPECT_EQ(read.data, "echo *IDN?\n");
  EXPECT_EQ(read.reason, REASON_CHR | REASON_END);
}

TEST_F(Vxi11ServerTest, AReadWithNothingToSayTimesOutWithTheStandardsError) {
  auto c = client();
  const auto lid = c->create_link().lid;
  const auto start = std::chrono::steady_clock::now();
  // Nothing was written, so no response exists and the read waits out its I/O time-out of 150 ms.
  // The check below accepts 140 ms to allow for timer rounding.
  const auto read = c->read(lid, 100, 0, 0, 150);
  EXPECT_EQ(read.error, code(DeviceError::IO_TIMEOUT));
  EXPECT_EQ(read.data, "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);
}

TEST_F(Vxi11ServerTest, RequestSizeIsBoundedWhateverTheClientAsks) {
  Vxi11ServerOptions options;
  options.max_read_bytes = 8;
  start(options);
  auto c = client();
  const auto lid = c->create_link().lid;
  c->write(lid, "0123456789?");
  std::string all;
  std::int32_t reason = 0;
  // The response has 17 bytes; in pieces of at most 8 it takes at least three reads, such as 8 + 8
  // + 1. The fourth turn is slack, and the bound keeps a missing END from looping forever.
  for (int i = 0; i < 4 && !(reason & REASON_END); ++i) {
    const auto read = c->read(lid, 0xFFFFFFFF);
    ASSERT_EQ(read.error, ok);
    EXPECT_LE(read.data.size(), 8u);
    // A piece cut at the server's own bound has not met the client's count, so it must not report
    // REQCNT; otherwise the client would take its request for fulfilled.
    EXPECT_FALSE(read.reason & REASON_REQCNT);
    all += read.data;
    reason = read.reason;
  }
  EXPECT_EQ(all, "echo 0123456789?\n");
  EXPECT_TRUE(reason & REASON_END);
}

TEST_F(Vxi11ServerTest, AMessageBeyondItsBoundIsGivenUpUntilItsEnd) {
  Vxi11ServerOptions options;
  options.max_message_bytes = 10;
  start(options);
  auto c = client();
  const auto lid = c->create_link().lid;
  EXPECT_EQ(c->write(lid, "FREQ 1", 0).first, ok);
  // 6 bytes are held already and 9 more make 15, beyond the bound of 10, so the whole message is
  // given up.
  EXPECT_EQ(c->write(lid, "000000000", 0).first, code(DeviceError::IO_ERROR));
  // One byte would fit by itself, but it is the tail of the message given up and must not reach
  // the device as a message of its own. Its END closes that message, so "POW?" starts afresh.
  EXPECT_EQ(c->write(lid, "?", FLAG_END).first, code(DeviceError::IO_ERROR));
  EXPECT_EQ(c->write(lid, "POW?", FLAG_END).first, ok);
  std::lock_guard guard(devices.instrument.mutex);
  EXPECT_EQ(devices.instrument.messages, std::vector<std::string>{"POW?"});
}

TEST_F(Vxi11ServerTest, StatusByteTriggerClearRemoteAndLocalReachTheDevice) {
  auto c = client();
  const auto lid = c->create_link().lid;
  EXPECT_EQ(c->readstb(lid), std::make_pair(ok, 0u));
  c->write(lid, "X?");
  // The unread answer to "X?" shows as 0x10 in the status byte; the clear in the loop below has to
  // take it away again.
  EXPECT_EQ(c->readstb(lid), std::make_pair(ok, 0x10u));
  // The four procedures share one argument layout, so one helper sends them all. Each is sent
  // once, which the counters below confirm.
  for (auto procedure : {CoreProcedure::DEVICE_TRIGGER, CoreProcedure::DEVICE_CLEAR, CoreProcedure::DEVICE_REMOTE,
                         CoreProcedure::DEVICE_LOCAL}) {
    EXPECT_EQ(c->generic(procedure, lid), ok);
  }
  {
    std::lock_guard guard(devices.instrument.mutex);
    EXPECT_EQ(devices.instrument.triggers, 1);
    EXPECT_EQ(devices.instrument.clears, 1);
    EXPECT_EQ(devices.instrument.remotes, 1);
    EXPECT_EQ(devices.instrument.locals, 1);
  }
  // The clear gave up the unread response, and a half-written message.
  EXPECT_EQ(c->readstb(lid), std::make_pair(ok, 0u));
  // Sent without END, so it stays buffered. If the clear left it there, the next answer would be
  // "echo FREPOW?\n".
  c->write(lid, "FRE", 0);
  c->generic(CoreProcedure::DEVICE_CLEAR, lid);
  c->write(lid, "POW?");
  EXPECT_EQ(c->read(lid).data, "echo POW?\n");
}

TEST_F(Vxi11ServerTest, InterruptChannelAndDocmdAreAnsweredAsUnsupported) {
  auto c = client();
  const auto lid = c->create_link().lid;
  XdrEncoder remote;
  for (auto word : {0x7F000001u, 5000u, 0x0607B1u, 1u, 0u}) remote.write_uint32(word);
  auto error = [](const Answer& answer) { return XdrDecoder(answer.reply.results).read_int32(); };
  EXPECT_EQ(error(c->core(CoreProcedure::CREATE_INTR_CHAN, remote)), code(DeviceError::OPERATION_NOT_SUPPORTED));
  // Creating the channel was refused above, so there is none to destroy, and the error differs
  // from plain "not supported".
  EXPECT_EQ(error(c->core(CoreProcedure::DESTROY_INTR_CHAN, XdrEncoder())), code(DeviceError::CHANNEL_NOT_ESTABLISHED));
  XdrEncoder srq;
  srq.write_int32(lid);
  srq.write_bool(true);
  srq.write_opaque("h");
  EXPECT_EQ(error(c->core(CoreProcedure::DEVICE_ENABLE_SRQ, srq)), code(DeviceError::OPERATION_NOT_SUPPORTED));
  // Sent without arguments, yet it must get a proper result: an error word of 8, then an empty
  // data block of length 0. The explicit length of the expected string is needed because its
  // literal starts with a zero byte.
  const Answer docmd = c->core(CoreProcedure::DEVICE_DOCMD, XdrEncoder());
  EXPECT_EQ(docmd.reply.results, std::string("\0\0\0\x08\0\0\0\0", 8));
}

TEST_F(Vxi11ServerTest, LinkIdsAreHonouredOnlyOnTheConnectionThatCreatedThem) {
  auto owner = client();
  auto other = client();
  const auto lid = owner->create_link().lid;
  const auto invalid = code(DeviceError::INVALID_LINK_IDENTIFIER);
  // A link id that is valid elsewhere must look unknown here for each kind of call; the device's
  // record below shows that none of them got through.
  EXPECT_EQ(other->write(lid, "FREQ 1").first, invalid);
  EXPECT_EQ(other->read(lid).error, invalid);
  EXPECT_EQ(other->readstb(lid).first, invalid);
  EXPECT_EQ(other->generic(CoreProcedure::DEVICE_TRIGGER, lid), invalid);
  EXPECT_EQ(other->lock(lid), invalid);
  EXPECT_EQ(other->unlock(lid), invalid);
  EXPECT_EQ(other->destroy_link(lid), invalid);
  {
    std::lock_guard guard(devices.instrument.mutex);
    EXPECT_TRUE(devices.instrument.messages.empty());
    EXPECT_EQ(devices.instrument.triggers, 0);
  }
  // Succeeds, so the other connection's destroy_link left the link alone. Afterwards the id is
  // dead for its owner as well.
  EXPECT_EQ(owner->destroy_link(lid), ok);
  EXPECT_EQ(owner->destroy_link(lid), invalid);
  EXPECT_EQ(owner->write(lid, "FREQ 1").first, invalid);
  EXPECT_EQ(devices.instrument.open_links, 0);
}

TEST_F(Vxi11ServerTest, TheLockKeepsOtherLinksOutAndTheyMayWaitForIt) {
  auto a = client();
  auto b = client();
  const auto la = a->create_link().lid;
  const auto lb = b->create_link().lid;
  const auto locked = code(DeviceError::DEVICE_LOCKED_BY_ANOTHER_LINK);
  EXPECT_EQ(a->unlock(la), code(DeviceError::NO_LOCK_HELD_BY_THIS_LINK));
  EXPECT_EQ(a->lock(la), ok);
  EXPECT_EQ(b->lock(lb), locked);
  // With WAITLOCK the call waits up to 50 ms for the lock and then fails with the same error as
  // the call that does not wait.
  EXPECT_EQ(b->lock(lb, FLAG_WAITLOCK, 50), locked);
  EXPECT_EQ(b->write(lb, "FREQ 1").first, locked);
  EXPECT_EQ(b->read(lb).error, locked);
  EXPECT_EQ(b->readstb(lb).first, locked);
  for (auto procedure : {CoreProcedure::DEVICE_TRIGGER, CoreProcedure::DEVICE_CLEAR, CoreProcedure::DEVICE_REMOTE,
                         CoreProcedure::DEVICE_LOCAL}) {
    EXPECT_EQ(b->generic(procedure, lb), locked);
  }
  // Asks for the lock as part of creating the link. With the lock taken and no waiting time, the
  // creation itself fails.
  EXPECT_EQ(b->create_link("inst0", true, 0).error, locked);
  // The holder works on; a waiting writer goes ahead once the lock is given back.
  EXPECT_EQ(a->write(la, "FREQ 2").first, ok);
  // From here until get() the client b belongs to the other thread, since a client has no locking
  // of its own; this thread uses a alone.
  auto waiting = std::async(std::launch::async, [&] { return b->write(lb, "FREQ 3", FLAG_END | FLAG_WAITLOCK, 5000); });
  // Time for the write to reach the server and start waiting, well below its lock time-out of 5
  // seconds.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(a->unlock(la), ok);
  EXPECT_EQ(waiting.get().first, ok);
  std::lock_guard guard(devices.instrument.mutex);
  EXPECT_EQ(devices.instrument.messages, (std::vector<std::string>{"FREQ 2", "FREQ 3"}));
}

TEST_F(Vxi11ServerTest, ALockWaitIsMeasuredOnTheClockService) {
  auto clock = std::make_shared<sim::FakeClock>();
  // Total fake seconds slept since the clock was made. It keeps growing, so the second check
  // expects the sum of both waits.
  auto slept = [&] {
    double total = 0;
    for (double seconds : clock->sleeps()) total += seconds;
    return total;
  };
  start({}, clock);
  auto a = client();
  auto b = client();
  a->lock(a->create_link().lid);
  const auto lb = b->create_link().lid;
  const auto start = std::chrono::steady_clock::now();
  // 60000 ms must appear as 60 seconds of sleeps on the fake clock, while the real time measured
  // below stays under 10 seconds.
  EXPECT_EQ(b->lock(lb, FLAG_WAITLOCK, 60000), code(DeviceError::DEVICE_LOCKED_BY_ANOTHER_LINK));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_NEAR(slept(), 60.0, 0.02);
  // Waits beyond the server's bound are cut to it.
  EXPECT_EQ(b->write(lb, "FREQ 1", FLAG_END | FLAG_WAITLOCK, 0xFFFFFFFF).first,
            code(DeviceError::DEVICE_LOCKED_BY_ANOTHER_LINK));
  EXPECT_NEAR(slept(), 60.0 + 120.0, 0.05);
}

TEST_F(Vxi11ServerTest, ALockHeldByAVanishedClientIsGivenBackWithItsConnection) {
  auto a = client();
  const auto la = a->create_link("inst0", true, 0);
  ASSERT_EQ(la.error, ok);
  EXPECT_EQ(lock.holder(), la.lid);
  a.reset();  // the client goes without destroy_link
  // The server notices the closed connection on its own thread, so the lock and the link go at
  // some later moment.
  EXPECT_TRUE(eventually([&] { return !lock.holder() && devices.instrument.open_links == 0; }));
  EXPECT_EQ(server->link_count(), 0u);
  auto b = client();
  EXPECT_EQ(b->lock(b->create_link().lid), ok);
}

TEST_F(Vxi11ServerTest, TheAbortChannelEndsAWaitingReadOfItsOwnHostsLink) {
  auto c = client();
  const Created link = c->create_link();
  // The call blocks until a reply comes, so it runs on its own thread, and c must not be used here
  // before the read has ended.
  auto reading = std::async(std::launch::async, [&] { return c->read(link.lid, 100, 0, 0, 60000); });
  std::this_thread::sleep_for(100ms);
  // Abort has its own port and connection, because the core connection is busy with the waiting
  // read.
  RpcClient abort_channel(static_cast<std::uint16_t>(link.abort_port));
  auto abort = [&](std::int32_t lid) {
    XdrEncoder args;
    args.write_int32(lid);
    const Answer answer = abort_channel.call(DEVICE_ASYNC_PROGRAM, DEVICE_ABORT, args.bytes());
    return XdrDecoder(answer.reply.results).read_int32();
  };
  // The XOR gives an id that differs from the real one; it must be refused and leave the read
  // waiting.
  EXPECT_EQ(abort(link.lid ^ 0x5A5A), code(DeviceError::INVALID_LINK_IDENTIFIER));
  EXPECT_EQ(abort(link.lid), ok);
  ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(reading.get().error, code(DeviceError::ABORT));
  // The link works on.
  c->write(link.lid, "X?");
  EXPECT_EQ(c->read(link.lid).data, "echo X?\n");
}

TEST_F(Vxi11ServerTest, StopEndsAReadThatWouldWaitAMinute) {
  auto c = client();
  const auto lid = c->create_link().lid;
  auto reading = std::async(std::launch::async, [&] {
    // Stopping may close the connection before a reply is sent, in which case read throws. That
    // counts as an ending too, so it becomes -1, which differs from ok.
    try {
      return c->read(lid, 100, 0, 0, 60000).error;
    } catch (const std::exception&) {
      return -1;
    }
  });
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  server->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
  EXPECT_NE(reading.get(), ok);
}

TEST_F(Vxi11ServerTest, LinksPerConnectionAndConnectionsAreBounded) {
  Vxi11ServerOptions options;
  options.max_links_per_connection = 2;
  options.core.max_connections = 2;
  start(options);
  auto a = client();
  EXPECT_EQ(a->create_link().error, ok);
  EXPECT_EQ(a->create_link().error, ok);
  EXPECT_EQ(a->create_link().error, code(DeviceError::OUT_OF_RESOURCES));
  auto b = client();
  auto third = client();
  // With a and b connected both places are taken. The third connection is opened and then closed
  // by the server, so the refusal shows as a close and not as a failed connect.
  EXPECT_TRUE(third->closed_within(2.0));
  EXPECT_EQ(b->create_link().error, ok);
  {
    std::lock_guard guard(devices.instrument.mutex);
    devices.instrument.refuse_links = true;
  }
  // b holds one link of its two, so this refusal comes from the device; the client sees the same
  // error as for the link bound.
  EXPECT_EQ(b->create_link().error, code(DeviceError::OUT_OF_RESOURCES));
}

TEST_F(Vxi11ServerTest, TheHostsAdmissionDecidesAndIsToldWhenAConnectionEnds) {
  std::atomic<int> admitted{0};
  std::atomic<int> released{0};
  Vxi11ServerOptions options;
  // The first loopback peer raises the count to 1 and is let in; the second raises it to 2 and is
  // refused.
  options.core.admission.admit = [&](link::Ipv4Address peer) { return peer == link::IPV4_LOOPBACK && ++admitted <= 1; };
  options.core.admission.release = [&](link::Ipv4Address) { ++released; };
  start(options);
  auto first = client();
  EXPECT_EQ(first->create_link().error, ok);
  auto refused = client();
  EXPECT_TRUE(refused->closed_within(2.0));
  // A refused connection must not be released: release pairs with a successful admit, or the
  // host's count would drift.
  EXPECT_EQ(released, 0);
  first.reset();
  EXPECT_TRUE(eventually([&] { return released == 1; }));
}

// Each hostile input ends in an RPC error or a closed connection; a client
// working beside it is served throughout, and no setting changes.
TEST_F(Vxi11ServerTest, HostileInputEndsInAnErrorOrAClosedConnectionAndOthersWorkOn) {
  auto bystander = client();
  const auto lid = bystander->create_link().lid;
  // A full round trip. Each call leaves one "OK?" in the device's record, which the expected list
  // at the end counts.
  auto bystander_works = [&] {
    bystander->write(lid, "OK?");
    return bystander->read(lid).data == "echo OK?\n";
  };

  struct Closing {
    const char* what;
    std::string bytes;
  };
  XdrEncoder huge_write;  // a device_write announcing more than a record may hold
  for (auto word : {1u, 1000u, 0u, 8u}) huge_write.write_uint32(word);
  // Lengths are spelled out because the bytes contain zeros. The first mark, 0x80000040, announces
  // a last fragment of 64 bytes, of which 9 follow; 0xFF four times announces 2147483647 bytes;
  // 200 zero words are empty fragments, none marked as the last.
  const std::vector<Closing> closing = {
      {"half-sent record", std::string("\x80\x00\x00\x40", 4) + "only part"},
      {"half-sent mark", std::string("\x80\x00", 2)},
      {"record beyond the bound", std::string("\xFF\xFF\xFF\xFF", 4)},
      {"endless empty fragments", std::string(4 * 200, '\0')},
      {"a reply instead of a call", frame_record(std::string("\0\0\0\1\0\0\0\1\0\0\0\0", 12))},
  };
  for (const auto& c : closing) {
    RpcClient attacker(server->core_port());
    attacker.send_raw(c.bytes);
    // Asked before waiting for the close, so the bystander is served while the broken connection
    // may still be open.
    EXPECT_TRUE(bystander_works()) << c.what;
    EXPECT_TRUE(attacker.closed_within(3.0)) << c.what;
  }

  // Garbage inside a well-formed record: an RPC error, the connection stays.
  CoreClient garbage(server->core_port());
  const auto own = garbage.create_link().lid;
  struct Refused {
    const char* what;
    std::uint32_t procedure;
    std::string arguments;
    AcceptStat expected;
  };
  // The oversized write has 16 bytes of leading words, then a length of 0x00010001 = 65537, one
  // above the 65536 that create_link announces; its 65540 data bytes are that length padded to a
  // multiple of four. The overlong name announces 256 bytes with none behind it.
  const std::vector<Refused> refused = {
      {"unknown procedure", 99, "", AcceptStat::PROC_UNAVAIL},
      {"device_write cut short", 11, std::string("\0\0\0\1\0\0", 6), AcceptStat::GARBAGE_ARGS},
      {"device_write data beyond maxRecvSize", 11,
       std::string(reinterpret_cast<const char*>("\0\0\0\0"), 4) + std::string(12, '\0') +
           std::string("\x00\x01\x00\x01", 4) + std::string(65540, 'x'),
       AcceptStat::GARBAGE_ARGS},
      {"create_link with a boolean of 7", 10, std::string("\0\0\0\1\0\0\0\7\0\0\0\0\0\0\0\0", 16),
       AcceptStat::GARBAGE_ARGS},
      {"device name longer than the message", 10, std::string("\0\0\0\1\0\0\0\0\0\0\0\0\0\0\1\0", 16),
       AcceptStat::GARBAGE_ARGS},
  };
  for (const auto& r : refused) {
    // Uses call, not core, because core fails the test when a call is not accepted.
    const Answer answer = garbage.call(DEVICE_CORE_PROGRAM, r.procedure, r.arguments);
    EXPECT_EQ(answer.reply.accept_stat, r.expected) << r.what;
  }
  EXPECT_EQ(garbage.call(0x0607B1, 30, "").reply.accept_stat, AcceptStat::PROG_UNAVAIL);
  EXPECT_EQ(garbage.call(DEVICE_CORE_PROGRAM, 10, "", 2).reply.accept_stat, AcceptStat::PROG_MISMATCH);
  garbage.write(own, "STILL?");
  EXPECT_EQ(garbage.read(own).data, "echo STILL?\n");
  EXPECT_TRUE(bystander_works());
  std::lock_guard guard(devices.instrument.mutex);
  // One "OK?" for each closed connection, then "STILL?" and the last "OK?": nothing of the
  // malformed input reached the instrument.
  std::vector<std::string> expected(closing.size(), "OK?");
  expected.push_back("STILL?");
  expected.push_back("OK?");
  EXPECT_EQ(devices.instrument.messages, expected);
}

}  // namespace
}  // namespace zyl::server::vxi11
