/*
 * Checks the serial link from both ends: ZYLConnection against a scripted line, and
 * PosixSerialPort against a real pseudo-terminal. In the fixture a fake opener hands the shared
 * line to the connection, so a test can script answers and inspect what was sent, while a fake
 * clock records waits instead of spending them. A query discards old input, keeps its distance
 * from the previous exchange, sends one line and reads one answer. Time-outs and port errors close
 * the link and inform the fault handler; rejected and malformed commands leave it open. The last
 * test joins the two halves by running a connection over a pseudo-terminal.
 */
#include <gtest/gtest.h>

#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "instrument/constants.hpp"
#include "instrument/posix_serial_port.hpp"
#include "instrument/zyl_connection.hpp"
#include "instrument/log_capture.hpp"
#include "instrument/fake_serial.hpp"
#include "sim/fake_clock.hpp"

namespace zyl::instrument {
namespace {

using testing::capture_logger;
using testing::CaptureSink;
using testing::fake_opener;
using testing::FakeInstrument;
using testing::FakeLine;
using spdlog::level::level_enum;

// The line, clock and sink are shared pointers because the connection uses them too while the test
// still reads them. The connection is declared last and so destroyed first, when everything it was
// given still exists.
struct ConnectionFixture : ::testing::Test {
  std::shared_ptr<FakeLine> line = std::make_shared<FakeLine>();
  FakeInstrument instrument;
  std::shared_ptr<sim::FakeClock> clock = std::make_shared<sim::FakeClock>();
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<CaptureSink> sink;
  std::unique_ptr<ZYLConnection> connection;

  void SetUp() override {
    std::tie(logger, sink) = capture_logger();
    // The instrument has to be on the line before a test opens the connection, or the first
    // command would have nobody to answer it.
    instrument.attach(*line);
    connection = std::make_unique<ZYLConnection>(false, logger, fake_opener(line), clock);
  }
  void open() { connection->connect("/dev/ttyFAKE0"); }
};

TEST_F(ConnectionFixture, OpensWithTheInstrumentLineSettings) {
  EXPECT_FALSE(connection->available());
  EXPECT_EQ(connection->port(), std::nullopt);
  EXPECT_TRUE(line->opened.empty()) << "construction must not open anything";
  open();
  ASSERT_EQ(line->opened.size(), 1u);
  EXPECT_EQ(line->opened[0].port, "/dev/ttyFAKE0");
  EXPECT_EQ(line->opened[0].baud_rate, 115200);
  EXPECT_EQ(line->opened[0].read_timeout_seconds, 3.5);
  EXPECT_EQ(line->opened[0].write_timeout_seconds, 3.5);
  EXPECT_TRUE(connection->available());
  EXPECT_EQ(connection->port(), "/dev/ttyFAKE0");
  EXPECT_TRUE(sink->contains(level_enum::info, "Connecting to /dev/ttyFAKE0"));
  EXPECT_TRUE(sink->contains(level_enum::info, "Serial connection opened: /dev/ttyFAKE0"));

  try {
    // A second connect is refused and must leave the first link open, as the check after it shows.
    open();
    ADD_FAILURE();
  } catch (const CommunicationError& error) {
    EXPECT_STREQ(error.what(), "A serial connection is already open");
  }
  EXPECT_TRUE(connection->available());
}

TEST_F(ConnectionFixture, OpenFailureIsACommunicationErrorAndLeavesItClosed) {
  line->open_error = "could not open port /dev/ttyFAKE0: No such file or directory";
  try {
    open();
    ADD_FAILURE();
  } catch (const CommunicationError& error) {
    EXPECT_STREQ(error.what(),
                 "Unable to open /dev/ttyFAKE0: could not open port /dev/ttyFAKE0: No such file or directory");
  }
  // A failed open leaves no port name behind, unlike a link that is lost after it was opened.
  EXPECT_FALSE(connection->available());
  EXPECT_EQ(connection->port(), std::nullopt);
}

TEST_F(ConnectionFixture, QuerySendsOneLineAfterDiscardingInputAndStripsTheAnswer) {
  open();
  instrument.queued["OUTP:STAT?"] = {"ON"};
  EXPECT_EQ(connection->query("OUTP:STAT?"), "ON");
  EXPECT_EQ(line->raw_writes, std::vector<std::string>{"OUTP:STAT?\n"});
  // Input is discarded once per query, so a late answer to an earlier command is not taken for the
  // answer to this one.
  EXPECT_EQ(line->discards, 1);
  EXPECT_TRUE(sink->contains(level_enum::info, "SCPI >> OUTP:STAT?"));
  EXPECT_TRUE(sink->contains(level_enum::info, "SCPI << ON"));

  // Answers without a line feed (read time-out with data) and with stray
  // bytes outside ASCII.
  line->device = [](const std::string&) { return std::string("  5.02"); };
  // The second argument moves both log lines of the exchange from info to debug level.
  EXPECT_EQ(connection->query("*SYSVOLTS?", true), "5.02");
  EXPECT_TRUE(sink->contains(level_enum::debug, "SCPI >> *SYSVOLTS?"));
  EXPECT_TRUE(sink->contains(level_enum::debug, "SCPI << 5.02"));
  // The line ending is stripped, and the byte outside ASCII arrives as the UTF-8 replacement
  // character instead of failing the query.
  line->device = [](const std::string&) { return std::string("A\xff\r\n"); };
  EXPECT_EQ(connection->query("X?"), "A\xEF\xBF\xBD");

  connection->write("OUTP:STAT OFF");
  EXPECT_EQ(line->raw_writes.back(), "OUTP:STAT OFF\n");
}

TEST_F(ConnectionFixture, CommandsAreSpacedFromTheEndOfThePreviousExchange) {
  open();
  connection->query("OUTP:STAT?");
  EXPECT_TRUE(clock->sleeps().empty()) << "the first command after opening is not delayed";
  connection->query("OUTP:STAT?");
  ASSERT_EQ(clock->sleeps().size(), 1u);
  // The clock stands still during a fake exchange, so the full gap of 35 ms is still due.
  EXPECT_NEAR(clock->sleeps()[0], 0.035, 1e-9);

  clock->clear_sleeps();
  // 20 ms of the 35 have already passed, which leaves 15 to wait. The gap is the same whether a
  // write or a query follows.
  clock->advance(0.020);
  connection->write("OUTP:STAT OFF");
  ASSERT_EQ(clock->sleeps().size(), 1u);
  EXPECT_NEAR(clock->sleeps()[0], 0.015, 1e-9);

  clock->clear_sleeps();
  // After 100 ms the gap is over, and then sleep is not called at all, not even with zero.
  clock->advance(0.100);
  connection->query("OUTP:STAT?");
  EXPECT_TRUE(clock->sleeps().empty());
}

TEST_F(ConnectionFixture, RejectionInAnyCaseKeepsTheLinkUp) {
  open();
  // The rejection marker is recognised in lower case as well. It raises an error, but the
  // instrument did answer, so the port stays open.
  instrument.queued["*BUZZER?"] = {"[badcommand]"};
  try {
    connection->query("*BUZZER?");
    ADD_FAILURE();
  } catch (const BadCommandError& error) {
    EXPECT_STREQ(error.what(), "Device rejected command: *BUZZER?");
  }
  EXPECT_TRUE(connection->available());
  EXPECT_TRUE(sink->contains(level_enum::warn, "SCPI !! Device rejected command: *BUZZER?"));
  // A rejected query still counts as a finished exchange for the spacing.
  connection->query("OUTP:STAT?");
  EXPECT_EQ(clock->sleeps().size(), 1u);
}

// A missing answer leaves the state of the line unknown, so the port is closed. The fault handler
// is told and the caller still gets the exception. The port name survives the loss and is cleared
// only by an explicit disconnect.
TEST_F(ConnectionFixture, TimeOutClosesThePortKeepsItsNameAndTellsTheHandlerOnce) {
  open();
  std::vector<std::string> faults;
  connection->set_fault_handler([&](const CommunicationError& error) { faults.emplace_back(error.what()); });
  instrument.queued["*SYSVOLTS?"] = {FakeInstrument::TIMEOUT};
  EXPECT_THROW(connection->query("*SYSVOLTS?"), CommandTimeoutError);
  EXPECT_EQ(faults, std::vector<std::string>{"Timed out waiting for response to *SYSVOLTS?"});
  EXPECT_FALSE(connection->available());
  EXPECT_EQ(connection->port(), "/dev/ttyFAKE0");
  EXPECT_EQ(line->closes, 1);
  EXPECT_TRUE(sink->contains(level_enum::err, "Lost communication: Timed out waiting for response to *SYSVOLTS?"));

  try {
    // With the link already down, the query fails before anything is sent and without calling the
    // handler a second time.
    connection->query("OUTP:STAT?");
    ADD_FAILURE();
  } catch (const CommunicationError& error) {
    EXPECT_STREQ(error.what(), "Serial connection is unavailable");
  }
  EXPECT_EQ(faults.size(), 1u) << "an unavailable link is not a new fault";

  // A lost link can be opened again.
  open();
  // Opening again needs no disconnect first, since the fault has already closed the port.
  EXPECT_TRUE(connection->available());
  connection->disconnect();
  EXPECT_EQ(connection->port(), std::nullopt);
}

TEST_F(ConnectionFixture, PortErrorsAreWrappedWithTheirCause) {
  open();
  int calls = 0;
  connection->set_fault_handler([&](const CommunicationError&) { ++calls; });
  instrument.failing.insert("OUTP:STAT OFF");
  try {
    connection->write("OUTP:STAT OFF");
    ADD_FAILURE();
  } catch (const CommunicationError& error) {
    EXPECT_STREQ(error.what(), "Communication failed: Input/output error");
    // The port's own error travels inside the communication error as a nested exception. The cast
    // works because the error is caught by reference; catching by value would slice that part off.
    const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
    ASSERT_NE(nested, nullptr);
    EXPECT_THROW(nested->rethrow_nested(), SerialPortError);
  }
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(connection->available());

  // Removing the handler: the next fault tells nobody.
  connection->set_fault_handler(nullptr);
  open();
  // This time the port fails during a query instead of a write. The exception still reaches the
  // caller, while the count stays at 1 because no handler is set.
  instrument.queued["A?"] = {FakeInstrument::PORT_ERROR};
  EXPECT_THROW(connection->query("A?"), CommunicationError);
  EXPECT_EQ(calls, 1);
}

TEST_F(ConnectionFixture, MalformedCommandsAreRefusedBeforeAnythingIsSent) {
  open();
  // A line feed inside a command would end it early and send the rest as a second one: the first
  // case would switch the output on. These are errors of the calling code, so they appear as
  // std::invalid_argument and not as a communication fault.
  const std::pair<std::string, std::string> cases[] = {
      {"FREQ:CW 1\nOUTP:STAT ON", "A command may not contain line terminators"},
      {"OUTP:STAT ON\r", "A command may not contain line terminators"},
      {"\n", "A command may not contain line terminators"},
      {"*UNITNAME caf\xC3\xA9", "A command may only contain ASCII characters"},
  };
  for (const auto& [command, message] : cases) {
    // Queries and writes must apply the same checks, so each command goes through both.
    for (bool as_query : {true, false}) {
      try {
        if (as_query)
          connection->query(command);
        else
          connection->write(command);
        ADD_FAILURE() << command;
      } catch (const std::invalid_argument& error) {
        EXPECT_EQ(error.what(), message);
      }
    }
  }
  EXPECT_TRUE(line->raw_writes.empty());
  EXPECT_TRUE(connection->available());
  // Eight refusals in a row cause no wait, so a refused command does not count as an exchange for
  // the spacing.
  EXPECT_TRUE(clock->sleeps().empty());
}

TEST_F(ConnectionFixture, ClosingIsHarmlessWhenNothingIsOpen) {
  // Without a port the call still logs one line, with "None" in place of the name.
  connection->disconnect();
  auto records = sink->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text, "Disconnected from None");
  open();
  connection->disconnect();
  EXPECT_EQ(line->closes, 1);
  EXPECT_TRUE(sink->contains(level_enum::info, "Disconnected from /dev/ttyFAKE0"));
  EXPECT_FALSE(connection->available());
}

TEST(ConnectionDryRun, AnswersFromTheFixedTableWithoutAPort) {
  auto [logger, sink] = capture_logger();
  auto clock = std::make_shared<sim::FakeClock>();
  bool opened = false;
  // The opener only records that it was called. Its null result is never used, because dry-run
  // mode must not open a port.
  ZYLConnection connection(true, logger, [&](const SerialSettings&) -> std::unique_ptr<SerialPort> {
    opened = true;
    return nullptr;
  }, clock);
  EXPECT_EQ(connection.discover(), std::vector<std::string>{"dry-run://ZYL-7220"});
  connection.connect("anything");
  EXPECT_FALSE(opened);
  EXPECT_TRUE(connection.available());
  EXPECT_TRUE(sink->contains(level_enum::info, "Dry-run connection opened: anything"));
  EXPECT_EQ(connection.query("OUTP:STAT?"), "OFF");
  EXPECT_TRUE(sink->contains(level_enum::info, "SCPI >> OUTP:STAT? [dry-run]"));
  // A query that the dry-run connection has no answer for is rejected as an instrument would
  // reject an unknown command.
  EXPECT_THROW(connection.query("*BUZZER?"), BadCommandError);
  EXPECT_THROW(connection.query("*UNITNAME?"), BadCommandError);
  // The write is accepted but changes nothing: the query after it still returns the fixed
  // 1000000000HZ, not the 2 GHz just set.
  connection.write("FREQ:CW 2000000000Hz");
  EXPECT_EQ(connection.query("FREQ:CW?"), "1000000000HZ");
  EXPECT_FALSE(clock->sleeps().empty()) << "spacing applies in dry-run mode too";
  connection.disconnect();
  EXPECT_FALSE(connection.available());
}

TEST(ConnectionDiscovery, StableLinksFirstAndEachDeviceOnce) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("zyl_discovery_" + std::to_string(::getpid()));
  fs::remove_all(root);
  // Plain files are enough in place of devices, because discovery compares paths and opens none of
  // them.
  fs::create_directories(root / "by-id");
  std::ofstream(root / "ttyUSB0").put('x');
  std::ofstream(root / "ttyACM0").put('x');
  std::ofstream(root / "ttyS0").put('x');
  fs::create_symlink(root / "ttyUSB0", root / "by-id" / "usb-B-if00");
  fs::create_symlink(root / "ttyUSB0", root / "by-id" / "usb-A-if00");
  fs::create_symlink(root / "ttyACM0", root / "by-id" / "usb-C-if00");
  fs::create_symlink(root / "missing", root / "by-id" / "usb-D-dangling");

  auto [logger, sink] = capture_logger();
  ZYLConnection connection(false, logger);
  const std::string dir = root.string();
  // Replaces both sources, the directory of stable links and the platform's port list. The
  // function is kept by the connection and called later, so it holds its own copy of the path.
  connection.set_discovery_sources(root / "by-id", [dir] {
    return std::vector<std::string>{dir + "/ttyS0", dir + "/ttyUSB0", dir + "/ttyACM0"};
  });
  // Links come first, in name order, and each device appears once. usb-B points to the same file
  // as usb-A and is dropped, as are ttyUSB0 and ttyACM0, already covered by links. The dangling
  // link stays, and ttyS0 comes last because no link leads to it.
  const std::vector<std::string> expected{
      dir + "/by-id/usb-A-if00", dir + "/by-id/usb-C-if00", dir + "/by-id/usb-D-dangling", dir + "/ttyS0"};
  EXPECT_EQ(connection.discover(), expected);
  EXPECT_TRUE(sink->contains_prefix(level_enum::info, "Discovered serial candidates: ['" + dir + "/by-id/usb-A-if00', "));

  // Without the by-id directory only the platform list counts.
  connection.set_discovery_sources(root / "absent", [dir] { return std::vector<std::string>{dir + "/ttyS0"}; });
  EXPECT_EQ(connection.discover(), std::vector<std::string>{dir + "/ttyS0"});
  fs::remove_all(root);
}

TEST(ConnectionThreads, ConcurrentQueriesNeverInterleave) {
  auto line = std::make_shared<FakeLine>();
  // Dropping the last character removes the question mark, so "Q2_7?" is answered with
  // "Q2_7-answer". Each answer thus identifies its own query, and one handed to the wrong thread
  // shows up as a mismatch.
  line->device = [](const std::string& command) { return command.substr(0, command.size() - 1) + "-answer\n"; };
  auto clock = std::make_shared<sim::FakeClock>();
  auto [logger, sink] = capture_logger();
  ZYLConnection connection(false, logger, fake_opener(line), clock);
  connection.connect("/dev/ttyFAKE0");
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes it while the threads are
    // running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string command = "Q" + std::to_string(t) + "_" + std::to_string(i);
        if (connection.query(command + "?") != command + "-answer") ++mismatches;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  // Four threads with 50 queries each must leave 200 whole lines. The fake clock keeps the spacing
  // between them from costing real time.
  EXPECT_EQ(line->lines().size(), 200u);
}

// A pseudo-terminal pair: the port under test opens the slave side.
struct Pty {
  // Both descriptors belong to this object and are closed by its destructor, so it is used in
  // place and not copied.
  int master = -1;
  // Kept open for the whole test. If the port under test held the only slave descriptor, closing
  // it would hang up the terminal and reads on the master would fail.
  int slave = -1;
  std::string path;
  Pty() {
    char name[256];
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    path = name;
  }
  ~Pty() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
  // Blocks until exactly `count` bytes have come, since one read may return fewer. Each read is
  // limited to what is still missing, so bytes of a later message stay queued. The result is
  // shorter only after an error or end of file.
  std::string read_master(std::size_t count) {
    std::string out;
    while (out.size() < count) {
      char buffer[64];
      const ssize_t n = ::read(master, buffer, std::min(sizeof buffer, count - out.size()));
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
  void write_master(const std::string& bytes) { ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  // The terminal hands bytes from master to slave on a kernel worker, a
  // moment after the write; waits until `count` bytes are there to read.
  bool slave_has(int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int waiting = 0;
    // FIONREAD reports the waiting bytes without consuming them, so the port can still read them.
    // The deadline turns lost data into a failed check instead of a hang.
    while (::ioctl(slave, FIONREAD, &waiting) == 0 && waiting < count && std::chrono::steady_clock::now() < deadline) {
      ::usleep(1000);
    }
    return waiting >= count;
  }
};

// The read time-out is short because the tests deliberately let reads run into it.
SerialSettings pty_settings(const std::string& path, int baud = 115200) {
  SerialSettings settings;
  settings.port = path;
  settings.baud_rate = baud;
  settings.read_timeout_seconds = 0.2;
  settings.write_timeout_seconds = 0.5;
  return settings;
}

TEST(PosixSerialPort, ExchangesLinesOnAPseudoTerminal) {
  Pty pty;
  // The second round reopens the same terminal, which shows that closing released it and that the
  // new speed replaces the old.
  for (int baud : {115200, 230400}) {
    PosixSerialPort port(pty_settings(pty.path, baud));
    termios tty{};
    // Terminal settings belong to the device and not to a descriptor, so the test's own slave
    // descriptor shows what the port has set: eight data bits, no parity, one stop bit, no
    // hardware flow control.
    ASSERT_EQ(::tcgetattr(pty.slave, &tty), 0);
    EXPECT_EQ(tty.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tty.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(::cfgetospeed(&tty), baud == 115200 ? static_cast<speed_t>(B115200) : static_cast<speed_t>(B230400));

    port.write("*IDN?\n");
    EXPECT_EQ(pty.read_master(6), "*IDN?\n");

    pty.write_master("first\r\nsecond\n");
    // Both lines, 7 bytes each, are waiting before the first read. That read must return only the
    // first, and the second must not be lost.
    ASSERT_TRUE(pty.slave_has(14));
    EXPECT_EQ(port.read_line(), "first\r\n");
    EXPECT_EQ(port.read_line(), "second\n");

    // Partial line at the time-out, then nothing at all.
    pty.write_master("5.02");
    ASSERT_TRUE(pty.slave_has(4));
    // At the time-out a partial line is returned as it is. An empty string, not an exception, says
    // that nothing came.
    EXPECT_EQ(port.read_line(), "5.02");
    EXPECT_EQ(port.read_line(), "");

    // Stale input is dropped.
    pty.write_master("stale\n");
    // Without this wait the stale bytes could arrive after the discard and be read as the answer.
    ASSERT_TRUE(pty.slave_has(6));
    port.discard_input();
    pty.write_master("fresh\n");
    ASSERT_TRUE(pty.slave_has(6));
    EXPECT_EQ(port.read_line(), "fresh\n");

    port.close();
    // Closing twice has no effect, but reading from a closed port throws.
    port.close();
    EXPECT_THROW(port.read_line(), SerialPortError);
  }
}

TEST(PosixSerialPort, OpeningFailuresAreSerialPortErrors) {
  EXPECT_THROW(PosixSerialPort(pty_settings("/nonexistent/ttyZYL")), SerialPortError);
  Pty pty;
  // The path is a working terminal, so the unsupported rate is the only reason to fail.
  EXPECT_THROW(PosixSerialPort(pty_settings(pty.path, 12345)), SerialPortError);
  // A regular file is not a terminal.
  const auto file = std::filesystem::temp_directory_path() / ("zyl_not_a_tty_" + std::to_string(::getpid()));
  // The file exists and can be opened, so the refusal has to come from the terminal setup.
  std::ofstream(file).put('x');
  EXPECT_THROW(PosixSerialPort(pty_settings(file.string())), SerialPortError);
  std::filesystem::remove(file);
}

TEST(PosixSerialPort, ConnectionQueriesAnInstrumentBehindAPseudoTerminal) {
  Pty pty;
  // The query blocks until it is answered, so the instrument side needs its own thread. It reads
  // exactly the 11 bytes of "OUTP:STAT?" and its line feed before it replies.
  std::thread responder([&] {
    const std::string command = pty.read_master(11);
    if (command == "OUTP:STAT?\n") pty.write_master("ON\r\n");
  });
  auto [logger, sink] = capture_logger();
  // Without an opener or a clock the connection uses its defaults, so connect opens the
  // pseudo-terminal as a real serial port.
  ZYLConnection connection(false, logger);
  connection.connect(pty.path);
  EXPECT_EQ(connection.query("OUTP:STAT?"), "ON");
  responder.join();
  connection.disconnect();
  EXPECT_FALSE(connection.available());
}

}  // namespace
}  // namespace zyl::instrument
