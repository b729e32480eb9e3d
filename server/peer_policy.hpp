#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "link/socket.hpp"

namespace zyl::server {

// An IPv4 network in CIDR form: "192.168.7.0/24", or one address ("10.1.2.3",
// the same as /32).
struct Ipv4Network {
  std::uint32_t base = 0;  // host byte order, masked
  int prefix = 32;

  // Throws std::invalid_argument with a readable message.
  static Ipv4Network parse(const std::string& text);
  bool contains(link::Ipv4Address address) const;
  std::string text() const;
};

// 127.0.0.0/8.
bool is_loopback(link::Ipv4Address address);
// The unit's own programs (its touch screen) reach the server on 127.0.0.1;
// other loopback addresses count as any other peer.
bool is_unit_local(link::Ipv4Address address);

struct ConnectionLimits {
  std::size_t max_connections = 64;
  // A single address other than the unit's own.
  std::size_t max_per_peer = 8;
  // Of max_connections, the part that other peers can never take, so that
  // the unit's own programs (its touch screen) get in whatever others do.
  std::size_t reserved_for_unit = 16;
};

// Who may connect and how many at once. Thread-safe.
class PeerAdmission {
 public:
  enum class Verdict { admitted, not_allowed, too_many, too_many_from_peer };

  // `allowed` empty: every address. Loopback is always allowed.
  PeerAdmission(std::vector<Ipv4Network> allowed, ConnectionLimits limits);

  bool allowed(link::Ipv4Address peer) const;
  // Counts a connection from `peer` when it may have one; nothing is counted
  // for any other verdict.
  Verdict admit(link::Ipv4Address peer);
  // Forgets one admitted connection from `peer`.
  void release(link::Ipv4Address peer);
  std::size_t count() const;

 private:
  const std::vector<Ipv4Network> allowed_;
  const ConnectionLimits limits_;
  mutable std::mutex mutex_;
  std::size_t total_ = 0;
  std::size_t remote_ = 0;  // from peers other than the unit's own
  std::map<std::uint32_t, std::size_t> per_peer_;
};

const char* to_text(PeerAdmission::Verdict verdict);

}  // namespace zyl::server
