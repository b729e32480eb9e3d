#pragma once

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <spdlog/spdlog.h>

#include "link/connection_threads.hpp"
#include "server/connection_acceptor.hpp"
#include "server/vxi11/portmapper.hpp"
#include "server/vxi11/vxi11_device.hpp"
#include "server/vxi11/vxi11_server.hpp"

namespace zyl::server {

class ZYLHardwareServer;

struct Vxi11FrontOptions {
  std::string host = "127.0.0.1";  // the address to listen on
  int core_port = 0;               // 0: any free port (the portmapper tells clients)
  int abort_port = 0;
  // Where clients find the core port: a portmapper already running on this
  // machine (rpcbind on the chassis) is told; where none answers, the server
  // answers GETPORT itself on this port of the listen address.
  bool portmapper = true;
  int portmapper_port = vxi11::PORTMAPPER_PORT;
  StreamSettings stream;
  std::shared_ptr<spdlog::logger> logger;
};

// VXI-11 (TCPIP::host::INSTR) beside the JSON-line and SCPI ports: the core
// and abort channels accepted by the server's own accept loop and admitted,
// capped and set up by its PeerAdmission like every other connection. Each
// link is a server session labelled "VXI-11 {address}" running an
// ScpiSession, so the same parser, confirmation, rules and control lock
// apply; device_lock is the server's control lock. Thread-safe; stop()
// before the server stops.
//
// Lock: links_mutex_ (the links and who holds the device lock), a leaf: it
// is not held while the server is called.
class Vxi11Front final : private vxi11::Vxi11DeviceFactory, private vxi11::Vxi11Lock {
 public:
  Vxi11Front(ZYLHardwareServer& server, Vxi11FrontOptions options);
  ~Vxi11Front() override;
  Vxi11Front(const Vxi11Front&) = delete;
  Vxi11Front& operator=(const Vxi11Front&) = delete;

  // Throws when a port cannot be bound.
  void start();
  void stop();
  int core_port() const { return core_port_; }
  int abort_port() const { return abort_port_; }
  // The portmapper port clients are answered on (0: none of this server's).
  int portmapper_port() const;
  std::size_t link_count() const;

 private:
  class LinkDevice;
  struct LinkEntry {
    int session = 0;
    std::string client_id;
    std::string label;
  };

  std::unique_ptr<vxi11::Vxi11Device> open_link(const vxi11::LinkContext& link) override;
  bool try_acquire(const vxi11::LinkContext& link) override;
  bool release(const vxi11::LinkContext& link) override;
  bool held_by_other(const vxi11::LinkContext& link) override;
  void link_closed(vxi11::LinkId id);

  void announce();
  void withdraw();

  ZYLHardwareServer& server_;
  const Vxi11FrontOptions options_;
  const std::shared_ptr<spdlog::logger> logger_;
  std::unique_ptr<vxi11::Vxi11Server> vxi11_;
  std::unique_ptr<ConnectionAcceptor> core_acceptor_;
  std::unique_ptr<ConnectionAcceptor> abort_acceptor_;
  std::unique_ptr<vxi11::PortmapperResponder> portmapper_;
  bool registered_ = false;  // with a portmapper already running here
  std::atomic<bool> running_{false};
  std::atomic<int> core_port_{0};
  std::atomic<int> abort_port_{0};

  std::unique_ptr<link::ConnectionThreads> connections_;

  mutable std::mutex links_mutex_;
  std::map<vxi11::LinkId, LinkEntry> links_;
  std::optional<vxi11::LinkId> lock_holder_;
};

}  // namespace zyl::server
