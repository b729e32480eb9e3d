#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "instrument/clock.hpp"
#include "link/json_line.hpp"
#include "link/socket.hpp"
#include "server/peer_policy.hpp"

namespace zyl::server {

// The server's sessions: each TCP client (a reader and a writer thread, a
// bounded write queue, its address counted by the admission until its last
// line went out) and each local session (the USB bridge, an SCPI
// connection: replies only, no pushes), the client ids bound to the session
// that first named them, and the reaping of ended connections.
//
// Locks: mutex_ (the sessions, the ended ones, the client ids), then each
// session's queue lock, then the admission's. Held, mutex_ calls nothing
// outside this part; the hooks run with none of its locks held.
class SessionRegistry {
 public:
  struct Hooks {
    // The reply to one request of a session.
    std::function<link::Json(int session, bool unit_local, const link::Json& request)> handle;
    // The lines a new connection gets before anything else; built once the
    // session is registered, so that no push made meanwhile is missed.
    std::function<std::vector<std::string>(int session)> greeting;
    // A session was registered (after its greeting) or has ended.
    std::function<void(int session)> opened;
    std::function<void(int session)> ended;
  };

  SessionRegistry(PeerAdmission& admission, std::size_t max_queued_bytes, std::shared_ptr<instrument::Clock> clock,
                  std::shared_ptr<spdlog::logger> logger, Hooks hooks);
  ~SessionRegistry();
  SessionRegistry(const SessionRegistry&) = delete;
  SessionRegistry& operator=(const SessionRegistry&) = delete;

  // Serves an admitted connection until it ends; the admission counts
  // `address` until then.
  void serve(std::unique_ptr<link::TcpStream> stream, link::Ipv4Address address);
  int open_local(const std::string& label, bool unit_local);
  void close_local(int session);
  // Whether the session is the unit's own screen; none once it has ended.
  std::optional<bool> unit_local(int session) const;

  // Queues a line for every connection but `except` (0: none).
  void push(const std::string& line, int except);
  std::size_t count() const;
  // Binds the client id to the session, or refuses (std::runtime_error) an
  // id that another session holds, and more ids than one session may name.
  void bind_client_id(int session, const std::string& client_id);
  // Ends the connection of one session (0: of every session with one),
  // after what is queued for it went out, waiting at most 2 s on the clock.
  void drop(int session);
  // Joins the threads of ended connections whose last line went out.
  void reap_finished();
  // Closes every connection and ends every thread.
  void close_all();

 private:
  struct Session;

  void read_loop(const std::shared_ptr<Session>& session);
  void write_loop(const std::shared_ptr<Session>& session);
  void write_queued_lines(Session& session);
  void enqueue(Session& session, const std::string& line);
  void release_admission(Session& session);
  void end_session(const std::shared_ptr<Session>& session);
  std::shared_ptr<Session> find(int session) const;

  PeerAdmission& admission_;
  const std::size_t max_queued_bytes_;
  const std::shared_ptr<instrument::Clock> clock_;
  const std::shared_ptr<spdlog::logger> logger_;
  const Hooks hooks_;

  mutable std::mutex mutex_;
  int next_id_ = 1;
  std::map<int, std::shared_ptr<Session>> sessions_;
  std::vector<std::shared_ptr<Session>> finished_;
  std::map<std::string, int> client_sessions_;  // every client id named -> its session
};

}  // namespace zyl::server
