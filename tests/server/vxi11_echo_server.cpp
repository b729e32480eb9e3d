// The VXI-11 server with the fake echo instrument and a portmapper, as a
// process for the tests that drive it with real clients (PyVISA).
//   vxi11_echo_server [PORTMAPPER_PORT]   (111 unless given; 0: any)
// Prints "ready CORE_PORT ABORT_PORT PORTMAPPER_PORT" and serves until its
// standard input closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "server/vxi11/portmapper.hpp"
#include "server/vxi11/vxi11_server.hpp"
#include "vxi11_fake_device.hpp"

using namespace zyl::server::vxi11;

int main(int argc, char** argv) {
  try {
    const auto portmapper_port = static_cast<std::uint16_t>(argc > 1 ? std::stoi(argv[1]) : PORTMAPPER_PORT);
    testing::FakeDevices devices;
    LinkLock lock;
    Vxi11ServerOptions options;
    Vxi11Server server(devices, lock, options);
    server.start();
    PortmapperOptions portmapper_options;
    portmapper_options.port = portmapper_port;
    portmapper_options.mappings = {{DEVICE_CORE_PROGRAM, DEVICE_VERSION, PROTOCOL_TCP, server.core_port()}};
    PortmapperResponder portmapper(portmapper_options);
    portmapper.start();
    std::printf("ready %u %u %u\n", server.core_port(), server.abort_port(), portmapper.tcp_port());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    portmapper.stop();
    server.stop();
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vxi11_echo_server: %s\n", error.what());
    return 1;
  }
}
