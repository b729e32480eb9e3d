/*
 * Decodes front-panel key activity for a technician, in one of two ways. The passive path listens
 * to pigpio level notifications on the I2C pins, collects them into bursts and decodes a burst
 * once the line has been quiet; the active path drives the TCA8418 itself and polls it. Options
 * are parsed first, then a connection is made, and one path runs until a stop request or an error.
 * Exit status 0 is a requested stop or help, 2 a usage or setup failure, and 1 a failure once the
 * chosen path has started.
 */
#include "tools/keypad_diag/keypad_diag.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <vector>

#include "frontpanel/burst_decoder.hpp"
#include "frontpanel/tca8418_front_panel.hpp"

namespace zyl::frontpanel {

namespace {

struct DiagOptions {
  int sda_pin = DEFAULT_SDA_PIN;
  int scl_pin = DEFAULT_SCL_PIN;
  long address = DEFAULT_ADDRESS;
  bool show_raw = false;
  bool show_bits = false;
  bool show_events = false;
  bool show_unknown = false;
  bool show_activity = false;
  bool active = false;
  int i2c_bus = DEFAULT_I2C_BUS;
  double poll_ms = 2.0;
  bool show_knob_patterns = false;
  int event_limit = 120;
  std::string sample_edge = "rising";
  double quiet_ms = 20.0;
  double debounce = DEFAULT_DEBOUNCE_SECONDS;
};

// Upper limit on one wait, shared by the sliced pause and the pipe poll, so a stop request is
// normally noticed within about 50 ms.
constexpr double POLL_WAIT_SECONDS = 0.05;
constexpr std::size_t PIPE_READ_SIZE = 4096;

class Runner {
 public:
  // Keeps references only, so the options and the environment must outlive the runner.
  Runner(const DiagOptions& options, KeypadDiagEnvironment& env) : options_(options), env_(env) {}

  int run();

 private:
  std::ostream& out() { return *env_.out; }
  std::ostream& err() { return *env_.err; }
  // Without a stop flag the loops end only on an error.
  bool stopping() const { return env_.stop != nullptr && env_.stop->load(); }
  void pause(double seconds);
  int run_active(PigpioConnection& pi);
  int run_passive(PigpioConnection& pi);
  int listen(PigpioConnection& pi, int handle, int pipe_fd);

  const DiagOptions& options_;
  KeypadDiagEnvironment& env_;
};

// A clock other than the system one gets the whole interval in a single sleep call, so a
// substitute clock sees the exact value that was asked for.
void Runner::pause(double seconds) {
  if (env_.clock != instrument::system_clock()) {
    env_.clock->sleep(seconds);
    return;
  }
  // Short slices, so a stop request is seen quickly whatever the interval.
  const double end = env_.clock->monotonic() + seconds;
  // The remaining time is taken from the clock on each pass, so a sleep that overruns shortens the
  // next one. A pause of 0.12 s becomes slices of about 50, 50 and 20 ms.
  for (double left = seconds; left > 0 && !stopping(); left = end - env_.clock->monotonic()) {
    env_.clock->sleep(std::min(left, POLL_WAIT_SECONDS));
  }
}

int Runner::run() {
  std::unique_ptr<PigpioConnection> pi;
  try {
    // Without a supplied connector, pigpiod_connector() returns one and the second pair of
    // parentheses calls it.
    pi = env_.connector ? env_.connector() : pigpiod_connector()();
  } catch (const PigpioClientMissing& error) {
    err() << "ERROR: The pigpio client library is not installed (" << error.what() << ").\n"
          << "Install it on the Pi with: sudo apt install libpigpiod-if2-1\n"
          << std::flush;
    return 2;
  }
  // Covers both a connector that returned nothing and a connection object that is not connected.
  if (!pi || !pi->connected()) {
    err() << "ERROR: Could not connect to pigpiod.\n"
          << "Start it on the Pi with: sudo systemctl start pigpiod\n"
          << std::flush;
    return 2;
  }
  return options_.active ? run_active(*pi) : run_passive(*pi);
}

// Errors thrown while opening or polling are turned into status 1 here, so the panel and the
// connection are still shut down in order.
int Runner::run_active(PigpioConnection& pi) {
  FrontPanelOptions panel_options;
  panel_options.i2c_bus = options_.i2c_bus;
  panel_options.address = static_cast<int>(options_.address);
  panel_options.debounce_seconds = options_.debounce;
  panel_options.show_unknown = options_.show_unknown;
  panel_options.clock = env_.clock;
  panel_options.out = env_.out;
  panel_options.err = env_.err;
  // A key that comes without a code prints only its name; code 31 adds " code=0x1F".
  auto print_key = [this](std::string_view name, std::optional<int> code) {
    const std::string detail = code ? fmt::format(" code=0x{:02X}", *code) : std::string();
    out() << fmt::format("{} key={}{}\n", timestamp(), name, detail) << std::flush;
  };

  int status = 0;
  {
    // The inner block ends the panel's life before pi.stop(), since the panel was built on that
    // connection.
    TCA8418FrontPanel panel(pi, print_key, panel_options);
    try {
      panel.open();
      out() << "ZYL active TCA8418 front-panel diagnostic started\n"
            << fmt::format("I2C bus: {}; address: 0x{:02X}\n", options_.i2c_bus, options_.address)
            << "SPI is not opened or used by this driver.\n"
            << "Press buttons and rotate the encoder. Ctrl+C to stop.\n"
            << "\n"
            << std::flush;
      while (!stopping()) {
        const bool handled = panel.poll_once();
        // After a handled event the next poll follows in 0.5 ms instead of the normal interval, so
        // a run of events is worked off quickly.
        pause(handled ? 0.0005 : options_.poll_ms / 1000.0);
      }
    } catch (const std::exception& error) {
      err() << "ERROR: Active front-panel diagnostic stopped: " << error.what() << '\n' << std::flush;
      status = 1;
    }
    // Reached after a stop request and after a caught error alike, including one thrown by open.
    panel.close();
  }
  pi.stop();
  if (status == 0) out() << "\nZYL active TCA8418 front-panel diagnostic stopped\n" << std::flush;
  return status;
}

// The handle has to be opened first because the pipe's path is derived from it. Each failure on
// the way undoes what was set up before it and returns 2.
int Runner::run_passive(PigpioConnection& pi) {
  const int handle = pi.notify_open();
  if (handle < 0) {
    err() << "ERROR: pigpio notify_open failed: " << handle << '\n' << std::flush;
    pi.stop();
    return 2;
  }
  out() << "ZYL keypad pigpio notification listener started\n"
        << fmt::format("SDA: BCM GPIO{} / physical pin 3\n", options_.sda_pin)
        << fmt::format("SCL: BCM GPIO{} / physical pin 5\n", options_.scl_pin)
        << fmt::format("Keypad address: 0x{:02X}\n", options_.address)
        << "Sample edge: " << options_.sample_edge << '\n'
        << fmt::format("Burst quiet time: {:g} ms\n", options_.quiet_ms)
        << "This listener uses pigpio notifications and does not claim/reconfigure the pins.\n"
        << "Press one keypad button at a time. Ctrl+C to stop.\n"
        << "\n"
        << std::flush;

  const std::string path = env_.notify_pipe_path(handle);
  // O_NONBLOCK keeps open from waiting for a writer on the FIFO and keeps a later read from
  // stalling the loop.
  const int pipe_fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (pipe_fd < 0) {
    err() << "ERROR: could not open notification pipe " << path << ": " << std::strerror(errno) << '\n'
          << std::flush;
    pi.notify_close(static_cast<unsigned>(handle));
    pi.stop();
    return 2;
  }
  // listen has several early returns but releases nothing itself; the handle, pipe and connection
  // are released here for all of them.
  int status = listen(pi, handle, pipe_fd);
  pi.notify_pause(static_cast<unsigned>(handle));
  pi.notify_close(static_cast<unsigned>(handle));
  ::close(pipe_fd);
  pi.stop();
  if (status == 0) out() << "\nZYL keypad pigpio notification listener stopped\n" << std::flush;
  return status;
}

// Feeds pipe bytes to the collector and hands finished bursts to the decoder. Returns 0 on a stop
// request and 1 when notifications cannot begin or the pipe fails.
int Runner::listen(PigpioConnection& pi, int handle, int pipe_fd) {
  BurstDecoderSettings settings;
  settings.address = static_cast<int>(options_.address);
  settings.show_raw = options_.show_raw;
  settings.show_bits = options_.show_bits;
  settings.show_events = options_.show_events;
  settings.event_limit = options_.event_limit;
  // Dereferenced without a test because the option parser lets through only "rising" and
  // "falling".
  settings.sample_edge = *from_text<SampleEdge>(options_.sample_edge);
  settings.show_unknown = options_.show_unknown;
  settings.debounce_seconds = options_.debounce;
  settings.clock = env_.clock;
  settings.out = env_.out;
  BurstDecoder decoder(settings);
  BurstCollector collector(options_.sda_pin, options_.scl_pin);

  // One bit per watched GPIO: the pins 2 and 3 give 4 | 8 = 12. The option range of 0 to 31 keeps
  // the shifts within 32 bits.
  const uint32_t bits = (1U << options_.sda_pin) | (1U << options_.scl_pin);
  const int begun = pi.notify_begin(static_cast<unsigned>(handle), bits);
  if (begun < 0) {
    err() << "ERROR: pigpio notify_begin failed: " << begun << '\n' << std::flush;
    return 1;
  }

  std::vector<uint8_t> chunk(PIPE_READ_SIZE);
  while (!stopping()) {
    pollfd fd{pipe_fd, POLLIN, 0};
    // The timeout lets the loop come round with no data, which both the stop check and the
    // quiet-burst check below depend on.
    const int ready = ::poll(&fd, 1, static_cast<int>(POLL_WAIT_SECONDS * 1000));
    // A signal that interrupts the wait is no error: the read is skipped and the loop condition
    // looks at the stop flag again.
    if (ready < 0 && errno != EINTR) {
      err() << "ERROR: waiting for the notification pipe failed: " << std::strerror(errno) << '\n' << std::flush;
      return 1;
    }
    if (ready > 0) {
      const ssize_t got = ::read(pipe_fd, chunk.data(), chunk.size());
      if (got > 0) {
        collector.add_bytes(std::span<const uint8_t>(chunk.data(), static_cast<std::size_t>(got)),
                            env_.clock->monotonic());
      } else if (got == 0) {
        // Every writer is gone: the daemon closed the handle or ended.
        err() << "ERROR: The notification pipe was closed by pigpiod.\n" << std::flush;
        return 1;
      } else if (errno != EAGAIN && errno != EINTR) {
        err() << "ERROR: reading the notification pipe failed: " << std::strerror(errno) << '\n' << std::flush;
        return 1;
      }
    }
    // Tested on every pass, not just after a read, because a burst is complete only when no more
    // data arrives. With the default quiet time of 20 ms, the poll timeout can delay decoding to
    // around 50 ms after the last report.
    if (auto burst = collector.take_quiet_burst(env_.clock->monotonic(), options_.quiet_ms / 1000.0)) {
      decoder.decode(std::move(*burst));
      if (options_.show_activity) {
        out() << fmt::format("{} notification activity total={}\n", timestamp(), collector.total_reports())
              << std::flush;
      }
    }
  }
  return 0;
}

}  // namespace

// Reads an unsigned number in base 10, or in base 16, 8 or 2 after 0x, 0o or 0b in either case.
// "0x34" gives 3 * 16 + 4 = 52 and "0b101" gives 5. Signs, spaces and empty text are refused, so a
// result is never negative.
std::optional<long> parse_prefixed_integer(std::string_view text) {
  int base = 10;
  std::string_view digits = text;
  // A bare "0x" is too short to count as a prefix; it stays decimal and is refused by the
  // leading-zero rule below.
  if (text.size() > 2 && text[0] == '0') {
    // tolower is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char.
    const char prefix = static_cast<char>(std::tolower(static_cast<unsigned char>(text[1])));
    if (prefix == 'x') base = 16;
    if (prefix == 'o') base = 8;
    if (prefix == 'b') base = 2;
    if (base != 10) digits = text.substr(2);
  }
  if (digits.empty()) return std::nullopt;
  // Decimal numbers other than 0 itself take no leading zero.
  if (base == 10 && digits.size() > 1 && digits[0] == '0') return std::nullopt;
  long value = 0;
  for (char c : digits) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // Letters are read as digits first and judged against the base here, so "12a" fails in base 10
    // and "0b12" fails in base 2.
    if (digit >= base) return std::nullopt;
    // Too large for the integer: refused rather than wrapped round.
    if (__builtin_mul_overflow(value, static_cast<long>(base), &value) ||
        __builtin_add_overflow(value, static_cast<long>(digit), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

// Fills the gaps in env before anything uses them, so a caller may set just the parts it wants to
// replace. Help text and parse errors go to the same streams as the diagnostic output.
int run_keypad_diag(int argc, const char* const* argv, KeypadDiagEnvironment env) {
  if (!env.out) env.out = &std::cout;
  if (!env.err) env.err = &std::cerr;
  if (!env.clock) env.clock = instrument::system_clock();
  if (!env.notify_pipe_path) {
    env.notify_pipe_path = [](int handle) {
      const char* dir = std::getenv("ZYL_PIGPIO_PIPE_DIR");
      // An empty variable counts as unset. With a directory of /run/test, handle 3 gives
      // /run/test/pigpio3.
      if (dir == nullptr || *dir == '\0') return default_notify_pipe_path(handle);
      return std::string(dir) + "/pigpio" + std::to_string(handle);
    };
  }

  DiagOptions options;
  // Kept as text so that the default and a typed address go through the same parser; the result
  // replaces the initial value in options.
  std::string address_text = "0x34";
  CLI::App app("Decode ZYL keypad I2C using pigpio notifications.", "zyl-keypad-diag");
  app.add_option("--sda-pin", options.sda_pin, "BCM SDA pin. Default: 2")->check(CLI::Range(0, 31));
  app.add_option("--scl-pin", options.scl_pin, "BCM SCL pin. Default: 3")->check(CLI::Range(0, 31));
  app.add_option("--address", address_text, "I2C keypad address. Default: 0x34")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            // An empty string tells CLI11 that the value is accepted; other text becomes the error
            // message.
            const std::optional<long> value = parse_prefixed_integer(text);
            if (!value) return "not an integer: " + text;
            // The driver and the decoder take the address as an int.
            if (*value > std::numeric_limits<int>::max()) return "out of range: " + text;
            return std::string();
          },
          "INT", "integer"));
  app.add_flag("--show-raw", options.show_raw, "Print decoded I2C frames.");
  app.add_flag("--show-bits", options.show_bits, "Print sampled bit groups.");
  app.add_flag("--show-events", options.show_events, "Print sampled SDA/SCL level events.");
  app.add_flag("--show-unknown", options.show_unknown, "Print unknown nonzero one-byte key codes.");
  app.add_flag("--show-activity", options.show_activity, "Print notification activity totals after bursts.");
  app.add_flag("--active", options.active,
               "Actively configure/read the TCA8418. This is the production GUI path and does not use SPI.");
  app.add_option("--i2c-bus", options.i2c_bus, "I2C bus for --active. Default: 1");
  app.add_option("--poll-ms", options.poll_ms, "Interrupt-status polling interval for --active. Default: 2 ms")
      ->check(CLI::NonNegativeNumber);
  app.add_flag("--show-knob-patterns", options.show_knob_patterns,
               "Print provisional multi-byte knob pattern matches. Diagnostic only; currently unreliable.");
  app.add_option("--event-limit", options.event_limit, "Max events to print with --show-events.");
  app.add_option("--sample-edge", options.sample_edge, "SCL edge to sample. I2C default is rising.")
      ->check(CLI::IsMember({"rising", "falling"}));
  app.add_option("--quiet-ms", options.quiet_ms, "Decode after this many milliseconds with no new reports. Default: 20")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--debounce", options.debounce,
                 "Ignore repeated identical key bytes inside this many seconds. Default: 0.08");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help, *env.out, *env.err);
  } catch (const CLI::ParseError& error) {
    // exit is called for the message it prints; its own return code is dropped in favour of 2.
    app.exit(error, *env.out, *env.err);
    return 2;  // usage errors, as command-line tools conventionally report them
  }
  // Cannot be empty: the validator has accepted a typed address, and the default parses to 52.
  options.address = *parse_prefixed_integer(address_text);

  const ScopedSigpipeBlock no_sigpipe;  // a daemon that dies is an error, not a crash
  // options and env are locals of this function, so the references in the runner stay valid for
  // the whole run.
  Runner runner(options, env);
  return runner.run();
}

}  // namespace zyl::frontpanel
