// Soak run: zyl-sim-server serves a simulated synthesizer over a
// pseudo-terminal while several clients do random operations through the
// remote link and random instrument faults come and go. At the end it checks
// that the server is still alive and stops cleanly, that its threads, open
// descriptors and resident memory (under asan: the bytes the program holds)
// are back to their level after warm-up, and that every client's last state
// agrees with the unit. Beside the clients an attacker from other loopback
// addresses (--no-attacker to leave it out) tries what a hostile host of the
// LAN could; all of it must be refused.
//
//   soak_sim_server [--seconds 600] [--clients 8] [--warmup-seconds 30] [--no-attacker]
//                   [--samples FILE] ...
// The memory judgement and the figures it gave are explained in
// docs/memory-soak.md; bench_soak is the same run, short, for ./scripts/bench.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spdlog/sinks/null_sink.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/figure.hpp"
#include "instrument/errors.hpp"
#include "link/errors.hpp"
#include "link/network_client.hpp"
#include "link/network_hardware_adapter.hpp"
#include "sim/instrument/pty_server.hpp"
#include "sim/instrument/simulated_instrument.hpp"
#include "tests/support/loopback_peer.hpp"

// POSIX leaves this declaration to the program. The list goes to posix_spawn, so the server
// inherits the environment, including the ZYL_LOOPBACK_ONLY that main sets first.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using zyl::instrument::DeviceState;
using zyl::instrument::ReferenceMode;
using zyl::instrument::RFState;
using zyl::link::Json;
using zyl::link::NetworkZYL7000Controller;
using SteadyClock = std::chrono::steady_clock;

struct Options {
  double seconds = 600.0;
  int clients = 8;
  // Negative: a fifth of the run, at most two minutes. The allocator's arenas
  // and the session threads' stacks take a while to reach their working size.
  double warmup_seconds = -1.0;
  double fault_interval = 4.0;   // mean seconds between fault switches
  double rss_tolerance = 0.02;   // allowed growth of resident memory after warm-up
  double growth_goal_kib_per_minute = 0;  // > 0: also judged per minute (FIGURE line)
  std::string samples;           // CSV of the server's figures over the run
  double sample_seconds = 10.0;
  unsigned seed = 0;             // 0: from the time
  std::string server;            // default: zyl-sim-server next to this program
  std::string server_log;        // default: a file under the temporary folder
  bool attacker = true;          // a hostile peer from 127.0.0.2 and up beside the clients
};

void sleep_seconds(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

double since(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// ---- the server process ------------------------------------------------------

// Under asan, the bytes the server's program holds (allocated and not yet
// freed), by the sanitizer's own count, read with gdb: the server is stopped
// for a few seconds, so only at quiet moments. None when gdb is missing or
// may not attach.
std::optional<long> asan_held_bytes(pid_t pid) {
  const std::string command = "gdb -batch -nx -p " + std::to_string(pid) +
                              " -ex 'print (long)__sanitizer_get_current_allocated_bytes()' 2>/dev/null";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::optional<long> bytes;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    long value = 0;
    if (std::sscanf(line, "$1 = %ld", &value) == 1) bytes = value;
  }
  ::pclose(pipe);
  return bytes;
}

// A server built with the address sanitizer keeps freed blocks in a
// quarantine (256 MiB by default) and keeps free pages of its allocator, so
// its resident memory climbs for hours whatever the program does; the run
// judges asan_held_bytes() there instead. A small quarantine, full within
// the warm-up, and free pages given back every second keep the resident
// figure it shows near the program's. Options the caller sets in
// ASAN_OPTIONS come after these and win.
constexpr const char* SOAK_ASAN_OPTIONS =
    "quarantine_size_mb=8:thread_local_quarantine_size_kb=256:allocator_release_to_os_interval_ms=1000";

// This program's environment, with SOAK_ASAN_OPTIONS before the caller's own.
std::vector<std::string> server_environment() {
  std::vector<std::string> environment;
  std::string asan = std::string("ASAN_OPTIONS=") + SOAK_ASAN_OPTIONS;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with("ASAN_OPTIONS=")) {
      if (text.size() > 13) asan += ":" + std::string(text.substr(13));
    } else {
      environment.emplace_back(text);
    }
  }
  environment.push_back(asan);
  return environment;
}

// The sanitizer options the server runs with, when it is built with asan.
std::optional<std::string> asan_options_of(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  bool asan = false;
  while (!asan && std::getline(maps, line)) asan = line.find("libasan") != std::string::npos;
  if (!asan) return std::nullopt;
  std::ifstream environment("/proc/" + std::to_string(pid) + "/environ");
  std::string entry;
  while (std::getline(environment, entry, '\0')) {
    if (entry.starts_with("ASAN_OPTIONS=")) return entry.substr(13);
  }
  return "";
}

struct ProcessFigures {
  long threads = 0;
  long descriptors = 0;
  long rss_kib = 0;
  // Where the resident memory is: the main heap, other anonymous memory
  // (thread stacks, allocator arenas), and mapped files.
  long heap_kib = 0;
  long anonymous_kib = 0;
  long file_kib = 0;
  std::optional<long> asan_held_bytes;  // at quiet moments under asan (asan_held_bytes())
};

class ServerProcess {
 public:
  ServerProcess(const std::string& program, const std::string& serial_path, const std::string& log_path) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> args = {program,          "--serial",    serial_path, "--host", "127.0.0.1",
                                     "--port",         "0",           "--no-discovery", "--log-level", "warn",
                                     "--poll",         "2"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = server_environment();
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
      ::close(out[0]);
      ::close(out[1]);
      throw std::runtime_error(std::string("cannot start ") + program + ": " + std::strerror(errno));
    }
    if (pid_ == 0) {
      // Only async-signal-safe calls until exec. The server dies with this
      // program however it ends (crash, kill), and sits in a process group of
      // its own, so a Ctrl-C on the terminal reaches this program alone,
      // which then stops the server in order.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
      ::setpgid(0, 0);
      const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (log < 0 || ::dup2(out[1], STDOUT_FILENO) < 0 || ::dup2(log, STDERR_FILENO) < 0) ::_exit(127);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);  // as in the child: whichever runs first
    ::close(out[1]);
    out_fd_ = out[0];
    port_ = read_port();
  }
  ~ServerProcess() {
    if (pid_ > 0 && !exit_status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
  }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // False once the process has ended (its status is kept).
  bool alive() {
    if (exit_status_) return false;
    int status = 0;
    // waitpid gives 0 while the child runs and its pid once it has ended. The status can be
    // collected only once, so it is stored at that moment.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) exit_status_ = status;
    return !exit_status_;
  }
  std::optional<int> exit_status() const { return exit_status_; }

  // SIGTERM, then waits up to `seconds`; true when it ended with status 0.
  bool terminate(double seconds, std::string& how) {
    // A server that is already gone counts as a failure even with status 0, because it had to run
    // until it was told to stop.
    if (!alive()) {
      how = describe(*exit_status_) + " before the end of the run";
      return false;
    }
    ::kill(pid_, SIGTERM);
    // The loop looks every 20 ms, and each alive() also reaps, so exit_status_ is set as soon as
    // the end is noticed.
    const auto start = SteadyClock::now();
    while (alive() && since(start) < seconds) sleep_seconds(0.02);
    if (alive()) {
      ::kill(pid_, SIGKILL);
      // SIGKILL cannot be caught or ignored, so this wait needs no time limit.
      int status = 0;
      ::waitpid(pid_, &status, 0);
      exit_status_ = status;
      how = "did not stop within " + std::to_string(seconds) + " s of SIGTERM";
      return false;
    }
    how = describe(*exit_status_);
    return WIFEXITED(*exit_status_) && WEXITSTATUS(*exit_status_) == 0;
  }

  // Reads three views under /proc: status for the thread count and total resident memory, smaps
  // for where that memory lies, and fd for the open descriptors. A figure whose source cannot be
  // read stays 0.
  ProcessFigures figures() const {
    ProcessFigures f;
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string key;
    // Each line is a key and its value. A wanted value is read and the rest of the line skipped:
    // "VmRSS: 51200 kB" gives 51200, and "kB" is dropped.
    while (status >> key) {
      if (key == "Threads:") status >> f.threads;
      if (key == "VmRSS:") status >> f.rss_kib;
      status.ignore(1 << 20, '\n');
    }
    std::ifstream maps("/proc/" + std::to_string(pid_) + "/smaps");
    std::string line;
    // Points to the total that the current mapping belongs to. smaps gives a header line per
    // mapping and then its attributes, so each "Rss:" line adds to the total chosen by the header
    // before it.
    long* bucket = nullptr;
    while (std::getline(maps, line)) {
      if (line.empty()) continue;
      // A header starts with an address range such as 7f12a000-7f12b000: a hexadecimal digit
      // first, and a hyphen before the first space. The digit alone would not do, because
      // attribute names such as "Anonymous:" also start with a hexadecimal letter; they have no
      // hyphen there.
      const bool mapping = std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ');
      if (mapping) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, path;
        fields >> range >> perms >> offset >> device >> inode >> path;
        // No path, or a bracketed one such as [stack], counts as other anonymous memory; [heap]
        // has its own total, and the remaining paths count as mapped files.
        bucket = path == "[heap]" ? &f.heap_kib : (path.empty() || path[0] == '[') ? &f.anonymous_kib : &f.file_kib;
      } else if (bucket && line.rfind("Rss:", 0) == 0) {
        *bucket += std::stol(line.substr(4));
      }
    }
    std::error_code error;
    // The error_code forms end the loop instead of throwing when the process disappears during the
    // scan. The folder is opened by this process, so the scan adds nothing to the server's count.
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", error);
         !error && it != fs::directory_iterator(); it.increment(error)) {
      ++f.descriptors;
    }
    return f;
  }

 private:
  static std::string describe(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("killed by signal ") + strsignal(WTERMSIG(status));
    return "ended";
  }

  // Gathers output for at most 30 s until a whole line with the port is there. The line may arrive
  // in pieces, so the text grows over several reads and is searched from the start each time.
  int read_port() {
    std::string text;
    const auto start = SteadyClock::now();
    while (since(start) < 30.0) {
      // The 100 ms limit lets the loop notice a dead server or the end of the 30 s even when no
      // output comes.
      pollfd fd{out_fd_, POLLIN, 0};
      if (::poll(&fd, 1, 100) > 0) {
        char buffer[256];
        const ssize_t got = ::read(out_fd_, buffer, sizeof buffer);
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        // "zyl-sim-server listening on HOST:PORT"
        const auto line = text.find("listening on ");
        // A line whose newline has not come yet is not parsed, since it might hold only the first
        // digits of the port.
        const auto end = line == std::string::npos ? line : text.find('\n', line);
        if (end != std::string::npos) {
          const std::string address = text.substr(line, end - line);
          return std::stoi(address.substr(address.rfind(':') + 1));
        }
      }
      if (!alive()) break;
    }
    throw std::runtime_error("the server did not report its port (output: '" + text + "')");
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int port_ = 0;
  std::optional<int> exit_status_;
};

// ---- pausing the clients -------------------------------------------------------

// Clients pass through it once per operation; pause() waits until none is in
// an operation and keeps them out until resume().
class Gate {
 public:
  // The check of paused_ and the increment happen under one lock, so pause() cannot see zero
  // active clients while another one slips in. Each enter() needs exactly one leave().
  void enter() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !paused_; });
    ++active_;
  }
  void leave() {
    std::lock_guard lock(mutex_);
    --active_;
    changed_.notify_all();
  }
  // Raises the flag first, so no new operation starts while the running ones finish. A thread
  // between its own enter() and leave() must not call it: active_ would never reach 0. The flag
  // does not nest; a single resume() lets everyone in.
  void pause() {
    std::unique_lock lock(mutex_);
    paused_ = true;
    changed_.wait(lock, [&] { return active_ == 0; });
  }
  void resume() {
    std::lock_guard lock(mutex_);
    paused_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  // Serves two kinds of waiters, clients waiting for the gate to open and pause() waiting for it
  // to empty, hence notify_all.
  std::condition_variable changed_;
  bool paused_ = false;
  int active_ = 0;
};

// ---- tallies -------------------------------------------------------------------

// Messages differ in their numbers; the kind is the message with every number
// written as '#'.
std::string kind_of(const std::string& prefix, const std::string& message) {
  std::string kind = prefix;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (std::isdigit(static_cast<unsigned char>(c))) {
      // One '#' stands for the whole number, so "after 1.5 s" and "after 2.75 s" both become
      // "after # s". A leading minus is kept: "-3.5" becomes "-#".
      kind += '#';
      // Skips the rest of the number: digits and points, and an 'e' or sign only when a digit
      // follows. "1.5e9 Hz" becomes "# Hz" and "10-20" a single '#', while the 'e' of "5ex" stays.
      while (i + 1 < message.size() &&
             (std::isdigit(static_cast<unsigned char>(message[i + 1])) || message[i + 1] == '.' ||
              ((message[i + 1] == 'e' || message[i + 1] == '+' || message[i + 1] == '-') && i + 2 < message.size() &&
               std::isdigit(static_cast<unsigned char>(message[i + 2]))))) {
        ++i;
      }
    } else {
      kind += c;
    }
  }
  // The cut comes after the numbers are replaced. Up to 110 characters stay whole; a longer kind
  // becomes 107 characters and three dots, so messages that differ only beyond that point are
  // counted together.
  if (kind.size() > 110) kind = kind.substr(0, 107) + "...";
  return kind;
}

// Shared by all the worker threads and the main thread; every method takes the lock, and the mutex
// is mutable so that the const ones can too.
class Tally {
 public:
  void done(const std::string& operation) {
    std::lock_guard lock(mutex_);
    ++operations_[operation];
    ++total_;
  }
  // Counts the attempt as well as the failure, so a caller reports each attempt through either
  // done() or failed(), not both.
  void failed(const std::string& operation, const std::string& kind) {
    std::lock_guard lock(mutex_);
    ++operations_[operation];
    ++failed_[operation];
    ++errors_[kind];
    ++total_;
  }
  long total() const {
    std::lock_guard lock(mutex_);
    return total_;
  }
  void print() const {
    std::lock_guard lock(mutex_);
    long failures = 0;
    for (const auto& [name, count] : failed_) failures += count;
    std::printf("\nOperations: %ld (%ld failed)\n", total_, failures);
    for (const auto& [name, count] : operations_) {
      const auto f = failed_.find(name);
      std::printf("  %-28s %7ld  failed %ld\n", name.c_str(), count, f == failed_.end() ? 0L : f->second);
    }
    std::vector<std::pair<long, std::string>> kinds;
    for (const auto& [kind, count] : errors_) kinds.emplace_back(count, kind);
    // Pairs compare by count first and text second; sorting through reverse iterators puts the
    // most frequent kind on top.
    std::sort(kinds.rbegin(), kinds.rend());
    std::printf("Errors by kind:\n");
    for (const auto& [count, kind] : kinds) std::printf("  %7ld  %s\n", count, kind.c_str());
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, long> operations_, failed_, errors_;
  long total_ = 0;
};

// ---- instrument faults ------------------------------------------------------------

struct Fault {
  const char* name;
  // Only switches the fault on. There is no counterpart for switching it off: FaultSwitch clears
  // the unit and applies the remaining faults again.
  std::function<void(zyl::sim::SimulatedInstrument&)> apply;
};

// The order is part of the contract: FaultSwitch remembers faults by their index here, and SILENT
// must stay the index of "unresponsive". An entry added before it shifts that index.
const std::vector<Fault>& faults() {
  static const std::vector<Fault> list = {
      {"hot", [](auto& unit) { unit.set_temperature_c(75.0); }},
      {"supply high", [](auto& unit) { unit.set_supply_voltage_v(5.8); }},
      {"phase commands rejected", [](auto& unit) { unit.reject_command("PHASE"); }},
      {"power writes ignored", [](auto& unit) { unit.ignore_write("POWER"); }},
      {"power rounded to step", [](auto& unit) { unit.set_round_power_to_step(true); }},
      {"RF only with Auto Detect", [](auto& unit) { unit.set_refuse_rf_unless_auto_reference(true); }},
      {"unresponsive", [](auto& unit) { unit.set_unresponsive(true); }},
  };
  return list;
}

// Switches faults on and off at random; clear() leaves the unit healthy.
class FaultSwitch {
 public:
  static constexpr std::size_t SILENT = 6;  // "unresponsive" in faults()

  FaultSwitch(std::shared_ptr<zyl::sim::SimulatedInstrument> unit, unsigned seed)
      : unit_(std::move(unit)), rng_(seed) {}

  // A silent unit comes back after `silence` seconds, as after a glitch.
  void toggle_one(std::map<std::string, long>& switched, double silence) {
    std::lock_guard lock(mutex_);
    const std::size_t index = std::uniform_int_distribution<std::size_t>(0, faults().size() - 1)(rng_);
    const std::string name = faults()[index].name;
    // The draw flips a fault: erase() giving 0 means it was off, so it is switched on and counted;
    // otherwise it has just been taken out. The tally therefore holds only the times a fault came
    // on.
    if (active_.erase(index) == 0) {
      active_.insert(index);
      ++switched[name];
      if (index == SILENT) {
        silence_end_ = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                std::chrono::duration<double>(silence));
      }
    }
    // The unit has one switch that clears everything; set the rest again.
    unit_->clear_faults();
    // Temperature and supply voltage are put back by hand, and before the loop, because "hot" and
    // "supply high" overwrite them when they are still active.
    unit_->set_temperature_c(40.0);
    unit_->set_supply_voltage_v(5.02);
    for (std::size_t i : active_) faults()[i].apply(*unit_);
  }
  // Called on every turn of the main loop. toggle_one() may have ended the silence already and
  // left silence_end_ behind; erase() then gives 0 and nothing happens. The other active faults
  // stay on.
  void expire_silence() {
    std::lock_guard lock(mutex_);
    if (silence_end_ && SteadyClock::now() >= *silence_end_ && active_.erase(SILENT) != 0) {
      unit_->set_unresponsive(false);
      silence_end_.reset();
    }
  }
  // Emptying active_ matters as much as resetting the unit: otherwise the next toggle_one() would
  // apply the old faults again.
  void clear() {
    std::lock_guard lock(mutex_);
    active_.clear();
    silence_end_.reset();
    unit_->clear_faults();
    unit_->set_temperature_c(40.0);
    unit_->set_supply_voltage_v(5.02);
  }

 private:
  std::shared_ptr<zyl::sim::SimulatedInstrument> unit_;
  std::mt19937 rng_;
  std::mutex mutex_;
  std::set<std::size_t> active_;
  std::optional<SteadyClock::time_point> silence_end_;
};

// ---- the moments a client holds control ------------------------------------------

// A client that took control keeps it open here for a moment, so that the
// attacker can try its luck against a unit that is certainly controlled; it
// lets go only once the attacker's try has ended.
class ControlWindow {
 public:
  // With used false, hold() returns at once; no one would ever probe, and every client in control
  // would lose 300 ms.
  explicit ControlWindow(bool used) : used_(used) {}

  // Called by a client holding control; returns before it releases it.
  void hold() {
    if (!used_) return;
    std::unique_lock lock(mutex_);
    open_ = true;
    changed_.notify_all();
    // Gives the prober 300 ms to begin. If none comes, the client goes on and releases control.
    changed_.wait_for(lock, std::chrono::milliseconds(300), [&] { return probing_; });
    // Closing and claiming the window happen under the same lock. Either a probe has already begun
    // and the next line waits for its done(), or the window is shut and wait_open() can no longer
    // claim it.
    open_ = false;
    changed_.wait(lock, [&] { return !probing_; });
  }

  // Waits up to `seconds` for a client in control; true when one is held
  // until done() is called.
  bool wait_open(double seconds) {
    // After true the caller must call done() on every path. Without it hold() waits for ever, its
    // client never leaves the gate, and pause() hangs as well.
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return open_; })) return false;
    probing_ = true;
    changed_.notify_all();
    return true;
  }
  void done() {
    std::lock_guard lock(mutex_);
    probing_ = false;
    changed_.notify_all();
  }

 private:
  bool used_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  bool probing_ = false;
};

// ---- clients --------------------------------------------------------------------

std::unique_ptr<NetworkZYL7000Controller> connect_client(int port) {
  // An exception from one of the calls below destroys the adapter on the way out, so the caller
  // gets a connected adapter with a first state or none at all.
  auto link = std::make_shared<zyl::link::ZYLNetworkClient>("127.0.0.1", port, 0.2, 15.0);
  auto adapter = std::make_unique<NetworkZYL7000Controller>(nullptr, "127.0.0.1", port, link);
  adapter->connect();
  adapter->synchronize_core_state();  // as a window does after connecting
  return adapter;
}

class Client {
 public:
  Client(int number, int port, unsigned seed, Tally& tally, Gate& gate, ControlWindow& window,
         std::atomic<bool>& stop)
      : number_(number), port_(port), rng_(seed), tally_(tally), gate_(gate), window_(window), stop_(stop) {
    adapter_ = connect_client(port_);
  }

  // stop_ is checked again inside the gate because the wait in enter() can outlast the run. step()
  // must not let an exception out, or leave() would be skipped and pause() would wait for ever.
  void run() {
    while (!stop_) {
      gate_.enter();
      if (!stop_) step();
      gate_.leave();
    }
  }

  // None when the run ended while this client was between connections.
  NetworkZYL7000Controller* adapter() { return adapter_.get(); }

  // Once the others are stopped: a client the end caught between
  // connections connects again, so that its view of the unit can be checked.
  void reconnect_if_needed(std::string& error) {
    if (adapter_) return;
    try {
      adapter_ = connect_client(port_);
    } catch (const std::exception& e) {
      error = e.what();
    }
  }

 private:
  double uniform(double low, double high) { return std::uniform_real_distribution<double>(low, high)(rng_); }
  bool coin() { return std::bernoulli_distribution(0.5)(rng_); }

  void step() {
    struct Operation {
      const char* name;
      int weight;
      std::function<void()> run;
    };
    // Not null here: step() leaves adapter_ empty only when stop_ is set, and run() then makes no
    // further step. "client reconnect" replaces the object behind this reference, so nothing may
    // use it after that operation.
    auto& a = *adapter_;
    // The weights add up to 59, so get_state with 12 is drawn about one time in five. Random
    // settings fall on a grid: frequencies from 100 MHz to 20 GHz in steps of 1 MHz, powers from
    // -40 to 10 dBm in steps of 0.5 dB.
    const std::vector<Operation> operations = {
        {"get_state", 12, [&] { a.synchronize_core_state(); }},
        {"set_frequency_hz", 8, [&] { a.set_frequency_hz(std::round(uniform(0.1, 20.0) * 1000) * 1e6); }},
        {"set_power_dbm", 6, [&] { a.set_power_dbm(std::round(uniform(-80, 20)) / 2); }},
        {"set_phase_enabled", 3, [&] { a.set_phase_enabled(coin()); }},
        {"set_phase_degrees", 3, [&] { a.set_phase_degrees(std::floor(uniform(0, 359))); }},
        {"set_rf_enabled", 5, [&] { a.set_rf_enabled(coin()); }},
        {"set_reference_mode", 2,
         [&] { a.set_reference_mode(coin() ? ReferenceMode::AUTO_DETECT : ReferenceMode::INTERNAL); }},
        {"sweep cycle", 3,
         [&] {
           // As the window does: whatever failed, the sweep ends in the safe shutdown.
           try {
             a.configure_frequency_sweep(1e9, 2e9, 1e8, 5, false, true);
             a.start_frequency_sweep(false);
             a.read_sweep_activity();
           } catch (...) {
             // If this call throws too, its exception replaces the first one and is what the tally
             // records.
             a.stop_sweep();
             throw;
           }
           a.stop_sweep();
         }},
        {"read_sweep_activity", 3, [&] { a.read_sweep_activity(); }},
        {"update_shared_gui_state", 4,
         [&] { a.update_shared_gui_state(Json{{"cw", {{"frequency_step_mhz", std::floor(uniform(1, 1000))}}}}); }},
        {"get_shared_gui_state", 4, [&] { a.get_shared_gui_state(); }},
        {"get_device_info", 2, [&] { a.get_device_info(); }},
        {"control", 2,
         [&] {
           a.acquire_control("soak client " + std::to_string(number_));
           // Does not return while a probe is running, so the release below comes after the
           // probe's last request.
           window_.hold();
           a.release_control();
         }},
        {"reconnect_hardware", 1, [&] { a.reconnect_hardware(); }},
        {"client reconnect", 1, [&] {
           adapter_->disconnect();
           // The old adapter is gone before the new connection is tried. If that fails, adapter_
           // stays empty and the loop at the end of step() tries again.
           adapter_.reset();
           adapter_ = connect_client(port_);
         }}};
    int total = 0;
    for (const auto& op : operations) total += op.weight;
    // Weighted choice: each weight is subtracted until the number falls inside one. A pick of 15
    // passes get_state (12), leaves 3, and lands in set_frequency_hz (8).
    int pick = std::uniform_int_distribution<int>(0, total - 1)(rng_);
    const Operation* chosen = &operations.front();
    for (const auto& op : operations) {
      if (pick < op.weight) {
        chosen = &op;
        break;
      }
      pick -= op.weight;
    }
    // After a lost instrument link the operator asks for a reconnection.
    if (link_lost_) {
      // The result is used without comparing it with end(), so the name here and the one in the
      // list must stay the same.
      chosen = &*std::find_if(operations.begin(), operations.end(),
                              [](const Operation& op) { return std::string(op.name) == "reconnect_hardware"; });
    }
    // Cleared before the operation, so one lost link forces one reconnection; only another such
    // refusal sets it again.
    link_lost_ = false;
    try {
      chosen->run();
      tally_.done(chosen->name);
    } catch (const zyl::link::LinkRejectionError& error) {
      const std::string message = error.what();
      // Compares the server's exact wording. If one of these texts changes there, the refusal is
      // still tallied, but the forced reconnection no longer follows.
      link_lost_ = message == "A verified device connection is required" ||
                   message == "Serial connection is unavailable";
      tally_.failed(chosen->name, kind_of("refused: ", message));
    } catch (const zyl::link::LinkTimeoutError& error) {
      tally_.failed(chosen->name, kind_of("time-out: ", error.what()));
    } catch (const zyl::link::LinkConnectionError& error) {
      tally_.failed(chosen->name, kind_of("connection: ", error.what()));
    } catch (const zyl::instrument::ZYLError& error) {
      tally_.failed(chosen->name, kind_of("adapter: ", error.what()));
    } catch (const std::exception& error) {
      tally_.failed(chosen->name, kind_of("other: ", error.what()));
    }
    // A failed client reconnect is tried again until it holds.
    while (!adapter_ && !stop_) {
      // The gate is still held during these tries, so pause() waits until the client is connected
      // again or the run stops.
      try {
        adapter_ = connect_client(port_);
      } catch (const std::exception& error) {
        // Every failed try is tallied on its own, in addition to the operation that lost the
        // adapter.
        tally_.failed("client reconnect", kind_of("reconnect: ", error.what()));
        sleep_seconds(0.5);
      }
    }
  }

  int number_;
  int port_;
  std::mt19937 rng_;
  // The references must outlive the client; main therefore declares these objects before its list
  // of clients.
  Tally& tally_;
  Gate& gate_;
  ControlWindow& window_;
  std::atomic<bool>& stop_;
  std::unique_ptr<NetworkZYL7000Controller> adapter_;
  bool link_lost_ = false;
};

// ---- the attacker ---------------------------------------------------------------------

// A host of the LAN that means harm, from 127.0.0.2 and up (the clients are
// the unit's own screen on 127.0.0.1). Every attempt must be refused or cut
// off; anything it gets through is a breach and fails the run. It passes the
// gate as the clients do, so it holds no connection at the quiet moments.
class Attacker {
 public:
  Attacker(int port, Tally& tally, Gate& gate, ControlWindow& window, std::atomic<bool>& stop)
      : port_(port), tally_(tally), gate_(gate), window_(window), stop_(stop) {}

  // Goes through the four kinds of attempt in turn. An exception is only tallied; what fails the
  // run is an entry made by breach(). The 0.3 s rest lies outside the gate, so pause() need not
  // wait for it.
  void run() {
    for (int step = 0; !stop_; ++step) {
      gate_.enter();
      if (!stop_) {
        try {
          switch (step % 4) {
            case 0: burst(); break;
            case 1: bombs(); break;
            case 2: never_reads(); break;
            default: while_controlled(); break;
          }
        } catch (const std::exception& error) {
          tally_.failed("attacker", kind_of("attacker: ", error.what()));
        }
      }
      gate_.leave();
      sleep_seconds(0.3);
    }
  }

  void print() const {
    std::lock_guard lock(mutex_);
    std::vector<double> drops = drop_seconds_;
    std::sort(drops.begin(), drops.end());
    const double median = drops.empty() ? 0.0 : drops[drops.size() / 2];
    std::printf("Attacker: at most %zu of 72 burst connections admitted; a connection that never reads dropped "
                "within %.1f s (%zu times, median %.1f s)\n",
                most_admitted_, slowest_drop_, drops.size(), median);
  }

  std::vector<std::string> breaches() const {
    std::lock_guard lock(mutex_);
    return breaches_;
  }

 private:
  static std::string source(int n) { return "127.0.0." + std::to_string(2 + n % 8); }

  void breach(const std::string& what) {
    std::lock_guard lock(mutex_);
    // Each entry becomes a line of the final report, so the list stops at 20 when the same thing
    // keeps happening.
    if (breaches_.size() < 20) breaches_.push_back("attacker: " + what);
  }

  // A refusal is expected; its text, when given, must be the one named.
  void expect_refused(const char* operation, const std::optional<Json>& reply, const std::string& text = "") {
    // An empty error text counts as accepted. Every outcome is tallied under the operation's name,
    // so the table shows how often each attempt was made.
    const std::string error = zyl::testing::error_of(reply);
    if (error.empty()) {
      breach(std::string(operation) + " was accepted");
      tally_.failed(operation, "attacker got through: " + std::string(operation));
    } else if (!text.empty() && error.find(text) == std::string::npos) {
      // A refusal with another text is a breach too: some other check stopped the request, and the
      // one under test was not shown to work.
      breach(std::string(operation) + ": '" + error + "' instead of '" + text + "'");
      tally_.failed(operation, kind_of("attacker: ", error));
    } else {
      tally_.done(operation);
    }
  }

  // Connections from eight addresses, more than the caps allow; then gone.
  void burst() {
    // Keeps the admitted connections open together until the function returns, as the cap applies
    // to connections held at the same time. They are closed before the gate is left.
    std::vector<std::unique_ptr<zyl::testing::LoopbackPeer>> peers;
    int turned_away = 0;
    for (int n = 0; n < 8 * 9 && !stop_; ++n) {
      auto peer = std::make_unique<zyl::testing::LoopbackPeer>(source(n), port_);
      // A TCP connect can succeed before the server decides to turn the peer away, so a connection
      // counts as admitted only once the hello has come.
      if (peer->open() && peer->hello(2.0)) {
        peers.push_back(std::move(peer));
      } else {
        ++turned_away;
      }
    }
    {
      std::lock_guard lock(mutex_);
      most_admitted_ = std::max(most_admitted_, peers.size());
    }
    if (peers.size() > 48) breach("a burst held " + std::to_string(peers.size()) + " connections (cap 48)");
    // Tested only when the loop ran to its end: a burst cut short by stop_ may have been too small
    // to reach a cap.
    if (turned_away == 0 && !stop_) breach("a burst of 72 connections was not capped");
    tally_.done("attacker: connection burst");
  }

  // Shared-state bombs, many-member and deep lines, an overlong line.
  void bombs() {
    zyl::testing::LoopbackPeer peer(source(0), port_);
    if (!peer.open() || !peer.hello()) throw std::runtime_error("no hello");
    // Sixty euro signs of three bytes each in UTF-8. With the five digits added below, the text
    // has 65 characters but 185 bytes, so counting bytes and counting characters give very
    // different lengths.
    std::string wide;
    for (int i = 0; i < 60; ++i) wide += "\xE2\x82\xAC";
    const std::vector<std::pair<const char*, Json>> bombs = {
        {"attacker: shared list of 101", Json{{"sweep", Json{{"list_mhz", std::vector<double>(101, 2000.0)}}}}},
        {"attacker: shared long text", Json{{"ui", Json{{"current_page", wide + "12345"}}}}},
        {"attacker: shared new section", Json{{"notes", Json{{"a", std::string(20000, 'n')}}}}},
        {"attacker: shared wrong type", Json{{"cw", Json{{"frequency_step_mhz", "many"}}}}},
    };
    for (const auto& [name, updates] : bombs) {
      // No text is named, so any error will do; only an accepted update is a breach.
      expect_refused(name, peer.request("update_shared_gui_state", Json{{"updates", updates}}));
    }
    // Written as text and grown to just under MAX_LINE_BYTES: the 32 bytes kept free leave room
    // for the last member and the closing brace. The line is thus short enough, and its number of
    // members is what must get it refused.
    std::string members = R"({"type": "get_state", "id": "m")";
    for (int i = 0; members.size() < zyl::link::MAX_LINE_BYTES - 32; ++i) members += ", \"m" + std::to_string(i) + "\": 1";
    expect_refused("attacker: many members", peer.request_line(members + "}"), "more than 64 members");
    // The 20000 opening brackets are matched by as many closing ones, so the line is well-formed
    // JSON and its depth is the reason to refuse it.
    const std::string deep = R"({"type": "get_state", "id": "d", "x": )" + std::string(20000, '[') + std::string(20000, ']') + "}";
    expect_refused("attacker: deep nesting", peer.request_line(deep), "nested more than");
    // Comes last because it costs the connection. The server may cut it while the line is still
    // being sent or afterwards, so a failed send and a later close both count.
    const bool cut = !peer.send_all(std::string(zyl::link::MAX_LINE_BYTES + 100, ' ') + "\n") || peer.closed_by_server(5.0);
    if (!cut) breach("an overlong line did not end the connection");
    tally_.done("attacker: overlong line");
  }

  // A connection that never reads what it asked for: the server must drop it.
  // It keeps asking and only watches for the end, never taking a byte: a
  // check that read (and threw away) what had come would make it a reader
  // whenever the server was slow to take its requests, and the server
  // rightly keeps a client that reads. The server drops it once a send has
  // waited its 5 s time-out, or, while its replies still fit the socket
  // buffers, once the peer's window has stayed shut for the connection's
  // user time-out (50 s); so 120 s, whatever the build.
  static constexpr double NEVER_READS_LIMIT_SECONDS = 120.0;
  void never_reads() {
    zyl::testing::LoopbackPeer peer(source(1), port_, 4096);
    if (!peer.open() || !peer.hello()) throw std::runtime_error("no hello");
    const std::string ask = zyl::link::encode_line(Json{{"type", "get_state"}, {"id", "r"}});
    std::string many;
    for (int i = 0; i < 100; ++i) many += ask;
    const auto start = SteadyClock::now();
    bool dropped = false;
    while (!dropped && since(start) < NEVER_READS_LIMIT_SECONDS) {
      dropped = !peer.send_within(many, 1.0) && peer.ended_without_reading(0.1);
    }
    if (!dropped) {
      breach("a connection that never reads was kept for " +
             std::to_string(static_cast<int>(NEVER_READS_LIMIT_SECONDS)) + " s");
    }
    {
      std::lock_guard lock(mutex_);
      slowest_drop_ = std::max(slowest_drop_, since(start));
      if (dropped) drop_seconds_.push_back(since(start));
    }
    tally_.done("attacker: never reads");
  }

  // While a client holds control: its id, published in the hello, replayed;
  // writes of every kind. All must be refused.
  void while_controlled() {
    // Without a client in control there is nothing to test this time. No window was claimed, so
    // done() is not called on this path.
    if (!window_.wait_open(8.0)) return;
    // From here on the window is claimed and a client waits in hold(); an exception must pass
    // through done() before it goes on to run().
    try {
      zyl::testing::LoopbackPeer peer(source(2), port_);
      const auto hello = peer.open() ? peer.hello() : std::nullopt;
      if (!hello) throw std::runtime_error("no hello");
      const Json owner = (*hello)["control"]["owner_id"];
      if (!owner.is_string()) {
        breach("no owner in the hello while a client held control");
      } else {
        // The refusal must be about the id itself, which shows that an id works only on the
        // connection it belongs to.
        const std::string in_use = "Client id is in use by another connection";
        expect_refused("attacker: replayed set_multi_session",
                       peer.request("set_multi_session",
                                    Json{{"enabled", true}, {"client_id", owner}, {"client_label", "x"}}),
                       in_use);
        expect_refused("attacker: replayed release_control", peer.request("release_control", Json{{"client_id", owner}}),
                       in_use);
      }
      // The requests below carry no client id, so they must be refused because another client
      // holds control.
      const std::string controlled = "Unit is controlled by";
      for (const auto& [name, params] : std::vector<std::pair<std::string, Json>>{
               {"set_rf_enabled", Json{{"enabled", true}}},
               {"set_frequency_hz", Json{{"frequency_hz", 1234.5e6}}},
               {"set_power_dbm", Json{{"power_dbm", -3.5}}},
               {"set_unit_name", Json{{"unit_name", "pwned"}}}}) {
        expect_refused("attacker: write under control",
                       peer.request("command", Json{{"name", name}, {"params", params}}), controlled);
      }
      expect_refused("attacker: shared state under control",
                     peer.request("update_shared_gui_state",
                                  Json{{"updates", Json{{"cw", Json{{"frequency_step_mhz", 7.0}}}}}}),
                     controlled);
    } catch (...) {
      window_.done();
      throw;
    }
    window_.done();
  }

  int port_;
  Tally& tally_;
  Gate& gate_;
  ControlWindow& window_;
  std::atomic<bool>& stop_;
  mutable std::mutex mutex_;
  std::vector<std::string> breaches_;
  std::size_t most_admitted_ = 0;
  double slowest_drop_ = 0;
  std::vector<double> drop_seconds_;
};

// ---- checks ------------------------------------------------------------------------

// The settings a client shows, against what the unit holds.
std::vector<std::string> state_differences(const DeviceState& state, const zyl::sim::InstrumentSnapshot& unit) {
  // An empty list means agreement. Numbers are compared without tolerance, so a client must hold
  // exactly the unit's value.
  std::vector<std::string> differences;
  const auto& s = unit.settings;
  auto differ = [&](const std::string& what, const std::string& shown, const std::string& held) {
    differences.push_back(what + " " + shown + " (unit " + held + ")");
  };
  if (state.frequency_hz != s.frequency_hz)
    differ("frequency", std::to_string(state.frequency_hz), std::to_string(s.frequency_hz));
  if (state.power_dbm != s.power_dbm) differ("power", std::to_string(state.power_dbm), std::to_string(s.power_dbm));
  if (state.rf_state != (s.rf_on ? RFState::ON : RFState::OFF))
    differ("RF", std::string(zyl::instrument::to_text(state.rf_state)), s.rf_on ? "on" : "off");
  if (state.phase_enabled != s.phase_mode_on)
    differ("phase mode", state.phase_enabled ? (*state.phase_enabled ? "on" : "off") : "none",
           s.phase_mode_on ? "on" : "off");
  // A client that knows no phase value is let pass, whereas a missing phase mode above counts as a
  // difference.
  if (state.phase_degrees && *state.phase_degrees != s.phase_degrees)
    differ("phase", std::to_string(*state.phase_degrees), std::to_string(s.phase_degrees));
  if (state.reference_mode.value_or("") != s.reference_mode)
    differ("reference mode", state.reference_mode.value_or("none"), s.reference_mode);
  if (state.sweep_mode.value_or("") != s.sweep_mode) {
    differ("sweep mode", state.sweep_mode.value_or("none"), s.sweep_mode);
  }
  return differences;
}

std::string program_folder() {
  std::error_code error;
  // The link names the running program, so the server is found beside it whatever the working
  // folder is. If the link cannot be read, the current folder is used.
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? std::string(".") : self.parent_path().string();
}

// ---- ending on a signal ------------------------------------------------------------

// The first SIGINT, SIGTERM or SIGHUP (Ctrl-C, a time-out) ends the run early
// through the usual ending: summary, server stopped. A second one ends this
// program at once and the server with it.
std::atomic<int> interrupts{0};
std::atomic<pid_t> server_pid{0};

void on_interrupt(int signal) {
  if (interrupts.fetch_add(1) == 0) return;
  const pid_t pid = server_pid.load();
  if (pid > 0) ::kill(pid, SIGKILL);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

void catch_interrupts() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

// ---- the server's figures over the run -----------------------------------------------

// One row per sample, for plotting (scripts/plot-soak); quiet rows are the
// moments the memory judgement compares.
class SampleFile {
 public:
  explicit SampleFile(const std::string& path) {
    if (path.empty()) return;
    file_ = std::fopen(path.c_str(), "w");
    if (!file_) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    std::fprintf(file_, "seconds,rss_kib,heap_kib,anonymous_kib,file_kib,threads,descriptors,operations,quiet\n");
    std::fflush(file_);
  }
  ~SampleFile() {
    if (file_) std::fclose(file_);
  }
  SampleFile(const SampleFile&) = delete;
  SampleFile& operator=(const SampleFile&) = delete;

  void add(double seconds, const ProcessFigures& f, long operations, bool quiet) {
    if (!file_) return;
    std::fprintf(file_, "%.1f,%ld,%ld,%ld,%ld,%ld,%ld,%ld,%d\n", seconds, f.rss_kib, f.heap_kib, f.anonymous_kib,
                 f.file_kib, f.threads, f.descriptors, operations, quiet ? 1 : 0);
    std::fflush(file_);
  }

 private:
  std::FILE* file_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  // Every line goes out as it is written: a run that ends badly keeps its log.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::setenv("ZYL_LOOPBACK_ONLY", "1", 1);  // the clients and the server reach 127.0.0.1 only
  ::signal(SIGPIPE, SIG_IGN);
  Options options;
#ifdef ZYL_SOAK_SHORT
  // The short soak of ./scripts/bench: long enough for the server to reach its
  // working size, then about two minutes judged by the growth per minute. The
  // allocator growth this guards against came to about 1300 KiB a minute.
  options.seconds = 150.0;
  options.warmup_seconds = 45.0;
  options.growth_goal_kib_per_minute = 256.0;
  options.rss_tolerance = 0.05;  // what 256 KiB a minute comes to over the run
#endif
  CLI::App app{"Soak run of zyl-sim-server over a pseudo-terminal with random clients and instrument faults"};
  app.add_option("--seconds", options.seconds, "Length of the run")->capture_default_str();
  app.add_option("--clients", options.clients, "Concurrent clients")->capture_default_str()->check(CLI::Range(1, 64));
  app.add_option("--warmup-seconds", options.warmup_seconds,
                 "Time before the reference figures are taken (default: a fifth of the run, at most 120 s)");
  app.add_option("--fault-interval", options.fault_interval, "Mean seconds between fault switches")
      ->capture_default_str();
  app.add_option("--rss-tolerance", options.rss_tolerance,
                 "Allowed growth of resident memory from the quiet moment after warm-up to the one at the end "
                 "(0.02 = 2 %)")
      ->capture_default_str();
  app.add_option("--growth-goal", options.growth_goal_kib_per_minute,
                 "Allowed growth of resident memory after warm-up in KiB per minute (0: not judged)")
      ->capture_default_str();
  app.add_option("--samples", options.samples, "Write the server's figures over the run to this CSV file");
  app.add_option("--sample-seconds", options.sample_seconds, "Time between two samples")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--seed", options.seed, "Random seed (0: from the clock)");
  app.add_option("--server", options.server, "zyl-sim-server program (default: next to this program)");
  app.add_option("--server-log", options.server_log, "Where the server's own log goes");
  app.add_flag("--attacker,!--no-attacker", options.attacker,
               "A hostile peer from 127.0.0.2 and up beside the clients (on by default)");
  CLI11_PARSE(app, argc, argv);
  if (options.warmup_seconds < 0) options.warmup_seconds = std::min(120.0, options.seconds / 5);
  if (options.seed == 0) options.seed = static_cast<unsigned>(SteadyClock::now().time_since_epoch().count());
  if (options.server.empty()) options.server = program_folder() + "/zyl-sim-server";
  if (options.server_log.empty()) {
    const std::string name = "zyl-soak-server-" + std::to_string(::getpid()) + ".log";
    options.server_log = (fs::temp_directory_path() / name).string();
  }
  catch_interrupts();

  // The unit lives here, so that its faults can be switched; the server
  // opens it as a serial port.
  auto unit = std::make_shared<zyl::sim::SimulatedInstrument>(zyl::instrument::system_clock());
  zyl::sim::PtyServer pty(unit);
  std::printf("Unit on %s; server %s; log %s; seed %u\n", pty.path().c_str(), options.server.c_str(),
              options.server_log.c_str(), options.seed);
  SampleFile samples(options.samples);
  ServerProcess server(options.server, pty.path(), options.server_log);
  server_pid = server.pid();
  std::printf("Server pid %d on 127.0.0.1:%d; %d clients%s for %.0f s (warm-up %.0f s)\n",
              static_cast<int>(server.pid()), server.port(), options.clients,
              options.attacker ? " and an attacker from 127.0.0.2-9" : "", options.seconds, options.warmup_seconds);
  const auto asan = asan_options_of(server.pid());
  if (asan) std::printf("Server built with asan; ASAN_OPTIONS=%s\n", asan->c_str());
  const auto start = SteadyClock::now();
  {
    const ProcessFigures first = server.figures();
    samples.add(since(start), first, 0, false);
    std::printf("At the start: %ld threads, %ld descriptors, %ld KiB resident\n", first.threads, first.descriptors,
                first.rss_kib);
  }

  Tally tally;
  Gate gate;
  std::atomic<bool> stop{false};
  ControlWindow control_window(options.attacker);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < options.clients; ++i) {
    clients.push_back(
        std::make_unique<Client>(i + 1, server.port(), options.seed + 1 + i, tally, gate, control_window, stop));
  }
  std::optional<Attacker> attacker;
  if (options.attacker) attacker.emplace(server.port(), tally, gate, control_window, stop);
  auto coordinator = connect_client(server.port());
  FaultSwitch fault_switch(unit, options.seed);
  std::map<std::string, long> faults_switched;

  // Every fault off, the instrument link fresh, the server idle: the moment
  // at which the figures are compared.
  auto quiet_moment = [&](const char* what) {
    fault_switch.clear();
    for (int attempt = 0; attempt < 3; ++attempt) {
      try {
        coordinator->reconnect_hardware();
        break;
      } catch (const std::exception& error) {
        std::printf("  %s: reconnect_hardware failed: %s\n", what, error.what());
      }
    }
    sleep_seconds(5.0);  // the server's state poll (2 s) has run and pushed
    ProcessFigures figures = server.figures();
    if (asan) figures.asan_held_bytes = asan_held_bytes(server.pid());
    samples.add(since(start), figures, tally.total(), true);
    return figures;
  };

  std::vector<std::thread> threads;
  for (auto& client : clients) threads.emplace_back([&client] { client->run(); });
  if (attacker) threads.emplace_back([&attacker] { attacker->run(); });

  bool crashed = false;
  std::optional<ProcessFigures> baseline;
  double baseline_at = 0;
  std::exponential_distribution<double> next_fault(1.0 / options.fault_interval);
  std::mt19937 rng(options.seed);
  double fault_at = next_fault(rng);
  double report_at = 30.0;
  double sample_at = options.sample_seconds;
  while (since(start) < options.seconds && interrupts == 0) {
    sleep_seconds(0.05);
    if (!server.alive()) {
      crashed = true;
      break;
    }
    fault_switch.expire_silence();
    if (since(start) >= fault_at) {
      fault_switch.toggle_one(faults_switched, std::uniform_real_distribution<double>(1.0, 3.0)(rng));
      fault_at = since(start) + next_fault(rng);
    }
    if (!baseline && since(start) >= options.warmup_seconds) {
      gate.pause();
      baseline = quiet_moment("warm-up");
      baseline_at = since(start);
      gate.resume();
      std::printf("After warm-up (%.0f s, %ld operations): %ld threads, %ld descriptors, %ld KiB resident\n",
                  baseline_at, tally.total(), baseline->threads, baseline->descriptors, baseline->rss_kib);
    }
    if (since(start) >= sample_at) {
      samples.add(since(start), server.figures(), tally.total(), false);
      while (sample_at <= since(start)) sample_at += options.sample_seconds;  // none owed after a quiet moment
    }
    if (since(start) >= report_at) {
      const ProcessFigures now = server.figures();
      std::printf("  %.0f s: %ld operations; server %ld threads, %ld descriptors, %ld KiB resident (heap %ld, other "
                  "anonymous %ld)\n",
                  since(start), tally.total(), now.threads, now.descriptors, now.rss_kib, now.heap_kib,
                  now.anonymous_kib);
      report_at += 30.0;
    }
  }
  const bool interrupted = interrupts != 0;
  if (interrupted) std::printf("Interrupted after %.0f s: ending the run\n", since(start));
  stop = true;
  for (auto& thread : threads) thread.join();
  const double elapsed = since(start);

  std::vector<std::string> failures;
  if (interrupted) failures.push_back("the run was interrupted");
  if (crashed) failures.push_back("the server ended during the run");
  if (attacker) {
    for (const auto& breach : attacker->breaches()) failures.push_back(breach);
  }
  ProcessFigures end;
  double end_at = 0;
  if (!crashed) {
    // Clients the end caught between connections come back first, so that
    // the end is compared with all of them connected, as at warm-up.
    for (auto& client : clients) {
      std::string error;
      client->reconnect_if_needed(error);
      if (!error.empty()) std::printf("  final client reconnect failed: %s\n", error.c_str());
    }
    // A sweep left running would keep changing the unit; stop it first.
    if (unit->snapshot().settings.sweep_mode != "OFF") {
      try {
        coordinator->stop_sweep();
      } catch (const std::exception& error) {
        std::printf("  final stop_sweep failed: %s\n", error.what());
      }
    }
    end = quiet_moment("end");
    end_at = since(start);
    if (!server.alive()) {
      crashed = true;
      failures.push_back("the server ended at the end of the run");
    }
  }

  tally.print();
  if (attacker) attacker->print();
  std::printf("Faults switched on:\n");
  for (const auto& [name, count] : faults_switched) std::printf("  %7ld  %s\n", count, name.c_str());
  std::printf("\n%.0f s, %ld operations, %.1f operations/s\n", elapsed, tally.total(), tally.total() / elapsed);

  if (!crashed && baseline) {
    const auto print = [](const char* when, const ProcessFigures& f) {
      std::printf("Server %-14s %ld threads, %ld descriptors, %ld KiB resident", when, f.threads, f.descriptors,
                  f.rss_kib);
      std::printf(" (heap %ld, other anonymous %ld, files %ld)\n", f.heap_kib, f.anonymous_kib, f.file_kib);
    };
    // Under asan resident memory is mostly the sanitizer's own; what the
    // program holds is its count (docs/memory-soak.md).
    const auto print_held = [](const char* when, const ProcessFigures& f) {
      if (f.asan_held_bytes) {
        std::printf("Server %-14s %ld bytes held by the program (asan's count)\n", when, *f.asan_held_bytes);
      } else {
        std::printf("Server %-14s bytes held by the program not read (gdb missing or may not attach)\n", when);
      }
    };
    print("after warm-up:", *baseline);
    print("at the end:", end);
    if (asan) {
      print_held("after warm-up:", *baseline);
      print_held("at the end:", end);
    }
    // Both figures are taken at a quiet moment (clients paused, faults
    // cleared, the instrument link fresh), so what differs is what stayed.
    const double growth = static_cast<double>(end.rss_kib - baseline->rss_kib);
    const double minutes = std::max(1e-9, (end_at - baseline_at) / 60.0);
    const double percent = 100.0 * growth / baseline->rss_kib;
    std::printf("Resident memory %+.1f %% (limit %.1f %%), %+.1f KiB a minute over %.1f minutes\n", percent,
                100.0 * options.rss_tolerance, growth / minutes, minutes);
    zyl::bench::report({"soak.rss_growth_percent", percent, "%", "",
                        zyl::bench::Goal::at_most(100.0 * options.rss_tolerance), zyl::bench::Noise::absolute(1.0)});
    const bool held_judged = baseline->asan_held_bytes && end.asan_held_bytes && *baseline->asan_held_bytes > 0;
    if (options.growth_goal_kib_per_minute > 0) {
      const double per_minute = growth / minutes;
      zyl::bench::report({"soak.rss_growth_kib_per_minute", per_minute, "KiB/min", "",
                          zyl::bench::Goal::at_most(options.growth_goal_kib_per_minute),
                          zyl::bench::Noise::absolute(64.0)});
      if (per_minute > options.growth_goal_kib_per_minute && !held_judged) {
        failures.push_back("resident memory grew per minute");
      }
    }
    if (end.threads != baseline->threads) failures.push_back("thread count changed");
    if (end.descriptors != baseline->descriptors) failures.push_back("open descriptor count changed");
    // Under asan the allocator is the sanitizer's, not the one the unit runs
    // (the release build judges that), and its own caches dwarf the program:
    // there the program's part, asan's count of the bytes it holds, is
    // judged by the same rule; resident memory is shown.
    if (held_judged) {
      const double held_percent =
          100.0 * static_cast<double>(*end.asan_held_bytes - *baseline->asan_held_bytes) / *baseline->asan_held_bytes;
      std::printf("Bytes held by the program %+.1f %% (limit %.1f %%); resident memory, the sanitizer's mostly, "
                  "not judged under asan\n",
                  held_percent, 100.0 * options.rss_tolerance);
      if (held_percent > 100.0 * options.rss_tolerance) failures.push_back("bytes held by the program grew");
    } else if (end.rss_kib > baseline->rss_kib * (1.0 + options.rss_tolerance)) {
      failures.push_back("resident memory grew");
    }
  } else if (!baseline) {
    failures.push_back("the run ended before warm-up");
  }

  if (!crashed) {
    const auto snapshot = unit->snapshot();
    int agreeing = 0;
    for (std::size_t i = 0; i <= clients.size(); ++i) {
      auto* adapter = i < clients.size() ? clients[i]->adapter() : coordinator.get();
      const std::string who = i < clients.size() ? "client " + std::to_string(i + 1) : "coordinator";
      if (!adapter) {
        failures.push_back(who + " holds no connection");
        continue;
      }
      const auto state = adapter->state();
      if (!state) {
        failures.push_back(who + " holds no state");
        continue;
      }
      const auto differences = state_differences(*state, snapshot);
      if (differences.empty()) {
        ++agreeing;
      } else {
        std::string text = who + " differs from the unit:";
        for (const auto& d : differences) text += " " + d + ";";
        failures.push_back(text);
      }
    }
    std::printf("Clients whose last state equals the unit's: %d of %zu\n", agreeing, clients.size() + 1);
  }

  clients.clear();
  coordinator.reset();
  std::string how;
  const bool clean = server.terminate(10.0, how);
  server_pid = 0;
  std::printf("Server %s\n", how.c_str());
  if (!clean && !crashed) failures.push_back("the server did not stop cleanly: " + how);
  pty.stop();

  if (failures.empty()) {
    std::printf("SOAK PASSED\n");
    return 0;
  }
  std::printf("SOAK FAILED\n");
  for (const auto& failure : failures) std::printf("  - %s\n", failure.c_str());
  return 1;
}
