/*
 * Decides by IPv4 address whether a peer may connect, and keeps count of admitted connections.
 * admit() checks the address against the allowed networks first, then the limits, and counts the
 * connection only if it passes both. Each admitted connection needs one release() with the same
 * address, or its place stays taken.
 */
#include "server/peer_policy.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace zyl::server {

namespace {

std::uint32_t host_order(link::Ipv4Address address) { return address.value; }

// Shifting a 32-bit value by 32 is undefined, so prefix 0 is handled apart. Prefix 24 shifts by 8
// and gives 0xFFFFFF00.
std::uint32_t mask_of(int prefix) { return prefix == 0 ? 0u : ~std::uint32_t{0} << (32 - prefix); }

}  // namespace

Ipv4Network Ipv4Network::parse(const std::string& text) {
  const auto slash = text.find('/');
  const std::string address_text = text.substr(0, slash);
  const auto address = link::parse_ipv4(address_text);
  if (!address) {
    throw std::invalid_argument("'" + text + "' is not an IPv4 address or network (a.b.c.d or a.b.c.d/n)");
  }
  int prefix = 32;
  if (slash != std::string::npos) {
    const std::string bits = text.substr(slash + 1);
    const auto [end, error] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
    // from_chars stops at the first character it cannot use, so the end check is what rejects
    // "24x"; "-1" parses and fails the range check.
    if (bits.empty() || error != std::errc() || end != bits.data() + bits.size() || prefix < 0 || prefix > 32) {
      throw std::invalid_argument("'" + text + "' has no prefix length from 0 to 32 after '/'");
    }
  }
  return Ipv4Network{host_order(*address) & mask_of(prefix), prefix};
}

bool Ipv4Network::contains(link::Ipv4Address address) const {
  return (host_order(address) & mask_of(prefix)) == base;
}

std::string Ipv4Network::text() const {
  return link::address_text(link::Ipv4Address{base}) + "/" + std::to_string(prefix);
}

bool is_loopback(link::Ipv4Address address) { return address.is_loopback(); }

bool is_unit_local(link::Ipv4Address address) { return address == link::IPV4_LOOPBACK; }

PeerAdmission::PeerAdmission(std::vector<Ipv4Network> allowed, ConnectionLimits limits)
    : allowed_(std::move(allowed)), limits_(limits) {}

bool PeerAdmission::allowed(link::Ipv4Address peer) const {
  if (allowed_.empty() || is_loopback(peer)) return true;
  for (const auto& network : allowed_) {
    if (network.contains(peer)) return true;
  }
  return false;
}

PeerAdmission::Verdict PeerAdmission::admit(link::Ipv4Address peer) {
  if (!allowed(peer)) return Verdict::not_allowed;
  // Checking and counting under one lock keeps two threads from both taking the last place.
  std::lock_guard guard(mutex_);
  if (total_ >= limits_.max_connections) return Verdict::too_many;
  const bool unit_local = is_unit_local(peer);
  if (!unit_local) {
    // Other peers share what is not kept for the unit's own programs.
    const std::size_t reserved = std::min(limits_.reserved_for_unit, limits_.max_connections);
    // With the default limits other peers stop at 64 - 16 = 48. Capping the reserve at
    // max_connections keeps this unsigned subtraction from wrapping.
    if (remote_ >= limits_.max_connections - reserved) return Verdict::too_many;
    const auto found = per_peer_.find(host_order(peer));
    if (found != per_peer_.end() && found->second >= limits_.max_per_peer) return Verdict::too_many_from_peer;
    ++remote_;
  }
  // Unit-local connections are counted here too, since release() looks up every peer in this map.
  ++per_peer_[host_order(peer)];
  ++total_;
  return Verdict::admitted;
}

void PeerAdmission::release(link::Ipv4Address peer) {
  std::lock_guard guard(mutex_);
  const auto found = per_peer_.find(host_order(peer));
  // An address with nothing counted leaves the totals untouched, so they cannot wrap below zero.
  if (found == per_peer_.end()) return;
  if (--found->second == 0) per_peer_.erase(found);
  --total_;
  if (!is_unit_local(peer)) --remote_;
}

std::size_t PeerAdmission::count() const {
  std::lock_guard guard(mutex_);
  return total_;
}

const char* to_text(PeerAdmission::Verdict verdict) {
  switch (verdict) {
    case PeerAdmission::Verdict::admitted: return "admitted";
    case PeerAdmission::Verdict::not_allowed: return "address not allowed";
    case PeerAdmission::Verdict::too_many: return "too many connections";
    case PeerAdmission::Verdict::too_many_from_peer: return "too many connections from this address";
  }
  return "refused";
}

}  // namespace zyl::server
