/*
 * Tests the keypad diagnostic tool at three levels: its number parser alone, the tool run inside
 * the test process, and the built program as a child process. In process, an environment struct
 * supplies the streams, the stop flag, the daemon connector and the pipe path, so the tool can
 * work against a fake daemon. A typical test waits until the tool is listening, sends traffic,
 * waits for the printed key, then stops the tool and checks its exit status and that handles and
 * connections are closed. Status 0 is a normal end, 1 a listener or driver ended by an error, and
 * 2 bad usage or an unusable daemon.
 */
#include "tools/keypad_diag/keypad_diag.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "frontpanel/keypad_codes.hpp"
#include "frontpanel_test_support.hpp"
#include "sim/frontpanel/fake_pigpio_daemon.hpp"
#include "sim/frontpanel/fake_tca8418.hpp"
#include "sim/frontpanel/i2c_waveform.hpp"
#include "tests/support/built_program.hpp"

namespace zyl::frontpanel {
namespace {

using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::eventually;
using testing::SharedOutput;

// Bit n stands for GPIO n, so the default pins 2 and 3 give 0b1100. The tool must ask the daemon
// for exactly this mask.
constexpr uint32_t I2C_PINS = (1U << DEFAULT_SDA_PIN) | (1U << DEFAULT_SCL_PIN);

// The tool run in process on its own thread, against the fake daemon.
class KeypadDiagTest : public ::testing::Test {
 protected:
  // The daemon and the test share one chip model, so a key pressed through chip_ is what the tool
  // reads over the daemon.
  KeypadDiagTest() { daemon_.add_i2c_device(1, 0x34, chip_); }
  // A failed ASSERT leaves the test early with the tool still running, and destroying a joinable
  // std::thread would terminate the process.
  ~KeypadDiagTest() override { finish(); }

  void launch(std::vector<std::string> args) {
    args.insert(args.begin(), "zyl-keypad-diag");
    // Kept in a member because the thread builds argv from pointers into these strings, which must
    // stay valid for the whole run.
    args_ = std::move(args);
    // The previous thread must be joined before another launch, since assigning to a joinable
    // std::thread terminates the process.
    thread_ = std::thread([this] {
      std::vector<const char*> argv;
      for (const auto& arg : args_) argv.push_back(arg.c_str());
      KeypadDiagEnvironment env;
      env.out = &out_;
      env.err = &err_;
      env.stop = &stop_;
      env.connector = pigpiod_connector(daemon_.address());
      env.notify_pipe_path = [this](int handle) { return daemon_.notify_pipe_path(handle); };
      status_ = run_keypad_diag(static_cast<int>(argv.size()), argv.data(), env);
    });
  }

  // Can be called twice: the second call skips the join and returns the same status. The join also
  // makes status_ readable without a lock. The stop flag stays set, so a tool launched after this
  // would see a stop request at once.
  int finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return status_;
  }

  // Plays a waveform into the notification pipe, then leaves the bus quiet.
  // One write: the listener cuts bursts at a real-time silence.
  void play(const sim::I2CWaveform& waveform) { daemon_.send_reports(waveform.reports()); }

  std::shared_ptr<sim::FakeTca8418> chip_ = std::make_shared<sim::FakeTca8418>();
  sim::FakePigpioDaemon daemon_;
  SharedOutput out_, err_;
  std::atomic<bool> stop_{false};
  std::vector<std::string> args_;
  std::thread thread_;
  int status_ = -1;
};

TEST_F(KeypadDiagTest, PassiveListenerPrintsKeysAndKnobStepsFromTraffic) {
  launch({"--show-activity"});
  // The daemon sends level reports from notify begin on, so traffic is played after that point.
  ASSERT_TRUE(daemon_.wait_for_notify_begin(I2C_PINS, 5));

  play(sim::I2CWaveform(1000).read_register(0x34, REG_KEY_EVENT_A, 0x83));
  // Waiting for the key before the next play keeps the two waveforms in separate bursts.
  ASSERT_TRUE(out_.wait_for("key=Enter"));
  // Two writes are needed for one step: 0x03 sets the reference and 0x02 is then one step
  // clockwise from it.
  play(sim::I2CWaveform(50000)
           .write_register(0x34, REG_GPIO_INT_LVL3, 0x03)
           .write_register(0x34, REG_GPIO_INT_LVL3, 0x02));
  ASSERT_TRUE(out_.wait_for("key=Knob CW"));
  // Stops the tool before the text is read, because the closing line is printed on the way out.
  EXPECT_EQ(finish(), 0);

  const std::string text = out_.text();
  EXPECT_THAT(text, HasSubstr("ZYL keypad pigpio notification listener started\n"
                              "SDA: BCM GPIO2 / physical pin 3\n"
                              "SCL: BCM GPIO3 / physical pin 5\n"
                              "Keypad address: 0x34\n"
                              "Sample edge: rising\n"
                              "Burst quiet time: 20 ms\n"
                              "This listener uses pigpio notifications and does not claim/reconfigure the pins.\n"
                              "Press one keypad button at a time. Ctrl+C to stop.\n\n"));
  EXPECT_THAT(text, ContainsRegex("\n[0-9:.]{12} key=Enter code=0x83\n"));
  EXPECT_THAT(text, ContainsRegex("\n[0-9:.]{12} key=Knob CW state=0x03->0x02\n"));
  EXPECT_THAT(text, ContainsRegex("\n[0-9:.]{12} notification activity total=[0-9]+\n"));
  EXPECT_THAT(text, ::testing::EndsWith("\n\nZYL keypad pigpio notification listener stopped\n"));
  EXPECT_EQ(err_.text(), "");
  EXPECT_EQ(daemon_.open_notify_handles(), 0) << "notification handle closed";
  // Polled, because the far end of a socket may learn of the close a little after the tool has
  // returned.
  EXPECT_TRUE(eventually([&] { return daemon_.live_connections() == 0; }));
}

TEST_F(KeypadDiagTest, PassiveOptionsShapeTheBanner) {
  launch({"--address", "52", "--sda-pin", "0", "--scl-pin", "1", "--sample-edge", "falling", "--quiet-ms", "7.5",
          "--show-knob-patterns"});
  // Pins 0 and 1 set the two lowest bits, which shows that the pin options reach the daemon and
  // not just the banner.
  ASSERT_TRUE(daemon_.wait_for_notify_begin(0b11, 5));
  EXPECT_EQ(finish(), 0);
  const std::string text = out_.text();
  EXPECT_THAT(text, HasSubstr("SDA: BCM GPIO0 / physical pin 3\nSCL: BCM GPIO1 / physical pin 5\n"));
  EXPECT_THAT(text, HasSubstr("Keypad address: 0x34\nSample edge: falling\nBurst quiet time: 7.5 ms\n"));
}

TEST_F(KeypadDiagTest, PassiveEndsWithAnErrorWhenTheDaemonGoes) {
  launch({});
  ASSERT_TRUE(daemon_.wait_for_notify_begin(I2C_PINS, 5));
  play(sim::I2CWaveform().read_register(0x34, REG_KEY_EVENT_A, 0x81));
  ASSERT_TRUE(out_.wait_for("key=Back"));  // listening
  daemon_.shutdown();
  // The error must appear before finish() raises the stop flag; otherwise the stop could end the
  // run first, with status 0.
  ASSERT_TRUE(err_.wait_for("ERROR"));
  EXPECT_EQ(finish(), 1);
  EXPECT_EQ(err_.text(), "ERROR: The notification pipe was closed by pigpiod.\n");
  EXPECT_THAT(out_.text(), Not(HasSubstr("listener stopped")));
}

TEST_F(KeypadDiagTest, NotifyOpenFailureExitsTwo) {
  daemon_.fail_notify_open(sim::FakePigpioDaemon::ERROR_NO_HANDLE);
  launch({});
  EXPECT_EQ(finish(), 2);
  EXPECT_EQ(err_.text(), "ERROR: pigpio notify_open failed: -24\n");
  // The notification handle is requested before the banner is printed, so a refusal leaves
  // standard output empty.
  EXPECT_EQ(out_.text(), "");
  EXPECT_TRUE(eventually([&] { return daemon_.live_connections() == 0; })) << "daemon connection closed";
}

TEST_F(KeypadDiagTest, PassiveBannerComesBeforeThePipeIsOpened) {
  KeypadDiagEnvironment env;
  env.out = &out_;
  env.err = &err_;
  env.connector = pigpiod_connector(daemon_.address());
  env.notify_pipe_path = [](int) { return std::string("/nonexistent/zyl/pigpio-pipe"); };
  const char* argv[] = {"zyl-keypad-diag"};
  // Runs on the test's own thread and without a stop flag, because the missing pipe ends the run
  // by itself. The handle is already open by then and has to be given back on this path too.
  EXPECT_EQ(run_keypad_diag(1, argv, env), 2);
  EXPECT_THAT(out_.text(), ::testing::StartsWith("ZYL keypad pigpio notification listener started\n"));
  EXPECT_THAT(out_.text(), HasSubstr("Press one keypad button at a time. Ctrl+C to stop.\n\n"));
  EXPECT_THAT(err_.text(), HasSubstr("/nonexistent/zyl/pigpio-pipe"));
  EXPECT_EQ(daemon_.open_notify_handles(), 0) << "notification handle closed";
  EXPECT_TRUE(eventually([&] { return daemon_.live_connections() == 0; }));
}

TEST_F(KeypadDiagTest, ActiveModeRunsTheDriver) {
  launch({"--active", "--poll-ms", "1"});
  ASSERT_TRUE(out_.wait_for("Ctrl+C to stop.\n\n"));
  chip_->press(1);
  ASSERT_TRUE(out_.wait_for("key=Back"));
  // The knob reference is 3 at this point, and 3 to 2 is one step clockwise.
  chip_->set_knob(2);
  ASSERT_TRUE(out_.wait_for("key=Knob CW"));
  EXPECT_EQ(finish(), 0);

  const std::string text = out_.text();
  EXPECT_THAT(text, ::testing::StartsWith("ZYL active TCA8418 front-panel diagnostic started\n"
                                        "I2C bus: 1; address: 0x34\n"
                                        "SPI is not opened or used by this driver.\n"
                                        "Press buttons and rotate the encoder. Ctrl+C to stop.\n\n"));
  EXPECT_THAT(text, ContainsRegex("\n[0-9:.]{12} key=Back code=0x81\n"));
  EXPECT_THAT(text, ContainsRegex("\n[0-9:.]{12} key=Knob CW\n"));
  EXPECT_THAT(text, ::testing::EndsWith("\n\nZYL active TCA8418 front-panel diagnostic stopped\n"));
  EXPECT_FALSE(chip_->is_open());
}

TEST_F(KeypadDiagTest, ActiveModeStopsOnAnError) {
  struct Case {
    std::vector<std::string> args;
    // Applied once the banner is out, so that start-up succeeds and the fault hits a running
    // driver. Null means that the arguments alone cause the failure.
    std::function<void(sim::FakeTca8418&)> fault;
    std::string error;
  };
  const Case cases[] = {
      {{"--active", "--address", "0x35"}, nullptr,
       "ERROR: Active front-panel diagnostic stopped: could not open I2C bus 1 address 0x35 (pigpio error -71)\n"},
      {{"--active"}, [](sim::FakeTca8418& chip) { chip.set_stuck_fifo(0x81); },
       "ERROR: Active front-panel diagnostic stopped: TCA8418 key-event FIFO did not drain\n"},
  };
  for (const auto& c : cases) {
    // A new chip takes over address 0x34 for each case, so no fault or register value carries over
    // from the case before.
    auto chip = std::make_shared<sim::FakeTca8418>();
    daemon_.add_i2c_device(1, 0x34, chip);
    out_.clear_text();
    err_.clear_text();
    launch(c.args);
    if (c.fault) {
      ASSERT_TRUE(out_.wait_for("Ctrl+C to stop."));
      c.fault(*chip);
    }
    ASSERT_TRUE(err_.wait_for("ERROR"));
    // Joins directly instead of through finish(): the error has to end the run without a stop
    // request, and stop_ must still be false for the next case.
    thread_.join();
    EXPECT_EQ(status_, 1);
    EXPECT_THAT(err_.text(), ::testing::EndsWith(c.error));
    EXPECT_FALSE(chip->is_open());
  }
}

TEST(KeypadDiagOptions, AddressesTakeThePrefixesOfIntegerLiterals) {
  struct Case {
    const char* text;
    std::optional<long> value;
  };
  // The prefixes are those of hexadecimal, octal and binary literals: 0o64 is 6 * 8 + 4 = 52. A
  // bare leading zero as in 052 is refused instead of read as octal. The limit is on the value and
  // not on the length, so a long run of zeros before 34 still gives 0x34.
  const Case cases[] = {{"52", 52},          {"0x34", 0x34},        {"0X34", 0x34}, {"0o64", 52},
                        {"0b110100", 52},    {"0", 0},              {"052", std::nullopt},
                        {"0x", std::nullopt}, {"-1", std::nullopt}, {"0b102", std::nullopt},
                        {"3a", std::nullopt}, {"", std::nullopt},
                        // Sixteen hex digits and more do not fit: refused, not wrapped.
                        {"0x7FFFFFFFFFFFFFFF", 0x7FFFFFFFFFFFFFFF}, {"0xFFFFFFFFFFFFFFFF", std::nullopt},
                        {"0x10000000000000034", std::nullopt}, {"99999999999999999999", std::nullopt},
                        {"0x0000000000000000034", 0x34}};
  for (const auto& c : cases) EXPECT_EQ(parse_prefixed_integer(c.text), c.value) << c.text;
}

TEST(KeypadDiagOptions, HelpAndUsageErrors) {
  SharedOutput out, err;
  KeypadDiagEnvironment env;
  env.out = &out;
  env.err = &err;
  env.connector = [] { return std::unique_ptr<PigpioConnection>(); };
  const char* help[] = {"zyl-keypad-diag", "--help"};
  EXPECT_EQ(run_keypad_diag(2, help, env), 0);
  for (const char* text : {"Decode ZYL keypad I2C using pigpio notifications.", "BCM SDA pin. Default: 2",
                           "I2C keypad address. Default: 0x34",
                           "Actively configure/read the TCA8418. This is the production GUI path and does not use SPI.",
                           "Interrupt-status polling interval for --active. Default: 2 ms",
                           "Decode after this many milliseconds with no new reports. Default: 20",
                           "Ignore repeated identical key bytes inside this many seconds. Default: 0.08"}) {
    EXPECT_THAT(out.text(), HasSubstr(text));
  }
  const char* bad_edge[] = {"zyl-keypad-diag", "--sample-edge", "middle"};
  EXPECT_EQ(run_keypad_diag(3, bad_edge, env), 2);
  // 0x100000034 fits a 64-bit long, but cut to 32 bits it would become 0x34, the keypad's own
  // address.
  for (const char* address : {"0x", "0xFFFFFFFFFFFFFFFF", "0x100000034"}) {
    // An address the driver's integer cannot hold must not wrap round to another device.
    const char* bad_address[] = {"zyl-keypad-diag", "--active", "--address", address};
    err.clear_text();
    EXPECT_EQ(run_keypad_diag(4, bad_address, env), 2) << address;
    // The null connector would lead to status 2 as well, so the message is what shows that the
    // address was refused.
    EXPECT_THAT(err.text(), HasSubstr("--address")) << address;
  }
}

TEST(KeypadDiagStartup, UnusableDaemonOrClientExitsTwoInBothModes) {
  struct Case {
    const char* what;
    PigpioConnector connector;
    std::string error;
  };
  const Case cases[] = {
      {"daemon not reachable", [] { return std::unique_ptr<PigpioConnection>(); },
       "ERROR: Could not connect to pigpiod.\nStart it on the Pi with: sudo systemctl start pigpiod\n"},
      {"client library missing",
       []() -> std::unique_ptr<PigpioConnection> { throw PigpioClientMissing("libpigpiod_if2.so.1"); },
       "ERROR: The pigpio client library is not installed (libpigpiod_if2.so.1).\n"
       "Install it on the Pi with: sudo apt install libpigpiod-if2-1\n"},
  };
  for (const auto& c : cases) {
    // --show-raw stands for the passive mode, which is what runs when --active is absent.
    for (const char* mode : {"--show-raw", "--active"}) {
      SharedOutput out, err;
      KeypadDiagEnvironment env;
      env.out = &out;
      env.err = &err;
      env.connector = c.connector;
      const char* argv[] = {"zyl-keypad-diag", mode};
      EXPECT_EQ(run_keypad_diag(2, argv, env), 2) << c.what << " " << mode;
      EXPECT_EQ(err.text(), c.error) << c.what << " " << mode;
      EXPECT_EQ(out.text(), "") << c.what << " " << mode;
    }
  }
}

// The installed program, as an operator runs it.
class KeypadDiagProgram : public ::testing::Test {
 protected:
  // The test owns both read ends and has to close them, and it must reap the process through
  // wait_exit().
  struct Child {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
  };

  static Child spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int out_pipe[2], err_pipe[2];
    EXPECT_EQ(::pipe(out_pipe), 0);
    EXPECT_EQ(::pipe(err_pipe), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out_pipe[1], 1);
      ::dup2(err_pipe[1], 2);
      ::close(out_pipe[0]);
      ::close(err_pipe[0]);
      // putenv() keeps the pointer and makes no copy. The strings live in the child's own memory
      // until execvp() replaces it.
      for (const auto& setting : env) ::putenv(const_cast<char*>(setting.c_str()));
      std::vector<char*> argv;
      const std::vector<std::string> program = zyl::testing::built_program_command("zyl-keypad-diag");
      for (const auto& word : program) argv.push_back(const_cast<char*>(word.c_str()));
      for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The parent has closed its write ends by now. If it kept them, a reader would not see end of
    // file when the child exits.
    return {pid, out_pipe[0], err_pipe[0]};
  }

  // Reads a pipe until it closes or the text appears.
  static std::string read_until(int fd, const std::string& needle, double seconds = 10) {
    std::string text;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    while (std::chrono::steady_clock::now() < end) {
      char buffer[512];
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
        // An empty needle is not searched for, so the call then reads to end of file or to the
        // deadline.
        if (!needle.empty() && text.find(needle) != std::string::npos) break;
      } else if (got == 0) {
        break;
      } else {
        // The descriptor is non-blocking, so a read with nothing waiting fails at once and is
        // tried again after a short pause.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    return text;
  }

  static int wait_exit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal yields -1, which differs from any exit status the tests expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(KeypadDiagProgram, ExitsTwoWhenNoDaemonAnswers) {
  const auto child = spawn({}, {"PIGPIO_ADDR=127.0.0.1", "PIGPIO_PORT=" + std::to_string(sim::unused_loopback_port())});
  // Reading to end of file before waitpid() gives the complete text and keeps a full pipe from
  // blocking the child.
  const std::string err = read_until(child.err_fd, "");
  EXPECT_EQ(wait_exit(child.pid), 2);
  EXPECT_EQ(err, "ERROR: Could not connect to pigpiod.\nStart it on the Pi with: sudo systemctl start pigpiod\n");
  ::close(child.out_fd);
  ::close(child.err_fd);
}

TEST_F(KeypadDiagProgram, PassiveRunEndsCleanlyOnInterrupt) {
  sim::FakePigpioDaemon daemon;
  const auto child = spawn({}, {"PIGPIO_ADDR=127.0.0.1", "PIGPIO_PORT=" + daemon.port_text(),
                                "ZYL_PIGPIO_PIPE_DIR=" + daemon.pipe_directory()});
  ASSERT_TRUE(daemon.wait_for_notify_begin(I2C_PINS, 10));
  // 0xB6 without the press bit is 54, and 54 - 1 = 53 is row 5, column 3.
  daemon.send_reports(sim::I2CWaveform().read_register(0x34, REG_KEY_EVENT_A, 0xB6).reports());
  std::string out = read_until(child.out_fd, "key=Down");
  ::kill(child.pid, SIGINT);
  // The first read stops at the key, so this one appends what the program prints after the
  // interrupt, up to end of file.
  out += read_until(child.out_fd, "");
  EXPECT_EQ(wait_exit(child.pid), 0);
  EXPECT_THAT(out, ContainsRegex("\n[0-9:.]{12} key=Down code=0xB6\n"));
  EXPECT_THAT(out, ::testing::EndsWith("\nZYL keypad pigpio notification listener stopped\n"));
  EXPECT_EQ(daemon.open_notify_handles(), 0);
  ::close(child.out_fd);
  ::close(child.err_fd);
}

}  // namespace
}  // namespace zyl::frontpanel
