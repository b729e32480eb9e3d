/*
 * Serves instruments over VXI-11: a core channel that carries the link operations and a separate
 * abort channel that interrupts them. Each core connection gets a CoreSession, which decodes a
 * call, finds the link among its own, checks the device lock, runs the device and encodes the
 * result. Links are also listed in a server-wide table under links_mutex_, through which the abort
 * channel and stop() reach them from other threads. They do so by setting a link's aborted flag
 * and calling the device's abort(), and waits notice the flag or stopping_ within short slices.
 * Closing a connection closes its links and gives back their locks.
 */
#include "server/vxi11/vxi11_server.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "instrument/logging.hpp"
#include "link/system_random.hpp"

namespace zyl::server::vxi11 {

namespace {

constexpr std::size_t MAX_DEVICE_NAME = 256;
// Longest sleep of a lock wait: how soon a freed lock or an abort is noticed.
constexpr double LOCK_POLL_SECONDS = 0.01;
// Longest wait of one device read: how soon a stop is noticed by a read
// that began after it.
constexpr double READ_SLICE_SECONDS = 0.25;
// A call header with the largest credentials and verifier.
constexpr std::size_t MAX_CALL_OVERHEAD = 1024;

// There is no default label, so a compiler that checks switches can point out a status added
// later; until it is mapped it is reported as an I/O error.
DeviceError error_of(DeviceStatus status) {
  switch (status) {
    case DeviceStatus::OK:
      return DeviceError::NO_ERROR;
    case DeviceStatus::TIMEOUT:
      return DeviceError::IO_TIMEOUT;
    case DeviceStatus::ABORTED:
      return DeviceError::ABORT;
    case DeviceStatus::NOT_SUPPORTED:
      return DeviceError::OPERATION_NOT_SUPPORTED;
    case DeviceStatus::IO_ERROR:
      break;
  }
  return DeviceError::IO_ERROR;
}

// The four-iterator form of std::equal also compares lengths, so "INST0" matches "inst0" but
// "inst" does not. The casts matter because std::tolower is undefined for negative char values.
bool same_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

void write_error(XdrEncoder& results, DeviceError error) { results.write_int32(static_cast<std::int32_t>(error)); }

}  // namespace

// Owned jointly by the session that created it and the server's table. Buffers and offsets belong
// to the thread serving the connection and have no lock; other threads touch just the atomic flag
// and the device's abort(), and do that under links_mutex_.
struct Vxi11Server::Link {
  LinkContext context;
  std::unique_ptr<Vxi11Device> device;
  // The program message collected until END, and whether one that grew
  // too long is being given up until its END.
  std::string message;
  // Example with a limit of 100 bytes: after a chunk of 60, a second of 60 without END empties the
  // buffer and sets this flag. The chunk that carries END is still refused but clears it, so the
  // next message starts afresh.
  bool discarding = false;
  // The response message being read, and how much of it was returned.
  std::string response;
  // Stays at or below response.size(). A smaller value means that part of the response is still
  // owed, and the next read serves it without asking the device.
  std::size_t response_offset = 0;
  std::atomic<bool> aborted{false};
};

// The calls of one core channel connection, with the links it created.
class Vxi11Server::CoreSession {
 public:
  CoreSession(Vxi11Server& server, link::Ipv4Address peer) : server_(server), peer_(peer) {}
  // A client that vanishes without destroy_link must not keep the device lock or its sessions.
  // close_link changes the server's table and not this vector, so the loop may run over it.
  ~CoreSession() {
    for (auto& link : links_) server_.close_link(link);
  }

  // The returned status speaks for the RPC layer alone: a device error travels inside the results
  // of a call that counts as SUCCESS. A procedure number outside the enum is still a valid value
  // of its fixed underlying type, matches no case and ends as PROC_UNAVAIL.
  AcceptStat call(const CallHeader& call, XdrDecoder& in, XdrEncoder& out) {
    switch (static_cast<CoreProcedure>(call.procedure)) {
      case CoreProcedure::NULL_PROC:
        return AcceptStat::SUCCESS;
      case CoreProcedure::CREATE_LINK:
        create_link(in, out);
        return AcceptStat::SUCCESS;
      case CoreProcedure::DEVICE_WRITE:
        device_write(in, out);
        return AcceptStat::SUCCESS;
      case CoreProcedure::DEVICE_READ:
        device_read(in, out);
        return AcceptStat::SUCCESS;
      case CoreProcedure::DEVICE_READSTB:
        device_readstb(in, out);
        return AcceptStat::SUCCESS;
      case CoreProcedure::DEVICE_TRIGGER:
      case CoreProcedure::DEVICE_CLEAR:
      case CoreProcedure::DEVICE_REMOTE:
      case CoreProcedure::DEVICE_LOCAL:
        generic(static_cast<CoreProcedure>(call.procedure), in, out);
        return AcceptStat::SUCCESS;
      case CoreProcedure::DEVICE_LOCK:
        device_lock(in, out);
        return AcceptStat::SUCCESS;
      case CoreProcedure::DEVICE_UNLOCK:
        device_unlock(in, out);
        return AcceptStat::SUCCESS;
      case CoreProcedure::DESTROY_LINK:
        destroy_link(in, out);
        return AcceptStat::SUCCESS;
      // No service requests: the interrupt channel is not offered.
      case CoreProcedure::DEVICE_ENABLE_SRQ:
      case CoreProcedure::CREATE_INTR_CHAN:
        write_error(out, DeviceError::OPERATION_NOT_SUPPORTED);
        return AcceptStat::SUCCESS;
      case CoreProcedure::DESTROY_INTR_CHAN:
        write_error(out, DeviceError::CHANNEL_NOT_ESTABLISHED);
        return AcceptStat::SUCCESS;
      case CoreProcedure::DEVICE_DOCMD:
        write_error(out, DeviceError::OPERATION_NOT_SUPPORTED);
        // The results of this procedure are an error followed by opaque data, so an empty block is
        // written even on refusal; without it the client could not decode the reply.
        out.write_opaque({});
        return AcceptStat::SUCCESS;
    }
    return AcceptStat::PROC_UNAVAIL;
  }

 private:
  enum class Wait { DONE, TIMED_OUT, ABORTED };

  // Client timeouts are milliseconds of 32 bits, up to about 49.7 days, and the cap keeps a client
  // from holding a thread that long. With a cap of 60, 1500 gives 1.5 seconds and 90000 gives 60.
  double seconds(std::uint32_t milliseconds) const {
    return std::min(milliseconds / 1000.0, server_.options_.max_wait_seconds);
  }

  // A link id of this connection; another connection's is as unknown as a
  // made-up one.
  std::shared_ptr<Link> find(LinkId id) const {
    for (const auto& link : links_) {
      if (link->context.id == id) return link;
    }
    return nullptr;
  }

  // Polls `done` until it is true, which may have an effect of its own such as taking the lock. It
  // is tried before the abort and time checks, so a timeout of 0 still gets one try. With 25 ms
  // the sleeps are about 10, 10 and 5 ms, with a last try at the deadline.
  template <class Done>
  Wait wait_for(Link& link, double timeout, Done done) {
    auto& clock = *server_.clock_;
    const double deadline = clock.monotonic() + timeout;
    while (!done()) {
      // The flag belongs to one link, stopping_ to the whole server; either ends the wait within
      // one poll interval.
      if (link.aborted || server_.stopping_) return Wait::ABORTED;
      const double left = deadline - clock.monotonic();
      if (left <= 0) return Wait::TIMED_OUT;
      clock.sleep(std::min(left, LOCK_POLL_SECONDS));
    }
    return Wait::DONE;
  }

  // May this link operate the device now, waiting for the lock if asked?
  DeviceError lock_allows(Link& link, std::int32_t flags, std::uint32_t lock_timeout) {
    // Only checks that no other link is in the way and does not take the lock: while nobody holds
    // it, each link may operate the device. Without FLAG_WAITLOCK the client's lock timeout is
    // ignored and the refusal is immediate.
    auto& lock = server_.lock_;
    if (!lock.held_by_other(link.context)) return DeviceError::NO_ERROR;
    if ((flags & FLAG_WAITLOCK) == 0) return DeviceError::DEVICE_LOCKED_BY_ANOTHER_LINK;
    switch (wait_for(link, seconds(lock_timeout), [&] { return !lock.held_by_other(link.context); })) {
      case Wait::DONE:
        return DeviceError::NO_ERROR;
      case Wait::ABORTED:
        return DeviceError::ABORT;
      case Wait::TIMED_OUT:
        break;
    }
    return DeviceError::DEVICE_LOCKED_BY_ANOTHER_LINK;
  }

  // Keeps an exception of the device from ending the connection: it is logged with the link's
  // label and reported as an I/O error for this one operation.
  template <class Call>
  DeviceError run(Link& link, const char* what, Call call) {
    try {
      return error_of(call(*link.device));
    } catch (const std::exception& error) {
      server_.logger_->warn("{} {}: {}", link.context.label, what, error.what());
      return DeviceError::IO_ERROR;
    }
  }

  void create_link(XdrDecoder& in, XdrEncoder& out) {
    in.read_int32();  // clientId: the client's own tag, of no use here
    const bool lock_device = in.read_bool();
    const std::uint32_t lock_timeout = in.read_uint32();
    const std::string device_name(in.read_string(MAX_DEVICE_NAME));

    // open() appends the new link on success, which is why links_.back() below is the one just
    // created. On failure the id is 0, a value new_link_id never hands out, and the other fields
    // are written all the same so that the results keep their shape.
    const DeviceError error = open(device_name, lock_device, lock_timeout);
    write_error(out, error);
    out.write_int32(error == DeviceError::NO_ERROR ? links_.back()->context.id : 0);
    out.write_uint32(server_.abort_port());
    out.write_uint32(server_.options_.max_recv_size);
  }

  // The link becomes visible to the session and the server only at the very end. On an earlier
  // return the local pointer is the sole owner, so the half-made link and its device go away by
  // themselves with nothing to undo in the tables.
  DeviceError open(const std::string& device_name, bool lock_device, std::uint32_t lock_timeout) {
    const auto& options = server_.options_;
    // An empty list of names accepts whatever name the client asks for.
    if (!options.device_names.empty() &&
        std::none_of(options.device_names.begin(), options.device_names.end(),
                     [&](const std::string& name) { return same_name(name, device_name); })) {
      return DeviceError::DEVICE_NOT_ACCESSIBLE;
    }
    if (links_.size() >= options.max_links_per_connection || server_.stopping_) return DeviceError::OUT_OF_RESOURCES;
    auto link = std::make_shared<Link>();
    link->context.peer = peer_;
    link->context.label = "VXI-11 " + link::address_text(peer_);
    link->context.device_name = device_name;
    link->context.id = server_.new_link_id();
    // A factory that throws is treated like one that returns nullptr: the device stays empty and
    // the client is told that resources ran out.
    try {
      link->device = server_.devices_.open_link(link->context);
    } catch (const std::exception& error) {
      server_.logger_->warn("{}: no session: {}", link->context.label, error.what());
    }
    if (!link->device) return DeviceError::OUT_OF_RESOURCES;
    if (lock_device) {
      auto& lock = server_.lock_;
      // The link is not in the server's table yet, so the abort channel cannot find it; this wait
      // ends by success, by timeout or by a stop of the server, and the last two give the same
      // error.
      if (wait_for(*link, seconds(lock_timeout), [&] { return lock.try_acquire(link->context); }) != Wait::DONE) {
        return DeviceError::DEVICE_LOCKED_BY_ANOTHER_LINK;
      }
    }
    server_.register_link(link);
    links_.push_back(link);
    return DeviceError::NO_ERROR;
  }

  void destroy_link(XdrDecoder& in, XdrEncoder& out) {
    const LinkId id = in.read_int32();
    const auto it = std::find_if(links_.begin(), links_.end(), [&](const auto& link) { return link->context.id == id; });
    if (it == links_.end()) return write_error(out, DeviceError::INVALID_LINK_IDENTIFIER);
    // Copied before the erase, which would otherwise destroy the vector's pointer and leave
    // close_link without a link to work on.
    const auto link = *it;
    links_.erase(it);
    server_.close_link(link);
    write_error(out, DeviceError::NO_ERROR);
  }

  void device_write(XdrDecoder& in, XdrEncoder& out) {
    const LinkId id = in.read_int32();
    const std::uint32_t io_timeout = in.read_uint32();
    const std::uint32_t lock_timeout = in.read_uint32();
    const std::int32_t flags = in.read_int32();
    // The bound is the size that create_link announced to the client as the largest chunk it may
    // send.
    const std::string_view data = in.read_opaque(server_.options_.max_recv_size);
    const auto [error, size] = write(id, io_timeout, lock_timeout, flags, data);
    write_error(out, error);
    out.write_uint32(size);
  }

  // Returns the error with the number of bytes taken. A chunk without an end is only collected, so
  // its NO_ERROR does not say that the device has seen it; the device gets the joined message with
  // the chunk that ends it.
  std::pair<DeviceError, std::uint32_t> write(LinkId id, std::uint32_t io_timeout, std::uint32_t lock_timeout,
                                              std::int32_t flags, std::string_view data) {
    const auto link = find(id);
    if (!link) return {DeviceError::INVALID_LINK_IDENTIFIER, 0};
    // An abort counts for the operation it interrupts. Clearing the flag here keeps one that came
    // earlier from ending this operation.
    link->aborted = false;
    if (const auto error = lock_allows(*link, flags, lock_timeout); error != DeviceError::NO_ERROR) return {error, 0};
    // A line feed ends a program message as END does (IEEE 488.2 takes
    // either): some clients send no END with a message longer than their
    // first chunk, and would wait for an answer that never comes.
    const bool end = (flags & FLAG_END) != 0 || (!data.empty() && data.back() == '\n');
    // The limit applies to the joined message, not to one chunk: 60 bytes held and 40 more just
    // fit a limit of 100, while 41 do not.
    if (link->discarding || link->message.size() + data.size() > server_.options_.max_message_bytes) {
      link->message.clear();
      // clear() alone keeps the capacity; this asks for the memory of the oversized message to be
      // given back.
      link->message.shrink_to_fit();
      link->discarding = !end;
      return {DeviceError::IO_ERROR, 0};
    }
    link->message.append(data);
    if (!end) return {DeviceError::NO_ERROR, static_cast<std::uint32_t>(data.size())};
    // Taken out of the link before the device runs, so the next chunk begins a new message even if
    // this one fails. The clear() is needed because a moved-from string has an unspecified value.
    const std::string message = std::move(link->message);
    link->message.clear();
    const double timeout = seconds(io_timeout);
    const auto error = run(*link, "write", [&](Vxi11Device& device) { return device.write(message, timeout); });
    // On failure the size is 0 for this chunk, although earlier chunks of the same message were
    // already reported as taken.
    return {error, error == DeviceError::NO_ERROR ? static_cast<std::uint32_t>(data.size()) : 0};
  }

  void device_read(XdrDecoder& in, XdrEncoder& out) {
    const LinkId id = in.read_int32();
    const std::uint32_t request_size = in.read_uint32();
    const std::uint32_t io_timeout = in.read_uint32();
    const std::uint32_t lock_timeout = in.read_uint32();
    const std::int32_t flags = in.read_int32();
    const char term_char = static_cast<char>(in.read_int32() & 0xFF);
    std::int32_t reason = 0;
    std::string_view data;
    const auto link = find(id);
    const DeviceError error = link ? read(*link, request_size, io_timeout, lock_timeout, flags, term_char, reason, data)
                                   : DeviceError::INVALID_LINK_IDENTIFIER;
    write_error(out, error);
    out.write_int32(reason);
    out.write_opaque(data);
    // `data` is a view into link->response, so the buffer may be emptied only after write_opaque
    // has encoded it. A partly read response is kept for the next device_read.
    if (link && link->response_offset == link->response.size()) {
      link->response.clear();
      link->response_offset = 0;
    }
  }

  // Serves what is left of the last response first and asks the device for another only when
  // nothing remains. With a response of 10 bytes and requests of 4, the client gets 4, 4 and 2
  // bytes, with the reasons REQCNT, REQCNT and END.
  DeviceError read(Link& link, std::uint32_t request_size, std::uint32_t io_timeout, std::uint32_t lock_timeout,
                   std::int32_t flags, char term_char, std::int32_t& reason, std::string_view& data) {
    link.aborted = false;
    if (const auto error = lock_allows(link, flags, lock_timeout); error != DeviceError::NO_ERROR) return error;
    // Zero bytes are returned at once, without asking the device, and a response already waiting
    // stays as it is.
    if (request_size == 0) {
      reason = REASON_REQCNT;
      return DeviceError::NO_ERROR;
    }
    if (link.response_offset >= link.response.size()) {
      link.response.clear();
      link.response_offset = 0;
      // In slices, so that a stop or an abort that came just before the
      // read began still ends it soon.
      DeviceError error = DeviceError::IO_TIMEOUT;
      // The error starts as IO_TIMEOUT, so the body runs at least once, even for a timeout of 0. A
      // timeout of 0.6 s is split into slices of 0.25, 0.25 and 0.1; a result other than a timeout
      // ends the loop early.
      for (double left = seconds(io_timeout); error == DeviceError::IO_TIMEOUT; left -= READ_SLICE_SECONDS) {
        if (link.aborted || server_.stopping_) {
          error = DeviceError::ABORT;
          break;
        }
        const double slice = std::min(left, READ_SLICE_SECONDS);
        error = run(link, "read", [&](Vxi11Device& device) { return device.read(link.response, slice); });
        // This was the last slice, so the device's timeout stands as the answer.
        if (left <= READ_SLICE_SECONDS) break;
      }
      if (error != DeviceError::NO_ERROR) {
        // Whatever a failed read left in the buffer is dropped, or the next device_read would
        // return it as a response.
        link.response.clear();
        return error;
      }
    }
    const std::string_view left = std::string_view(link.response).substr(link.response_offset);
    // If the server's own limit is the smallest of the three, the reply may carry no reason bit at
    // all, which tells the client to read on.
    std::size_t count = std::min<std::size_t>({left.size(), request_size, server_.options_.max_read_bytes});
    // With "1.5\n2.5\n" and a line feed as the character, the first read returns 4 bytes with CHR.
    // The second returns the other 4 with CHR and END, a reason of 6. The search covers just the
    // bytes that fit this reply.
    if ((flags & FLAG_TERMCHRSET) != 0) {
      const std::size_t at = left.substr(0, count).find(term_char);
      if (at != std::string_view::npos) {
        count = at + 1;
        reason |= REASON_CHR;
      }
    }
    data = left.substr(0, count);
    link.response_offset += count;
    if (count == request_size) reason |= REASON_REQCNT;
    if (link.response_offset == link.response.size()) reason |= REASON_END;
    return DeviceError::NO_ERROR;
  }

  void device_readstb(XdrDecoder& in, XdrEncoder& out) {
    const LinkId id = in.read_int32();
    const std::int32_t flags = in.read_int32();
    const std::uint32_t lock_timeout = in.read_uint32();
    in.read_uint32();  // io_timeout: reading the status byte does not wait
    // Stays 0 when the link is unknown, locked out or fails before the device sets it; both result
    // fields are written in each case.
    std::uint8_t status = 0;
    DeviceError error = DeviceError::INVALID_LINK_IDENTIFIER;
    if (const auto link = find(id)) {
      link->aborted = false;
      error = lock_allows(*link, flags, lock_timeout);
      if (error == DeviceError::NO_ERROR) {
        error = run(*link, "status byte", [&](Vxi11Device& device) { return device.status_byte(status); });
      }
    }
    write_error(out, error);
    out.write_uint32(status);
  }

  void generic(CoreProcedure procedure, XdrDecoder& in, XdrEncoder& out) {
    const LinkId id = in.read_int32();
    const std::int32_t flags = in.read_int32();
    const std::uint32_t lock_timeout = in.read_uint32();
    in.read_uint32();  // io_timeout
    const auto link = find(id);
    if (!link) return write_error(out, DeviceError::INVALID_LINK_IDENTIFIER);
    link->aborted = false;
    if (const auto error = lock_allows(*link, flags, lock_timeout); error != DeviceError::NO_ERROR) {
      return write_error(out, error);
    }
    // The server's own buffers must go along with the device's, or a half-sent message or an old
    // response would survive the clear. This comes after the lock check, so a link that is locked
    // out loses nothing.
    if (procedure == CoreProcedure::DEVICE_CLEAR) {
      link->message.clear();
      link->discarding = false;
      link->response.clear();
      link->response_offset = 0;
    }
    write_error(out, run(*link, "operation", [&](Vxi11Device& device) {
                  switch (procedure) {
                    case CoreProcedure::DEVICE_TRIGGER:
                      return device.trigger();
                    case CoreProcedure::DEVICE_CLEAR:
                      return device.clear();
                    case CoreProcedure::DEVICE_REMOTE:
                      return device.remote();
                    // call() passes just four procedures to this method, so what remains here is
                    // DEVICE_LOCAL.
                    default:
                      return device.local();
                  }
                }));
  }

  void device_lock(XdrDecoder& in, XdrEncoder& out) {
    const LinkId id = in.read_int32();
    const std::int32_t flags = in.read_int32();
    const std::uint32_t lock_timeout = in.read_uint32();
    const auto link = find(id);
    if (!link) return write_error(out, DeviceError::INVALID_LINK_IDENTIFIER);
    link->aborted = false;
    auto& lock = server_.lock_;
    // Unlike lock_allows, this takes the lock, and a link that already holds it succeeds again.
    // The first try is made whatever the flags say; FLAG_WAITLOCK only decides whether to go on
    // trying.
    if (lock.try_acquire(link->context)) return write_error(out, DeviceError::NO_ERROR);
    if ((flags & FLAG_WAITLOCK) == 0) return write_error(out, DeviceError::DEVICE_LOCKED_BY_ANOTHER_LINK);
    switch (wait_for(*link, seconds(lock_timeout), [&] { return lock.try_acquire(link->context); })) {
      case Wait::DONE:
        return write_error(out, DeviceError::NO_ERROR);
      case Wait::ABORTED:
        return write_error(out, DeviceError::ABORT);
      case Wait::TIMED_OUT:
        break;
    }
    write_error(out, DeviceError::DEVICE_LOCKED_BY_ANOTHER_LINK);
  }

  void device_unlock(XdrDecoder& in, XdrEncoder& out) {
    const auto link = find(in.read_int32());
    if (!link) return write_error(out, DeviceError::INVALID_LINK_IDENTIFIER);
    write_error(out, server_.lock_.release(link->context) ? DeviceError::NO_ERROR
                                                          : DeviceError::NO_LOCK_HELD_BY_THIS_LINK);
  }

  Vxi11Server& server_;
  const link::Ipv4Address peer_;
  std::vector<std::shared_ptr<Link>> links_;
};

Vxi11Server::Vxi11Server(Vxi11DeviceFactory& devices, Vxi11Lock& lock, Vxi11ServerOptions options,
                         std::shared_ptr<instrument::Clock> clock)
    : devices_(devices),
      lock_(lock),
      options_(std::move(options)),
      clock_(std::move(clock)),
      logger_(options_.logger ? options_.logger : instrument::named_logger("zyl_vxi11")) {
  // Checked up front, since a record limit that is too small would break connections on writes the
  // server had itself announced as allowed. With a max_recv_size of 65536 the limit must be at
  // least 66560.
  if (options_.stream.limits.max_record_bytes < options_.max_recv_size + MAX_CALL_OVERHEAD) {
    throw std::invalid_argument("VXI-11 records must hold a whole device_write");
  }
}

// The handlers of both services hold a pointer to this object, so they are stopped before its
// members go.
Vxi11Server::~Vxi11Server() { stop(); }

void Vxi11Server::start() {
  if (core_service_) return;
  stopping_ = false;
  TcpServiceOptions abort_options = options_.core;
  abort_options.port = options_.abort_port;
  abort_options.max_connections = options_.max_abort_connections;
  abort_service_ = std::make_unique<TcpService>(
      "VXI-11 abort channel", abort_options,
      [this](link::TcpStream& stream, link::Ipv4Address peer) { serve_abort_connection(stream, peer); }, logger_);
  core_service_ = std::make_unique<TcpService>(
      "VXI-11", options_.core,
      [this](link::TcpStream& stream, link::Ipv4Address peer) { serve_core_connection(stream, peer); }, logger_);
  // The abort channel comes up first because create_link reports its port: with a configured port
  // of 0 the real number is known only once the service has started.
  abort_service_->start();
  core_service_->start();
}

void Vxi11Server::stop() {
  // Set before the links are walked, so that a wait starting afterwards sees the stop even if its
  // own link was not in the table or has cleared its flag.
  stopping_ = true;
  {
    // Holding the mutex keeps close_link from destroying a device during the loop. It also means
    // that a device's abort() must not block.
    std::lock_guard guard(links_mutex_);
    for (auto& [id, link] : links_) {
      link->aborted = true;
      link->device->abort();
    }
  }
  if (core_service_) core_service_->stop();
  if (abort_service_) abort_service_->stop();
}

std::uint16_t Vxi11Server::core_port() const { return core_service_ ? core_service_->port() : options_.core.port; }

std::uint16_t Vxi11Server::abort_port() const { return abort_service_ ? abort_service_->port() : options_.abort_port; }

std::size_t Vxi11Server::link_count() const {
  std::lock_guard guard(links_mutex_);
  return links_.size();
}

// Draws until the id is neither 0 nor in use. The mutex is held for the lookup alone, and the id
// is not reserved until register_link enters it.
LinkId Vxi11Server::new_link_id() {
  for (;;) {
    std::uint32_t bits = 0;
    link::system_random_bytes(reinterpret_cast<unsigned char*>(&bits), sizeof bits);
    // Positive, as some clients keep the id in a signed integer.
    const auto id = static_cast<LinkId>(bits & 0x7FFFFFFF);
    std::lock_guard guard(links_mutex_);
    if (id != 0 && !links_.contains(id)) return id;
  }
}

void Vxi11Server::register_link(const std::shared_ptr<Link>& link) {
  {
    std::lock_guard guard(links_mutex_);
    links_.emplace(link->context.id, link);
  }
  logger_->info("{}: link to {} created", link->context.label, link->context.device_name);
}

void Vxi11Server::close_link(const std::shared_ptr<Link>& link) {
  {
    // Out of the table before the device goes, so that an abort never
    // reaches a device being destroyed.
    std::lock_guard guard(links_mutex_);
    links_.erase(link->context.id);
  }
  // release() returns false when this link held no lock, so the message appears only when one was
  // really given back.
  if (lock_.release(link->context)) logger_->info("{}: lock given back with its link", link->context.label);
  link->device.reset();
  logger_->info("{}: link closed", link->context.label);
}

void Vxi11Server::serve_core_connection(link::TcpStream& stream, link::Ipv4Address peer) {
  // Lives as long as this call: when the stream ends, leaving the function destroys the session
  // and closes its links, so their log lines follow the one below.
  Vxi11Connection connection(*this, peer);
  const std::string reason = serve_rpc_stream(stream, options_.stream, *clock_,
                                              [&](std::string_view message) { return connection.answer(message); });
  logger_->info("VXI-11 {}: connection ended: {}", link::address_text(peer), reason);
}

void Vxi11Server::serve_abort_connection(link::TcpStream& stream, link::Ipv4Address peer) {
  const std::vector<RpcProgram> programs{
      {DEVICE_ASYNC_PROGRAM, DEVICE_VERSION, [&](const CallHeader& call, XdrDecoder& in, XdrEncoder& out) {
         return abort_call(call, in, out, peer);
       }}};
  RpcStreamOptions stream_options = options_.stream;
  // An abort call carries only a link id besides its header, so the abort channel needs none of
  // the room that device_write takes on the core channel.
  stream_options.limits.max_record_bytes = MAX_CALL_OVERHEAD;
  serve_rpc_stream(stream, stream_options, *clock_,
                   [&](std::string_view message) { return answer_call(message, programs); });
}

AcceptStat Vxi11Server::abort_call(const CallHeader& call, XdrDecoder& in, XdrEncoder& out, link::Ipv4Address peer) {
  if (call.procedure == 0) return AcceptStat::SUCCESS;
  if (call.procedure != DEVICE_ABORT) return AcceptStat::PROC_UNAVAIL;
  const LinkId id = in.read_int32();
  // Held until the device's abort() has returned. close_link takes the same mutex to remove the
  // link before it resets the device, so a link found here still has its device.
  std::lock_guard guard(links_mutex_);
  const auto it = links_.find(id);
  // The abort channel is a connection of its own; it may abort only the
  // links of its own host.
  if (it == links_.end() || it->second->context.peer != peer) {
    write_error(out, DeviceError::INVALID_LINK_IDENTIFIER);
    return AcceptStat::SUCCESS;
  }
  // The flag ends waits that the server itself does, such as for the lock; abort() below reaches a
  // read or write waiting inside the device.
  it->second->aborted = true;
  it->second->device->abort();
  write_error(out, DeviceError::NO_ERROR);
  return AcceptStat::SUCCESS;
}

// The handler keeps a bare pointer to the session, so session_ must be initialised before
// programs_ and stay in place as long as programs_ may be called.
Vxi11Connection::Vxi11Connection(Vxi11Server& server, link::Ipv4Address peer)
    : session_(std::make_unique<Vxi11Server::CoreSession>(server, peer)),
      programs_{{DEVICE_CORE_PROGRAM, DEVICE_VERSION,
                 [session = session_.get()](const CallHeader& call, XdrDecoder& in, XdrEncoder& out) {
                   return session->call(call, in, out);
                 }}} {}

// Defined here because destroying session_ needs the complete CoreSession, which only this source
// defines.
Vxi11Connection::~Vxi11Connection() = default;

std::optional<std::string> Vxi11Connection::answer(std::string_view message) { return answer_call(message, programs_); }

}  // namespace zyl::server::vxi11
