/*
 * Runs a small pigpio-like daemon inside the process, reached through a loopback TCP port and
 * FIFOs. An accept thread starts a thread per connection, which reads 16-byte commands, hands them
 * to execute() and sends back the result. I2C commands go to the registered device objects, while
 * the send methods write reports to the FIFOs of notify handles that have bits set. One mutex
 * guards the tables, counters and client list, and a condition variable wakes the wait methods.
 * shutdown() stops the threads before it closes what they use.
 */
#include "sim/frontpanel/fake_pigpio_daemon.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "frontpanel/burst_decoder.hpp"

namespace zyl::sim {

namespace {

// The caller owns the returned descriptor; on failure the socket is closed before the throw.
int bind_loopback(int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("fake daemon: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which bound_port() reads back, so several daemons
  // can run side by side.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    throw std::runtime_error("fake daemon: bind/listen on 127.0.0.1 failed");
  }
  return fd;
}

int bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// TCP may deliver a command in pieces, so this loops until all bytes are in. False means that the
// peer hung up, perhaps in mid-command, or that recv failed; shutdown() relies on this to end a
// blocked serve().
bool read_exact(int fd, uint8_t* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd, data + got, size - got, 0);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, const uint8_t* data, std::size_t size) {
  std::size_t sent = 0;
  while (sent < size) {
    // MSG_NOSIGNAL makes writing to a closed peer an ordinary error; otherwise SIGPIPE could end
    // the process.
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Works on single bytes, so the host's byte order does not matter: 01 02 00 00 gives 1 + 2 * 256 =
// 513.
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void put_le32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Reads another thread's CPU clock, so that thread must not have been joined yet. Errors count as
// 0 seconds.
double thread_cpu(std::thread& thread) {
  clockid_t id;
  if (pthread_getcpuclockid(thread.native_handle(), &id) != 0) return 0.0;
  timespec ts{};
  if (clock_gettime(id, &ts) != 0) return 0.0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double own_thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

FakePigpioDaemon::FakePigpioDaemon() {
  char pattern[] = "/tmp/zyl_fake_pigpio_XXXXXX";
  // mkdtemp writes the real name over the X characters, so pattern holds the directory's path
  // afterwards.
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("fake daemon: mkdtemp failed");
  pipe_dir_ = pattern;
  if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("fake daemon: pipe failed");
  listen_fd_ = bind_loopback(16);
  port_ = bound_port(listen_fd_);
  // Started last, because accept_loop() uses the wake pipe and the listening socket at once.
  accept_thread_ = std::thread([this] { accept_loop(); });
}

FakePigpioDaemon::~FakePigpioDaemon() {
  shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(pipe_dir_, ignored);
}

std::string FakePigpioDaemon::notify_pipe_path(int handle) const {
  return pipe_dir_ + "/pigpio" + std::to_string(handle);
}

// The order matters: set the flag, wake and join the accept thread so that no client can be added,
// join the clients, then close the shared descriptors. A second call returns at once.
void FakePigpioDaemon::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    // Ends a blocked recv but keeps the descriptor number taken; closing it here could let the
    // number be reused while serve() still works with it.
    for (auto& client : clients_) ::shutdown(client->fd, SHUT_RDWR);
  }
  const uint8_t wake = 1;
  (void)::write(wake_pipe_[1], &wake, 1);
  // Joined without the mutex, which the accept thread may need to finish its round.
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::unique_ptr<Client>> clients;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock but joined outside it, since serve() locks the mutex on its way
    // out.
    clients.swap(clients_);
  }
  for (auto& client : clients) {
    if (client->thread.joinable()) client->thread.join();
    ::close(client->fd);
  }
  std::lock_guard lock(mutex_);
  for (auto& [handle, notify] : notify_handles_) {
    ::close(notify.fd);
    ::unlink(notify_pipe_path(handle).c_str());
  }
  notify_handles_.clear();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
  changed_.notify_all();
}

void FakePigpioDaemon::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before the listening socket, so a shutdown goes ahead of a waiting connection.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mutex_);
    // This connection came too late for shutdown()'s pass over clients_, so it is closed here
    // instead of being served.
    if (stopped_) {
      ::close(fd);
      return;
    }
    // Reap clients that have ended, keeping their CPU time.
    for (auto it = clients_.begin(); it != clients_.end();) {
      // serve() sets done while holding the mutex, so seeing it here means that the thread has
      // already let go of the mutex and join() cannot deadlock.
      if ((*it)->done) {
        (*it)->thread.join();
        ::close((*it)->fd);
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
    auto client = std::make_unique<Client>();
    client->fd = fd;
    // Stays valid when clients_ grows, because the vector moves only the owning pointers.
    Client* raw = client.get();
    ++connections_;
    clients_.push_back(std::move(client));
    // Assigned under the mutex that serve() needs for setting done, so a finished client always
    // has its thread stored.
    raw->thread = std::thread([this, raw] { serve(raw); });
    changed_.notify_all();
  }
}

void FakePigpioDaemon::serve(Client* client) {
  bool notify_stream = false;
  uint8_t request[16];
  // CMD_NOIB sets notify_stream inside execute(). Its reply is still sent, then the loop ends and
  // the connection takes no more commands.
  while (!notify_stream && read_exact(client->fd, request, sizeof request)) {
    const uint32_t cmd = le32(request);
    const uint32_t p1 = le32(request + 4);
    const uint32_t p2 = le32(request + 8);
    const uint32_t p3 = le32(request + 12);
    const int32_t result = execute(client->fd, cmd, p1, p2, p3, notify_stream);
    uint8_t reply[16];
    // The reply repeats the first three words and carries the result in the fourth, where p3 was.
    std::memcpy(reply, request, 12);
    put_le32(reply + 12, static_cast<uint32_t>(result));
    if (!write_all(client->fd, reply, sizeof reply)) break;
  }
  if (notify_stream) {
    // The client reads in-band reports here; we send none and only wait
    // for it to hang up.
    uint8_t sink[64];
    while (::recv(client->fd, sink, sizeof sink, 0) > 0) {
    }
  }
  const double cpu = own_thread_cpu();
  std::lock_guard lock(mutex_);
  // Added in the same locked step that sets done, so thread_cpu_seconds() counts each client
  // either by its live clock or in this sum, not in both.
  finished_threads_cpu_ += cpu;
  client->done = true;
  changed_.notify_all();
}

int32_t FakePigpioDaemon::execute(int fd, uint32_t cmd, uint32_t p1, uint32_t p2, uint32_t p3,
                                  bool& notify_stream) {
  // Commands that carry an extension: a 32-bit value after the header.
  uint32_t extension = 0;
  // Read before the mutex is taken, as it can block on a slow client. It is consumed even if the
  // command fails later; otherwise its bytes would be taken for the next header.
  if ((cmd == CMD_I2CO || cmd == CMD_I2CWB) && p3 > 0) {
    std::vector<uint8_t> bytes(p3);
    if (!read_exact(fd, bytes.data(), bytes.size())) return ERROR_UNKNOWN_COMMAND;
    if (bytes.size() >= 4) extension = le32(bytes.data());
  }

  std::unique_lock lock(mutex_);
  ++command_counts_[cmd];
  // Notifying before the command acts works because the mutex is held: for CMD_NB, a waiter cannot
  // look until the new bits are stored.
  changed_.notify_all();
  switch (cmd) {
    case CMD_NOIB: {
      notify_stream = true;
      return 0;
    }
    case CMD_BR1:
      // Bit 31 is masked off, so the result cannot look like a negative error code.
      return static_cast<int32_t>(levels_ & 0x7FFFFFFF);
    case CMD_I2CO: {
      auto found = devices_.find({static_cast<int>(p1), static_cast<int>(p2)});
      if (found == devices_.end()) return ERROR_I2C_OPEN_FAILED;
      // The copied pointer keeps the device alive while the mutex is released, so a slow device
      // call does not hold up other clients.
      auto device = found->second;
      lock.unlock();
      const int device_handle = device->i2c_open(p1, p2, extension);
      lock.lock();
      if (device_handle < 0) return device_handle;
      // Clients get the daemon's own number; the table translates it back to the device's handle.
      const int handle = next_i2c_handle_++;
      i2c_handles_[handle] = {device, static_cast<unsigned>(device_handle)};
      return handle;
    }
    case CMD_I2CC:
    case CMD_I2CRB:
    case CMD_I2CWB: {
      auto found = i2c_handles_.find(static_cast<int>(p1));
      if (found == i2c_handles_.end()) return ERROR_BAD_HANDLE;
      // Copied because the entry may be erased on the next line, or by another client once the
      // mutex is free.
      const I2CHandle handle = found->second;
      if (cmd == CMD_I2CC) i2c_handles_.erase(found);
      lock.unlock();
      if (cmd == CMD_I2CC) return handle.device->i2c_close(handle.device_handle);
      if (cmd == CMD_I2CRB) return handle.device->i2c_read_byte_data(handle.device_handle, p2);
      return handle.device->i2c_write_byte_data(handle.device_handle, p2, extension);
    }
    case CMD_NO: {
      // Queued errors are used up one per call, oldest first, before handles are given out again.
      if (!notify_open_failures_.empty()) {
        const int error = notify_open_failures_.front();
        notify_open_failures_.erase(notify_open_failures_.begin());
        return error;
      }
      int handle = 0;
      while (notify_handles_.count(handle) != 0) ++handle;
      // The search takes the lowest free number, so closed handles are reused and at most 32 (0 to
      // 31) are open.
      if (handle > 31) return ERROR_NO_HANDLE;
      const std::string path = notify_pipe_path(handle);
      ::unlink(path.c_str());
      if (::mkfifo(path.c_str(), 0600) != 0) return ERROR_NO_HANDLE;
      // Read-write keeps the FIFO open without waiting for a reader.
      const int pipe_fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (pipe_fd < 0) return ERROR_NO_HANDLE;
      // Starts without bits, so the send methods skip this handle until CMD_NB sets some.
      notify_handles_[handle] = {pipe_fd, 0, 0};
      return handle;
    }
    case CMD_NB: {
      auto found = notify_handles_.find(static_cast<int>(p1));
      if (found == notify_handles_.end()) return ERROR_BAD_HANDLE;
      // Zero bits pause the reports while the handle and its FIFO stay open.
      found->second.bits = p2;
      return 0;
    }
    case CMD_NC: {
      auto found = notify_handles_.find(static_cast<int>(p1));
      if (found == notify_handles_.end()) return ERROR_BAD_HANDLE;
      ::close(found->second.fd);
      ::unlink(notify_pipe_path(found->first).c_str());
      notify_handles_.erase(found);
      return 0;
    }
    default:
      return ERROR_UNKNOWN_COMMAND;
  }
}

void FakePigpioDaemon::add_i2c_device(int bus, int address, std::shared_ptr<frontpanel::I2CAccess> device) {
  std::lock_guard lock(mutex_);
  // Replaces an earlier device for later opens; I2C handles already open keep the old one.
  devices_[{bus, address}] = std::move(device);
}

void FakePigpioDaemon::fail_notify_open(int error) {
  std::lock_guard lock(mutex_);
  notify_open_failures_.push_back(error);
}

void FakePigpioDaemon::send_report(uint32_t tick, uint32_t level, uint16_t flags) {
  std::lock_guard lock(mutex_);
  // A report with flags is still sent, but leaves the levels that CMD_BR1 returns unchanged.
  if (flags == 0) levels_ = level;
  for (auto& [handle, notify] : notify_handles_) {
    // The bits only switch a handle on or off; the level is sent whole, not filtered by them.
    if (notify.bits == 0) continue;
    frontpanel::NotificationReport report;
    report.seqno = notify.seqno++;
    report.flags = flags;
    report.tick = tick;
    report.level = level;
    const auto bytes = report.serialize();
    (void)::write(notify.fd, bytes.data(), bytes.size());
  }
}

// Joins the reports into one write per handle, so a reader can receive several at once. Only tick
// and level are taken from the given reports; the sequence number is the handle's own.
void FakePigpioDaemon::send_reports(const std::vector<frontpanel::NotificationReport>& reports) {
  std::lock_guard lock(mutex_);
  if (!reports.empty()) levels_ = reports.back().level;
  for (auto& [handle, notify] : notify_handles_) {
    if (notify.bits == 0) continue;
    std::vector<uint8_t> bytes;
    bytes.reserve(reports.size() * frontpanel::NotificationReport::SIZE);
    for (const auto& given : reports) {
      frontpanel::NotificationReport report;
      report.seqno = notify.seqno++;
      report.tick = given.tick;
      report.level = given.level;
      const auto one = report.serialize();
      bytes.insert(bytes.end(), one.begin(), one.end());
    }
    (void)::write(notify.fd, bytes.data(), bytes.size());
  }
}

// Sends the bytes as given and leaves the sequence counters alone, so partial or malformed reports
// can be produced.
void FakePigpioDaemon::send_raw(const std::vector<uint8_t>& bytes) {
  std::lock_guard lock(mutex_);
  for (auto& [handle, notify] : notify_handles_) {
    if (notify.bits != 0) (void)::write(notify.fd, bytes.data(), bytes.size());
  }
}

bool FakePigpioDaemon::wait_for_notify_begin(uint32_t bits, double timeout_seconds) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::duration<double>(timeout_seconds), [&] {
    for (const auto& [handle, notify] : notify_handles_) {
      // One handle must have all the bits: for 0x6, a handle with 0x7 will do and one with 0x2
      // will not. Asking for 0 waits out the timeout.
      if ((notify.bits & bits) == bits && bits != 0) return true;
    }
    return false;
  });
}

// Counts connections accepted since construction, ended ones included, so a reconnection raises
// the count.
bool FakePigpioDaemon::wait_for_connections(int count, double timeout_seconds) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::duration<double>(timeout_seconds),
                           [&] { return connections_ >= count; });
}

int FakePigpioDaemon::command_count(uint32_t command) const {
  std::lock_guard lock(mutex_);
  auto found = command_counts_.find(command);
  return found == command_counts_.end() ? 0 : found->second;
}

int FakePigpioDaemon::open_notify_handles() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(notify_handles_.size());
}

int FakePigpioDaemon::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

int FakePigpioDaemon::live_connections() const {
  std::lock_guard lock(mutex_);
  int live = 0;
  // Ended clients stay listed until the next accept or shutdown, so the list's size alone would be
  // too high.
  for (const auto& client : clients_) live += client->done ? 0 : 1;
  return live;
}

double FakePigpioDaemon::thread_cpu_seconds() const {
  std::lock_guard lock(mutex_);
  double total = finished_threads_cpu_;
  for (const auto& client : clients_) {
    if (!client->done) total += thread_cpu(client->thread);
  }
  // Skipped once stopped, since the thread may have been joined. The cast is needed because
  // native_handle() is not const.
  if (!stopped_) total += thread_cpu(const_cast<std::thread&>(accept_thread_));
  return total;
}

// Listens but does not accept. The system completes the TCP handshake by itself, so a caller
// connects and then gets no answer.
SilentListener::SilentListener() {
  fd_ = bind_loopback(8);
  port_ = bound_port(fd_);
}

SilentListener::~SilentListener() { ::close(fd_); }

bool SilentListener::wait_for_caller(double timeout_seconds) const {
  pollfd waiter{fd_, POLLIN, 0};  // a completed connection waits in the backlog
  return ::poll(&waiter, 1, static_cast<int>(timeout_seconds * 1000)) > 0;
}

// The port is free on return but not reserved, so another process could still take it.
int unused_loopback_port() {
  const int fd = bind_loopback(1);
  const int port = bound_port(fd);
  ::close(fd);
  return port;
}

}  // namespace zyl::sim
