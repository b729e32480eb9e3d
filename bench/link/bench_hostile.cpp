// What hostile input costs the chassis server. A real zyl-sim-server process
// (simulated unit) serves on 127.0.0.1; attackers connect from other loopback
// addresses, as any host of a shared LAN could. Figures:
//   - the server's CPU time per MiB of each shape of hostile line, from
//     /proc/PID/stat, against an ordinary get_state line of the same size
//     (goal: no shape above 5x);
//   - the operator's get_state round trip from 127.0.0.1, quiet and while
//     several attackers flood (goal: median at most 2x quiet);
//   - resident memory and threads per idle connection.
// Every phase is bounded in bytes and in time; the whole run takes well
// under a minute.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/figure.hpp"
#include "tests/support/loopback_peer.hpp"
#include "link/json_line.hpp"

extern char** environ;

namespace {

using SteadyClock = std::chrono::steady_clock;
using zyl::link::MAX_JSON_DEPTH;
using zyl::link::MAX_JSON_CONTAINERS;
using zyl::link::MAX_JSON_MEMBERS;
using zyl::link::MAX_LINE_BYTES;

constexpr double MIB = 1024.0 * 1024.0;

double since(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

void sleep_seconds(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

std::string program_folder() {
  char path[4096];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return ".";
  std::string self(path, static_cast<std::size_t>(length));
  return self.substr(0, self.rfind('/'));
}

// ---- the server process ---------------------------------------------------------

class ServerProcess {
 public:
  explicit ServerProcess(const std::string& program) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // Dropped attackers are logged as warnings; only errors are of interest.
    std::vector<std::string> args = {program, "--host", "127.0.0.1", "--port", "0", "--no-discovery",
                                     "--log-level", "error"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawned));
    }
    // The first line names the port; the rest of the output is drained, so
    // that the server never blocks on a full pipe.
    std::string text;
    char buffer[512];
    const auto start = SteadyClock::now();
    while (text.find('\n') == std::string::npos && since(start) < 30.0) {
      pollfd fd{out[0], POLLIN, 0};
      if (::poll(&fd, 1, 100) <= 0) continue;
      const ssize_t got = ::read(out[0], buffer, sizeof buffer);
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    const auto colon = text.rfind(':', text.find('\n'));
    if (text.find("listening") == std::string::npos || colon == std::string::npos) {
      ::close(out[0]);
      throw std::runtime_error("the server did not report its port (output: '" + text + "')");
    }
    port_ = std::stoi(text.substr(colon + 1));
    drain_ = std::thread([fd = out[0]] {
      char sink[4096];
      while (::read(fd, sink, sizeof sink) > 0) {
      }
      ::close(fd);
    });
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (drain_.joinable()) drain_.join();
  }

  int port() const { return port_; }

  bool alive() const { return ::kill(pid_, 0) == 0; }

  // User and system time in clock ticks.
  long cpu_ticks() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name (which may hold blanks) in parentheses;
    // utime and stime are the 14th and 15th fields, so the 12th and 13th here.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
  }

  long status_value(const std::string& key) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string word;
    while (status >> word) {
      if (word == key) {
        long value = 0;
        status >> value;
        return value;
      }
      status.ignore(1 << 20, '\n');
    }
    return -1;
  }
  long rss_kib() const { return status_value("VmRSS:"); }
  long threads() const { return status_value("Threads:"); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::thread drain_;
};

using Connection = zyl::testing::LoopbackPeer;

bool is_reply(const std::string& line) { return line.rfind("{\"type\": \"reply\"", 0) == 0; }

// ---- the shapes -----------------------------------------------------------------

// An ordinary get_state request padded with an ignored member to `size`
// bytes: a list of strings shorter than those the parser lifts out whole, so
// the JSON library reads every character, as it reads most messages.
std::string reference_line(std::size_t size) {
  std::string line = R"({"type": "get_state", "id": "ref", "pad": [)";
  const std::string item = "\"" + std::string(400, 'a') + "\"";
  const std::size_t tail = 2;  // ]}
  bool first = true;
  const auto separator = [&first] { return first ? 0 : 2; };
  for (; line.size() + separator() + item.size() + tail <= size; first = false) line += (first ? "" : ", ") + item;
  // The rest in one last, shorter string.
  if (line.size() + separator() + 2 + tail <= size) {
    line += (first ? "\"" : ", \"") + std::string(size - line.size() - separator() - 2 - tail, 'a') + "\"";
  }
  return line + "]}";
}

// The same padded with one long plain string, as an upload chunk's data is:
// lifted out of the line before the library reads it.
std::string long_string_line(std::size_t size) {
  std::string line = R"({"type": "get_state", "id": "long", "pad": ")";
  const std::size_t tail = 2;  // "}
  if (line.size() + tail < size) line.append(size - line.size() - tail, 'a');
  return line + "\"}";
}

// One object of thousands of small members: refused at the 65th.
std::string many_members_line(std::size_t size) {
  std::string line = R"({"type": "get_state", "id": "members")";
  for (int i = 0;; ++i) {
    const std::string member = ", \"m" + std::to_string(i) + "\": 1";
    if (line.size() + member.size() + 1 > size) break;
    line += member;
  }
  return line + "}";
}

// One array of objects of 64 members each, the most an object may have.
std::string full_objects_line(std::size_t size) {
  std::string object = "{";
  for (std::size_t i = 0; i < MAX_JSON_MEMBERS; ++i) {
    if (i > 0) object += ", ";
    object += "\"k" + std::to_string(i) + "\": " + std::to_string(i);
  }
  object += "}";
  std::string line = R"({"type": "get_state", "id": "objects", "pad": [)" + object;
  while (line.size() + 2 + object.size() + 2 <= size) line += ", " + object;
  return line + "]}";
}

// Arrays nested as deep as the line is long: refused past the depth limit.
std::string deep_line(std::size_t size) {
  std::string line = R"({"type": "get_state", "id": "deep", "pad": )";
  const std::size_t levels = (size - line.size() - 1) / 2;
  line.append(levels, '[');
  line.append(levels, ']');
  return line + "}";
}

// Arrays nested just within the depth limit inside a message's "pad" (the
// line itself is one level, "pad" a second).
constexpr std::size_t TREE_LEVELS = MAX_JSON_DEPTH - 3;
std::string tree_within_depth_limit() { return std::string(TREE_LEVELS, '[') + "1" + std::string(TREE_LEVELS, ']'); }

// Such trees, as many as fill the line: refused past the number of arrays
// and objects a line may hold.
std::string nested_within_limit_line(std::size_t size) {
  const std::string tree = tree_within_depth_limit();
  std::string line = R"({"type": "get_state", "id": "nested", "pad": [)" + tree;
  while (line.size() + 2 + tree.size() + 2 <= size) line += ", " + tree;
  return line + "]}";
}

// The worst a line may hold that is taken: the same trees up to the number
// of arrays and objects allowed, then small numbers to the line's end.
std::string nested_up_to_the_limit_line(std::size_t size) {
  const std::string tree = tree_within_depth_limit();
  std::string line = R"({"type": "get_state", "id": "nested", "pad": [)" + tree;
  for (std::size_t held = 2 + TREE_LEVELS; held + TREE_LEVELS <= MAX_JSON_CONTAINERS; held += TREE_LEVELS) {
    line += ", " + tree;
  }
  for (int i = 0;; ++i) {
    const std::string item = ", " + std::to_string(i % 10);
    if (line.size() + item.size() + 2 > size) break;
    line += item;
  }
  return line + "]}";
}

// A string of \u escapes of characters outside ASCII, a surrogate pair
// among them.
std::string escapes_line(std::size_t size) {
  const std::string unit = R"(\u00e9\u4e2d\ud83d\ude00\u20ac)";
  std::string line = R"({"type": "get_state", "id": "escapes", "pad": ")";
  while (line.size() + unit.size() + 2 <= size) line += unit;
  return line + "\"}";
}

// Small numbers, as many values as a line just under the limit holds.
std::string numbers_line(std::size_t size) {
  std::string line = R"({"type": "get_state", "id": "numbers", "pad": [0)";
  for (int i = 1;; ++i) {
    const std::string item = ", " + std::to_string(i % 10);
    if (line.size() + item.size() + 2 > size) break;
    line += item;
  }
  return line + "]}";
}

// The largest shared-state update the server takes: a full sweep list of
// long numbers beside the other sweep members. Stored and pushed to every
// client when nobody holds control.
std::string shared_list_line() {
  std::string list;
  for (int i = 0; i < 100; ++i) {
    if (i > 0) list += ", ";
    char number[32];
    std::snprintf(number, sizeof number, "%.12f", 1000.0 + i * 123.456789012345);
    list += number;
  }
  return R"({"type": "update_shared_gui_state", "id": "shared", "updates": {"sweep": {"mode": "LIST", )"
         R"("start_mhz": 1000.0, "stop_mhz": 2000.0, "step_mhz": 10.0, "dwell_ms": 5.0, "list_mhz": [)" +
         list + "]}}}";
}

// Just past the line limit: the server ends the connection.
std::string overlong_line() { return std::string(R"({"type": "get_state", "id": "long", "pad": ")") + std::string(MAX_LINE_BYTES, 'x') + "\"}"; }

// ---- feeding a shape ----------------------------------------------------------------

struct Fed {
  double bytes = 0;
  long lines = 0;
  long replies = 0;
  long refused_replies = 0;
  long connections = 0;
  long turned_away = 0;
  std::string first_reply;
};

// Sends `line` over one connection from `source`, at most `in_flight`
// requests unanswered, until `max_bytes` or `max_seconds`; then waits for
// the replies. A second thread reads, as a real client does.
Fed feed_pipelined(const std::string& source, int port, const std::string& line, double max_bytes, double max_seconds,
                   long in_flight = 16) {
  Fed fed;
  Connection connection(source, port);
  if (!connection.open() || !connection.hello()) {
    fed.turned_away = 1;
    return fed;
  }
  fed.connections = 1;
  std::atomic<long> replies{0}, refused{0};
  std::atomic<bool> ended{false};
  std::string first;
  std::thread reader([&] {
    while (auto reply = connection.read_line(10.0)) {
      if (!is_reply(*reply)) continue;
      if (replies == 0) first = reply->substr(0, 160);
      if (reply->find("\"ok\": false") != std::string::npos) ++refused;
      ++replies;
    }
    ended = true;
  });
  const std::string wire = line + "\n";
  const auto start = SteadyClock::now();
  while (fed.bytes < max_bytes && since(start) < max_seconds && !ended) {
    if (fed.lines - replies >= in_flight) {
      std::this_thread::yield();
      continue;
    }
    if (!connection.send_all(wire)) break;
    fed.bytes += static_cast<double>(wire.size());
    ++fed.lines;
  }
  const auto drain = SteadyClock::now();
  while (replies < fed.lines && !ended && since(drain) < 10.0) sleep_seconds(0.001);
  connection.shutdown_both();
  reader.join();
  fed.replies = replies;
  fed.refused_replies = refused;
  fed.first_reply = first;
  return fed;
}

// Overlong lines: one per connection, each connection ended by the server.
// The sources rotate, so that the per-address cap does not turn them away
// while the server is still letting go of the last ones.
Fed feed_overlong(int port, const std::string& line, double max_bytes, double max_seconds, int first_source = 2) {
  Fed fed;
  const std::string wire = line + "\n";
  const auto start = SteadyClock::now();
  for (int i = 0; fed.bytes < max_bytes && since(start) < max_seconds; ++i) {
    Connection connection("127.0.0." + std::to_string(first_source + i % 8), port);
    if (!connection.open() || !connection.hello()) {
      ++fed.turned_away;
      sleep_seconds(0.01);
      continue;
    }
    ++fed.connections;
    connection.send_all(wire);  // may fail part way once the server has given up
    // The server reads up to the limit and no further.
    fed.bytes += static_cast<double>(std::min(wire.size(), MAX_LINE_BYTES + 1));
    ++fed.lines;
    if (connection.closed_by_server(5.0)) ++fed.replies;  // here: connections ended by the server
  }
  return fed;
}

struct Cost {
  Fed fed;
  double cpu_seconds = 0;
  double per_mib() const { return fed.bytes > 0 ? cpu_seconds / (fed.bytes / MIB) : 0; }
};

Cost measure(const ServerProcess& server, double idle_ticks_per_second, const std::function<Fed()>& run) {
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  const long before = server.cpu_ticks();
  const auto start = SteadyClock::now();
  Cost cost;
  cost.fed = run();
  sleep_seconds(0.05);  // the last lines' work shows in the counters
  const double elapsed = since(start);
  const double ticks = static_cast<double>(server.cpu_ticks() - before) - idle_ticks_per_second * elapsed;
  cost.cpu_seconds = std::max(0.0, ticks) / static_cast<double>(ticks_per_second);
  return cost;
}

// ---- the operator ------------------------------------------------------------------

struct Latency {
  std::vector<double> micros;
  long failures = 0;
  double at(double q) const {
    if (micros.empty()) return 0;
    std::vector<double> sorted = micros;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * static_cast<double>(sorted.size())))];
  }
};

// get_state round trips from 127.0.0.1 for `seconds`, a pause of 2 ms
// between them, as a window polling fast would.
Latency operator_round_trips(Connection& operator_connection, double seconds) {
  Latency latency;
  const std::string request = R"({"type": "get_state", "id": "op"})"
                              "\n";
  const auto start = SteadyClock::now();
  while (since(start) < seconds) {
    const auto sent = SteadyClock::now();
    bool answered = false;
    if (operator_connection.send_all(request)) {
      while (auto line = operator_connection.read_line(5.0)) {
        if (is_reply(*line)) {
          answered = line->find("\"ok\": true") != std::string::npos;
          break;
        }
      }
    }
    if (!answered) {
      ++latency.failures;
      if (latency.failures > 5) break;
      continue;
    }
    latency.micros.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - sent).count());
    sleep_seconds(0.002);
  }
  return latency;
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("ZYL_LOOPBACK_ONLY", "1", 1);
  ::signal(SIGPIPE, SIG_IGN);
  const std::string program = argc > 1 ? argv[1] : program_folder() + "/zyl-sim-server";
  ServerProcess server(program);
  const int port = server.port();
  std::printf("zyl-sim-server (simulated unit) on 127.0.0.1:%d; attackers from 127.0.0.2 and up\n", port);

  bool goals_met = true;

  // ---- memory per idle connection ----
  {
    sleep_seconds(0.5);
    const long rss_before = server.rss_kib();
    const long threads_before = server.threads();
    constexpr int idle_count = 40;  // 5 addresses x 8; below the 48 the reserve leaves to others
    std::vector<std::unique_ptr<Connection>> idle;
    for (int i = 0; i < idle_count; ++i) {
      auto connection = std::make_unique<Connection>("127.0.0." + std::to_string(2 + i / 8), port);
      if (connection->open() && connection->hello()) idle.push_back(std::move(connection));
    }
    sleep_seconds(0.5);
    const long rss_with = server.rss_kib();
    const long threads_with = server.threads();
    const int n = static_cast<int>(idle.size());
    std::printf("\nIdle connections: %d of %d admitted\n", n, idle_count);
    std::printf("  resident memory %ld KiB with none, %ld KiB with %d: %.1f KiB per connection\n", rss_before, rss_with,
                n, n > 0 ? static_cast<double>(rss_with - rss_before) / n : 0.0);
    std::printf("  threads %ld with none, %ld with %d: %.2f per connection\n", threads_before, threads_with, n,
                n > 0 ? static_cast<double>(threads_with - threads_before) / n : 0.0);
    idle.clear();
    const auto start = SteadyClock::now();
    while (server.threads() > threads_before && since(start) < 5.0) sleep_seconds(0.05);
    std::printf("  threads %ld once they closed\n", server.threads());
    if (n != idle_count) goals_met = false;
    zyl::bench::report({"hostile.idle_connections_admitted", static_cast<double>(n), "connections", "",
                        zyl::bench::Goal::at_least(idle_count), zyl::bench::Noise::absolute(0)});
    zyl::bench::report({"hostile.idle_connection_memory", n > 0 ? static_cast<double>(rss_with - rss_before) / n : 0.0,
                        "KiB", "", std::nullopt, zyl::bench::Noise::percent(25)});
  }

  // ---- CPU per MiB of each shape ----
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  const long idle_before = server.cpu_ticks();
  sleep_seconds(1.0);
  const double idle_ticks = static_cast<double>(server.cpu_ticks() - idle_before);
  std::printf("\nServer idle: %.0f ticks/s (clock %ld ticks/s), subtracted below\n", idle_ticks, ticks_per_second);

  const std::size_t big = MAX_LINE_BYTES - 64;
  const std::string shared = shared_list_line();
  struct Row {
    std::string name;
    std::string slug;  // its figure's name
    std::string line;
    std::size_t reference_size;
    bool overlong = false;
  };
  const std::vector<Row> rows = {
      {"reference: get_state padded to 64 KiB", "reference_64k", reference_line(big), big},
      {"one long plain string (lifted out)", "long_plain_string", long_string_line(big), big},
      {"many members in one object (refused)", "many_members", many_members_line(big), big},
      {"objects of 64 members in one array", "objects_of_64_members", full_objects_line(big), big},
      {"arrays nested 32k deep (refused)", "nested_32k_deep", deep_line(big), big},
      {"arrays nested 61 deep, many (refused)", "nested_61_deep", nested_within_limit_line(big), big},
      {"arrays nested 61 deep to the limit, numbers", "nested_61_deep_up_to_the_limit", nested_up_to_the_limit_line(big), big},
      {"string of \\u escapes outside ASCII", "unicode_escapes", escapes_line(big), big},
      {"small numbers just under the limit", "small_numbers", numbers_line(MAX_LINE_BYTES - 1), big},
      {"overlong line (connection dropped)", "overlong_line", overlong_line(), big, true},
      {"reference: get_state padded to shared size", "reference_shared", reference_line(shared.size()), shared.size()},
      {"update_shared_gui_state, full sweep list", "shared_sweep_list", shared, shared.size()},
  };
  constexpr double max_bytes = 24 * MIB;
  constexpr double max_seconds = 2.5;
  std::vector<Cost> costs;
  std::printf("\n%-46s %8s %7s %7s %9s %10s %6s\n", "shape", "line B", "lines", "MiB", "CPU s", "CPU s/MiB", "ratio");
  double reference_per_mib = 0;
  for (const auto& row : rows) {
    const Cost cost = measure(server, idle_ticks, [&] {
      return row.overlong ? feed_overlong(port, row.line, max_bytes, max_seconds)
                          : feed_pipelined("127.0.0.2", port, row.line, max_bytes, max_seconds);
    });
    if (row.name.rfind("reference", 0) == 0) reference_per_mib = cost.per_mib();
    const double ratio = reference_per_mib > 0 ? cost.per_mib() / reference_per_mib : 0;
    std::printf("%-46s %8zu %7ld %7.1f %9.2f %10.4f %6.2f\n", row.name.c_str(), row.line.size(), cost.fed.lines,
                cost.fed.bytes / MIB, cost.cpu_seconds, cost.per_mib(), ratio);
    if (row.overlong) {
      std::printf("%-46s   %ld connections ended by the server of %ld, %ld turned away at connect\n", "",
                  cost.fed.replies, cost.fed.connections, cost.fed.turned_away);
    } else {
      std::printf("%-46s   %ld replies, %ld refusals; first: %s\n", "", cost.fed.replies, cost.fed.refused_replies,
                  cost.fed.first_reply.substr(0, 110).c_str());
      if (cost.fed.replies != cost.fed.lines) {
        std::printf("  FAILED: %ld lines went unanswered\n", cost.fed.lines - cost.fed.replies);
        goals_met = false;
      }
    }
    if (row.name.rfind("reference", 0) == 0) {
      zyl::bench::report({"hostile.cpu_per_mib." + row.slug, cost.per_mib(), "s/MiB", "", std::nullopt,
                          zyl::bench::Noise::percent(50)});
    } else {
      zyl::bench::report({"hostile.cpu_per_mib." + row.slug, ratio, "x", "get_state line of the same size",
                          zyl::bench::Goal::at_most(5.0), zyl::bench::Noise::percent(30)});
    }
    if (ratio > 5.0) {
      std::printf("  GOAL MISSED: more than 5x the reference\n");
      goals_met = false;
    }
    costs.push_back(cost);
  }

  // ---- the operator under attack ----
  // Connected only now: shared-state pushes of the phase above would have
  // piled up unread on it.
  Connection operator_connection("127.0.0.1", port);
  if (!operator_connection.open() || !operator_connection.hello()) {
    std::printf("FAILED: the operator could not connect\n");
    return 1;
  }
  operator_round_trips(operator_connection, 0.3);  // warm-up
  const double phase_seconds = 5.0;
  const Latency quiet = operator_round_trips(operator_connection, phase_seconds);
  std::atomic<bool> stop{false};
  std::atomic<long> attack_lines{0}, attack_reconnects{0};
  std::atomic<double> attack_bytes{0};
  std::vector<std::thread> attackers;
  constexpr int attacker_count = 4;
  const long attack_ticks_before = server.cpu_ticks();
  for (int a = 0; a < attacker_count; ++a) {
    attackers.emplace_back([&, a] {
      const std::string source = "127.0.0." + std::to_string(2 + a);
      std::size_t next = static_cast<std::size_t>(a);
      while (!stop) {
        const Row& row = rows[next++ % rows.size()];
        Fed fed;
        if (row.overlong) {
          // Thirds of a second of reconnects, each on this attacker's address.
          const auto start = SteadyClock::now();
          while (!stop && since(start) < 0.3) {
            Connection connection(source, port);
            if (!connection.open() || !connection.hello()) {
              sleep_seconds(0.01);
              continue;
            }
            connection.send_all(row.line + "\n");
            connection.closed_by_server(2.0);
            ++fed.connections;
            ++fed.lines;
            fed.bytes += static_cast<double>(MAX_LINE_BYTES);
          }
        } else {
          fed = feed_pipelined(source, port, row.line, 4 * MIB, stop ? 0.0 : 0.5);
        }
        attack_lines += fed.lines;
        attack_reconnects += fed.connections;
        attack_bytes.fetch_add(fed.bytes);
      }
    });
  }
  sleep_seconds(0.3);
  const Latency attacked = operator_round_trips(operator_connection, phase_seconds);
  stop = true;
  for (auto& thread : attackers) thread.join();
  const double attack_cpu =
      static_cast<double>(server.cpu_ticks() - attack_ticks_before) / static_cast<double>(ticks_per_second);

  std::printf("\nOperator get_state round trip from 127.0.0.1 (%.0f s each)\n", phase_seconds);
  std::printf("  quiet:          n=%zu  median %.0f us  p99 %.0f us  failures %ld\n", quiet.micros.size(), quiet.at(0.5),
              quiet.at(0.99), quiet.failures);
  std::printf("  under attack:   n=%zu  median %.0f us  p99 %.0f us  failures %ld\n", attacked.micros.size(),
              attacked.at(0.5), attacked.at(0.99), attacked.failures);
  const double median_ratio = quiet.at(0.5) > 0 ? attacked.at(0.5) / quiet.at(0.5) : 0;
  std::printf("  median ratio %.2f (goal <= 2), p99 ratio %.2f\n", median_ratio,
              quiet.at(0.99) > 0 ? attacked.at(0.99) / quiet.at(0.99) : 0.0);
  std::printf("  attack: %d threads on 127.0.0.2-%d, %ld lines, %.0f MiB, %ld connections; server CPU %.2f s\n",
              attacker_count, 1 + attacker_count, attack_lines.load(), attack_bytes.load() / MIB,
              attack_reconnects.load(), attack_cpu);
  zyl::bench::report({"hostile.operator_median_under_attack", median_ratio, "x", "quiet median round trip",
                      zyl::bench::Goal::at_most(2.0), zyl::bench::Noise::absolute(0.4)});
  zyl::bench::report({"hostile.operator_failures", static_cast<double>(attacked.failures + quiet.failures), "requests",
                      "", zyl::bench::Goal::at_most(0), zyl::bench::Noise::absolute(0)});
  if (median_ratio > 2.0 || attacked.failures > 0 || quiet.failures > 0) {
    std::printf("  GOAL MISSED: the operator was slowed past 2x or refused\n");
    goals_met = false;
  }

  if (!server.alive()) {
    std::printf("FAILED: the server ended\n");
    return 1;
  }
  std::printf("\n%s\n", goals_met ? "ALL GOALS MET" : "SOME GOALS MISSED");
  return goals_met ? 0 : 1;
}
