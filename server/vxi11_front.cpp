#include "server/vxi11_front.hpp"

#include "link/protocol_words.hpp"
#include "server/hardware_server.hpp"
#include "server/scpi_session.hpp"
#include "server/server_log.hpp"
#include "server/vxi11/vxi11_protocol.hpp"

namespace zyl::server {

using link::Json;

// One link: a server session running an ScpiSession. A program message is
// run when it arrives whole; its response message waits for device_read.
class Vxi11Front::LinkDevice final : public vxi11::Vxi11Device {
 public:
  LinkDevice(Vxi11Front& front, vxi11::LinkId id, int session, const std::string& label, std::string client_id)
      : front_(front),
        id_(id),
        session_id_(session),
        session_([&server = front.server_, session](const Json& request) {
                   return server.handle_local_request(session, request);
                 },
                 label, std::move(client_id)) {}
  ~LinkDevice() override {
    // Closing the session gives back the control lock this link held.
    front_.link_closed(id_);
    front_.server_.close_local_session(session_id_);
  }

  vxi11::DeviceStatus write(std::string_view message, double) override {
    // A message that ends in a line feed is one program message; several
    // lines are several, each with its own response message.
    std::size_t begin = 0;
    while (begin < message.size()) {
      std::size_t end = message.find('\n', begin);
      if (end == std::string_view::npos) end = message.size();
      output_ += session_.execute_message(message.substr(begin, end - begin));
      begin = end + 1;
    }
    return vxi11::DeviceStatus::OK;
  }

  vxi11::DeviceStatus read(std::string& message, double) override {
    // Every message is run as it arrives, so a response not here now will
    // not come: the read ends as a time-out, as an instrument's does.
    if (output_.empty()) return vxi11::DeviceStatus::TIMEOUT;
    message = std::move(output_);
    output_.clear();
    return vxi11::DeviceStatus::OK;
  }

  vxi11::DeviceStatus status_byte(std::uint8_t& status) override {
    // Message available: a response waits to be read.
    status = static_cast<std::uint8_t>(session_.status_byte(!output_.empty()));
    return vxi11::DeviceStatus::OK;
  }

  vxi11::DeviceStatus trigger() override {
    session_.execute_line("*TRG");
    return vxi11::DeviceStatus::OK;
  }

  vxi11::DeviceStatus clear() override {
    // Device clear: what waits to be read is given up; settings stay.
    output_.clear();
    return vxi11::DeviceStatus::OK;
  }

 private:
  Vxi11Front& front_;
  const vxi11::LinkId id_;
  const int session_id_;
  scpi::ScpiSession session_;
  std::string output_;  // the response messages not yet read
};

Vxi11Front::Vxi11Front(ZYLHardwareServer& server, Vxi11FrontOptions options)
    : server_(server), options_(std::move(options)), logger_(options_.logger ? options_.logger : server_logger()) {}

Vxi11Front::~Vxi11Front() { stop(); }

void Vxi11Front::start() {
  if (running_) return;
  connections_ = std::make_unique<link::ConnectionThreads>(
      [this](link::Ipv4Address address) { server_.peer_admission().release(address); }, logger_, "VXI-11 connection");
  const auto acceptor = [this](const char* what, bool abort_channel) {
    return std::make_unique<ConnectionAcceptor>(
        what, server_.peer_admission(), options_.stream, server_.clock(), logger_,
        ConnectionAcceptor::Hooks{
            [this, abort_channel](std::unique_ptr<link::TcpStream> stream, link::Ipv4Address address) {
              connections_->start(std::move(stream), address,
                                  [this, abort_channel](link::TcpStream& connection, link::Ipv4Address peer) {
                                    if (abort_channel) {
                                      vxi11_->serve_abort_connection(connection, peer);
                                    } else {
                                      vxi11_->serve_core_connection(connection, peer);
                                    }
                                  });
            },
            [this] { connections_->reap(); }});
  };
  abort_acceptor_ = acceptor("VXI-11 abort connection", true);
  core_acceptor_ = acceptor("VXI-11 connection", false);
  running_ = true;
  try {
    // The abort port goes into every create_link reply, so it is bound first.
    abort_acceptor_->start(options_.host, options_.abort_port);
    abort_port_ = abort_acceptor_->port();
    vxi11::Vxi11ServerOptions vxi11_options;
    vxi11_options.abort_port = static_cast<std::uint16_t>(abort_port_.load());
    vxi11_options.logger = logger_;
    vxi11::Vxi11DeviceFactory& devices = *this;
    vxi11::Vxi11Lock& lock = *this;
    vxi11_ = std::make_unique<vxi11::Vxi11Server>(devices, lock, vxi11_options, server_.clock());
    core_acceptor_->start(options_.host, options_.core_port);
    core_port_ = core_acceptor_->port();
    if (options_.portmapper) announce();
  } catch (...) {
    stop();
    throw;
  }
  logger_->info("VXI-11 on {}:{} (abort channel {})", options_.host, core_port_.load(), abort_port_.load());
}

void Vxi11Front::stop() {
  if (!running_.exchange(false)) return;
  withdraw();
  if (core_acceptor_) core_acceptor_->close();
  if (abort_acceptor_) abort_acceptor_->close();
  if (vxi11_) vxi11_->stop();
  if (connections_) connections_->stop();
  core_acceptor_.reset();
  abort_acceptor_.reset();
  vxi11_.reset();
}

int Vxi11Front::portmapper_port() const { return portmapper_ ? portmapper_->tcp_port() : 0; }

std::size_t Vxi11Front::link_count() const {
  std::lock_guard guard(links_mutex_);
  return links_.size();
}

void Vxi11Front::announce() {
  const vxi11::PortMapping core{vxi11::DEVICE_CORE_PROGRAM, vxi11::DEVICE_VERSION, vxi11::PROTOCOL_TCP,
                                static_cast<std::uint32_t>(core_port_.load())};
  const auto port = static_cast<std::uint16_t>(options_.portmapper_port);
  // A portmapper of this machine (rpcbind on the chassis) is asked first.
  try {
    vxi11::PortmapperClient system("127.0.0.1", port, 0.2, 2);
    system.get_port(vxi11::PORTMAPPER_PROGRAM, vxi11::PORTMAPPER_VERSION, vxi11::PROTOCOL_UDP);
    system.unset(core.program, core.version);
    registered_ = system.set(core);
    if (!registered_) logger_->warn("The portmapper on port {} refused the VXI-11 mapping", port);
    return;
  } catch (const std::exception&) {
    // None answers: this server answers for itself.
  }
  vxi11::PortmapperOptions portmapper;
  portmapper.host = options_.host;
  portmapper.port = port;
  portmapper.mappings = {core};
  portmapper.logger = logger_;
  portmapper_ = std::make_unique<vxi11::PortmapperResponder>(portmapper, server_.clock());
  try {
    portmapper_->start();
  } catch (const std::exception& error) {
    portmapper_.reset();
    logger_->warn("No portmapper for VXI-11 on port {} ({}): clients must be given the core port {}", port,
                  error.what(), core_port_.load());
  }
}

void Vxi11Front::withdraw() {
  if (portmapper_) {
    portmapper_->stop();
    portmapper_.reset();
  }
  if (registered_) {
    try {
      vxi11::PortmapperClient("127.0.0.1", static_cast<std::uint16_t>(options_.portmapper_port), 0.2, 2)
          .unset(vxi11::DEVICE_CORE_PROGRAM, vxi11::DEVICE_VERSION);
    } catch (const std::exception& error) {
      logger_->warn("Cannot withdraw the VXI-11 mapping: {}", error.what());
    }
    registered_ = false;
  }
}

std::unique_ptr<vxi11::Vxi11Device> Vxi11Front::open_link(const vxi11::LinkContext& link) {
  const int session = server_.open_local_session(link.label, link.peer);
  const std::string client_id = scpi::new_client_id("vxi11", session);
  {
    std::lock_guard guard(links_mutex_);
    links_[link.id] = LinkEntry{session, client_id, link.label};
  }
  return std::make_unique<LinkDevice>(*this, link.id, session, link.label, client_id);
}

void Vxi11Front::link_closed(vxi11::LinkId id) {
  std::lock_guard guard(links_mutex_);
  links_.erase(id);
  if (lock_holder_ == id) lock_holder_.reset();
}

bool Vxi11Front::try_acquire(const vxi11::LinkContext& link) {
  LinkEntry entry;
  {
    std::lock_guard guard(links_mutex_);
    if (lock_holder_) return *lock_holder_ == link.id;
    const auto found = links_.find(link.id);
    if (found == links_.end()) return false;
    entry = found->second;
  }
  // The device lock is the server's control lock: held, no other client
  // changes the unit; another client holding it refuses the lock.
  const Json reply = server_.handle_local_request(
      entry.session, Json{{"type", link::to_text(link::RequestType::acquire_control)},
                          {"client_id", entry.client_id},
                          {"client_label", entry.label}});
  if (!reply.value("ok", false)) return false;
  std::lock_guard guard(links_mutex_);
  if (lock_holder_ && *lock_holder_ != link.id) return false;
  lock_holder_ = link.id;
  return true;
}

bool Vxi11Front::release(const vxi11::LinkContext& link) {
  LinkEntry entry;
  {
    std::lock_guard guard(links_mutex_);
    if (lock_holder_ != link.id) return false;
    lock_holder_.reset();
    const auto found = links_.find(link.id);
    if (found == links_.end()) return true;
    entry = found->second;
  }
  server_.handle_local_request(entry.session, Json{{"type", link::to_text(link::RequestType::release_control)},
                                                   {"client_id", entry.client_id}});
  return true;
}

bool Vxi11Front::held_by_other(const vxi11::LinkContext& link) {
  // Among VXI-11 links the device lock excludes the others, as the protocol
  // says; towards every other client the control lock decides (reads stay
  // open, changes are refused with the holder's name).
  std::lock_guard guard(links_mutex_);
  return lock_holder_ && *lock_holder_ != link.id;
}

}  // namespace zyl::server
