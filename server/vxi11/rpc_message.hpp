#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/vxi11/xdr.hpp"

namespace zyl::server::vxi11 {

// ONC RPC version 2 messages (RFC 5531): the call header a server reads and
// the replies it gives, and the same from a client's side.

inline constexpr std::uint32_t RPC_VERSION = 2;
// Credentials and verifiers carry at most this many bytes.
inline constexpr std::size_t MAX_AUTH_BYTES = 400;

enum class MessageType : std::uint32_t { CALL = 0, REPLY = 1 };
enum class AuthFlavor : std::uint32_t { NONE = 0, SYS = 1 };
enum class ReplyStat : std::uint32_t { ACCEPTED = 0, DENIED = 1 };
enum class AcceptStat : std::uint32_t {
  SUCCESS = 0,
  PROG_UNAVAIL = 1,
  PROG_MISMATCH = 2,
  PROC_UNAVAIL = 3,
  GARBAGE_ARGS = 4,
  SYSTEM_ERR = 5,
};
enum class RejectStat : std::uint32_t { RPC_MISMATCH = 0, AUTH_ERROR = 1 };
enum class AuthStat : std::uint32_t { OK = 0, BADCRED = 1, REJECTEDCRED = 2, BADVERF = 3, REJECTEDVERF = 4, TOOWEAK = 5 };

struct CallHeader {
  std::uint32_t xid = 0;
  std::uint32_t program = 0;
  std::uint32_t version = 0;
  std::uint32_t procedure = 0;
};

// One version of one program on the server side. The handler decodes the
// arguments, runs the procedure and encodes its results; it returns SUCCESS
// or the reason it did not (PROC_UNAVAIL for a procedure it does not know).
// An XdrError it throws becomes GARBAGE_ARGS, so arguments that do not
// decode never reach a procedure half-read.
struct RpcProgram {
  std::uint32_t program = 0;
  std::uint32_t version = 0;
  std::function<AcceptStat(const CallHeader& call, XdrDecoder& arguments, XdrEncoder& results)> handler;
};

// The reply message to one received message, or none when it is no call
// (a reply, or a header too short to say whom to answer): a stream then
// drops the connection, a datagram is ignored. Callers with AUTH_NONE or
// AUTH_SYS are served (neither is proof of anything; the fronts' own rules
// decide); other flavours are refused as too weak.
std::optional<std::string> answer_call(std::string_view message, const std::vector<RpcProgram>& programs);

// The client's side, for the portmapper registration and for tests.
// A call with AUTH_NONE credentials.
std::string encode_call(std::uint32_t xid, std::uint32_t program, std::uint32_t version, std::uint32_t procedure,
                        std::string_view arguments);

struct RpcReply {
  std::uint32_t xid = 0;
  ReplyStat reply_stat = ReplyStat::ACCEPTED;
  AcceptStat accept_stat = AcceptStat::SUCCESS;  // when accepted
  RejectStat reject_stat = RejectStat::RPC_MISMATCH;  // when denied
  AuthStat auth_stat = AuthStat::OK;  // when denied for AUTH_ERROR
  // The supported versions after PROG_MISMATCH or RPC_MISMATCH.
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  std::string_view results;  // the procedure's results after SUCCESS

  bool succeeded() const { return reply_stat == ReplyStat::ACCEPTED && accept_stat == AcceptStat::SUCCESS; }
};

// Throws XdrError when the message is no reply or does not decode.
RpcReply decode_reply(std::string_view message);

}  // namespace zyl::server::vxi11
