// VXI-11's cost beside the raw SCPI socket, on one server in one run.
//
// "*IDN?": the same query over the raw socket and over a VXI-11 link,
// alternated call by call so both see the same machine load. The server
// answers it from the identity it already holds (no serial traffic), so the
// figure is the transport, parser, session and server handler alone: one
// line each way on the raw socket against two RPC round trips (device_write,
// device_read) on VXI-11. A bare loopback echo, timed beside them, shows
// how much of each is the transport itself. Two round trips cannot take less
// than two echoes, and on loopback the echo is most of a raw query, so
// VXI-11 against the raw socket is about 2x by the protocol alone; the goal
// (1.5x) is therefore set on what the VXI-11 front adds to its own floor,
// two bare round trips, and the ratio to the raw socket is shown beside it.
//
// "FREQ x;*OPC?": over VXI-11, with the server's controller driving the
// simulated unit through the real serial path (termios port on a
// pseudo-terminal) at the unit's command spacing. A round trip can never take
// less than its serial commands x 35 ms; the goal is to stay within 5 % of
// that floor, i.e. VXI-11 adds next to nothing to what the unit itself costs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/figure.hpp"
#include "bench/link/scpi_bench_rig.hpp"
#include "instrument/constants.hpp"
#include "link/socket.hpp"
#include "server/vxi11/vxi11_client.hpp"
#include "server/vxi11_front.hpp"

namespace {

using namespace zyl;
using Clock = std::chrono::steady_clock;

constexpr double IDN_GOAL_RATIO = 1.5;
constexpr double FLOOR_GOAL_RATIO = 1.05;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One VXI-11 link; answers without their terminator, as the raw socket's.
class LinkClient {
 public:
  explicit LinkClient(int port) : client_("127.0.0.1", static_cast<std::uint16_t>(port)) {
    const auto link = client_.create_link();
    if (link.error != server::vxi11::DeviceError::NO_ERROR) throw std::runtime_error("create_link refused");
    lid_ = link.lid;
  }
  ~LinkClient() {
    try {
      client_.destroy_link(lid_);
    } catch (const std::exception&) {
    }
  }
  std::string ask(const std::string& message) {
    std::string answer = client_.query(lid_, message + "\n");
    if (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
  }
  // The two halves of ask(), timed apart.
  void write(const std::string& message) {
    if (client_.device_write(lid_, message).error != server::vxi11::DeviceError::NO_ERROR)
      throw std::runtime_error("device_write failed");
  }
  std::string read() {
    auto read = client_.device_read(lid_);
    if (read.error != server::vxi11::DeviceError::NO_ERROR || !(read.reason & server::vxi11::REASON_END))
      throw std::runtime_error("device_read failed");
    return read.data;
  }

 private:
  server::vxi11::Vxi11Client client_;
  std::int32_t lid_ = 0;
};

// The bare transport: a loopback TCP round trip of one short message to a
// thread that echoes it, what each RPC or SCPI line costs at the least.
class Echo {
 public:
  Echo() : listener_(link::TcpListener::listen("127.0.0.1", 0)) {
    thread_ = std::thread([this] {
      auto stream = listener_->accept(5.0);
      if (!stream) return;
      char chunk[4096];
      try {
        while (const std::size_t got = stream->receive(chunk, sizeof chunk)) stream->send_all({chunk, got});
      } catch (const std::exception&) {
      }
    });
    client_ = link::TcpStream::connect("127.0.0.1", listener_->port(), 5.0);
  }
  ~Echo() {
    client_->shutdown();
    listener_->shutdown();
    thread_.join();
  }
  void round_trip() {
    client_->send_all("*IDN?\n");
    char chunk[64];
    std::size_t got = 0;
    while (got < 6) {
      const std::size_t more = client_->receive(chunk + got, sizeof chunk - got);
      if (more == 0) throw std::runtime_error("echo closed");
      got += more;
    }
  }

 private:
  std::unique_ptr<link::TcpListener> listener_;
  std::thread thread_;
  std::unique_ptr<link::TcpStream> client_;
};

bool identity(bench::ScpiClient& raw, LinkClient& vxi11) {
  constexpr int ROUNDS = 2000;
  const std::string expected = raw.ask("*IDN?");
  if (vxi11.ask("*IDN?") != expected) throw std::runtime_error("*IDN? differs between the raw socket and VXI-11");
  Echo echo;
  for (int i = 0; i < 100; ++i) {  // warm-up
    raw.ask("*IDN?");
    vxi11.ask("*IDN?");
    echo.round_trip();
  }
  std::vector<double> raw_seconds;
  std::vector<double> vxi11_seconds;
  std::vector<double> write_seconds;
  std::vector<double> read_seconds;
  std::vector<double> echo_seconds;
  for (int round = 0; round < ROUNDS; ++round) {
    auto started = Clock::now();
    raw.ask("*IDN?");
    raw_seconds.push_back(seconds_since(started));
    started = Clock::now();
    vxi11.write("*IDN?\n");
    const auto written = Clock::now();
    if (vxi11.read() != expected + "\n") throw std::runtime_error("*IDN? over VXI-11 answered otherwise");
    read_seconds.push_back(seconds_since(written));
    write_seconds.push_back(std::chrono::duration<double>(written - started).count());
    vxi11_seconds.push_back(seconds_since(started));
    started = Clock::now();
    echo.round_trip();
    echo_seconds.push_back(seconds_since(started));
  }
  const double raw_median = median(raw_seconds);
  const double vxi11_median = median(vxi11_seconds);
  const double ratio = vxi11_median / raw_median;
  std::printf("\"*IDN?\" round trips, raw socket and VXI-11 alternated, %d each (answered by the server, no serial)\n",
              ROUNDS);
  std::printf("  bare loopback echo median        %.1f us\n", median(echo_seconds) * 1e6);
  std::printf("  raw socket median                %.1f us\n", raw_median * 1e6);
  std::printf("  VXI-11 median (write + read)     %.1f us (device_write %.1f, device_read %.1f)\n", vxi11_median * 1e6,
              median(write_seconds) * 1e6, median(read_seconds) * 1e6);
  std::printf("  VXI-11 / raw socket              %.3fx (two round trips against one)\n", ratio);
  zyl::bench::report({"vxi11.idn_vs_raw_socket", ratio, "x", "raw SCPI socket *IDN? round trip", std::nullopt,
                      zyl::bench::Noise::absolute(0.4)});
  // A query is two RPCs, so two bare round trips are VXI-11's own floor;
  // this ratio is what the front and the session add to it.
  const double transport_ratio = vxi11_median / (2 * median(echo_seconds));
  std::printf("  VXI-11 / two bare round trips    %.3fx (goal <= %.2fx): %s\n", transport_ratio, IDN_GOAL_RATIO,
              transport_ratio <= IDN_GOAL_RATIO ? "met" : "NOT met");
  zyl::bench::report({"vxi11.idn_vs_two_echo_round_trips", transport_ratio, "x", "two bare loopback round trips",
                      zyl::bench::Goal::at_most(IDN_GOAL_RATIO), zyl::bench::Noise::absolute(0.3)});
  zyl::bench::report({"vxi11.idn_round_trip_median", vxi11_median * 1e6, "us", "", std::nullopt,
                      zyl::bench::Noise::percent(40)});
  zyl::bench::report({"vxi11.raw_idn_round_trip_median", raw_median * 1e6, "us", "", std::nullopt,
                      zyl::bench::Noise::percent(40)});
  zyl::bench::report({"vxi11.device_read_median", median(read_seconds) * 1e6, "us", "", std::nullopt,
                      zyl::bench::Noise::percent(40)});
  zyl::bench::report({"vxi11.loopback_echo_median", median(echo_seconds) * 1e6, "us", "", std::nullopt,
                      zyl::bench::Noise::percent(40)});
  return transport_ratio <= IDN_GOAL_RATIO;
}

bool paced_write(sim::SimulatedInstrument& unit, LinkClient& vxi11) {
  constexpr int RUNS = 16;
  vxi11.ask("FREQ 999999999;*OPC?");  // warm-up
  const auto runs = bench::time_paced(unit, RUNS, [&](int run) {
    const std::string answer = vxi11.ask("FREQ " + std::to_string(1'000'000'000 + 1'000 * run) + ";*OPC?");
    if (answer != "1") throw std::runtime_error("*OPC? answered " + answer);
  });
  if (vxi11.ask("FREQ?") != std::to_string(1'000'000'000 + 1'000 * (RUNS - 1)))
    throw std::runtime_error("the last FREQ was not applied");
  return bench::report_paced("\"FREQ x;*OPC?\" over VXI-11, unit on a pseudo-terminal at its command spacing",
                             "vxi11.write_opc", runs, FLOOR_GOAL_RATIO);
}

}  // namespace

int main() {
  ::setenv("ZYL_LOOPBACK_ONLY", "1", 1);
  const auto logger = bench::quiet();
  bench::PacedServer paced(logger);
  server::Vxi11FrontOptions vxi11;
  vxi11.portmapper = false;  // the client is given the core port
  vxi11.logger = logger;
  server::Vxi11Front front(paced.server(), vxi11);
  front.start();

  bool met = false;
  {
    bench::ScpiClient raw(paced.scpi_port());
    LinkClient link(front.core_port());
    met = identity(raw, link);
    met = paced_write(paced.unit(), link) && met;
  }
  front.stop();
  return met ? 0 : 1;
}
