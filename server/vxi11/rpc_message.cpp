/*
 * Builds and reads RPC messages for both sides of a call. On the server side answer_call() checks
 * a message in wire order, picks the RpcProgram of the asked program and version, runs its handler
 * and wraps the results; a call refused on the way gets a reply that tells why. On the client side
 * encode_call() writes the call and decode_reply() turns the answer into an RpcReply. The
 * functions share no state, so the caller has to match replies to calls by xid.
 */
#include "server/vxi11/rpc_message.hpp"

#include <algorithm>
#include <limits>

namespace zyl::server::vxi11 {

namespace {

// Six words, 24 bytes, as the empty verifier body is just a length of 0; results or a version
// range follow directly.
void write_accepted(XdrEncoder& reply, std::uint32_t xid, AcceptStat stat) {
  reply.write_uint32(xid);
  reply.write_uint32(static_cast<std::uint32_t>(MessageType::REPLY));
  reply.write_uint32(static_cast<std::uint32_t>(ReplyStat::ACCEPTED));
  reply.write_uint32(static_cast<std::uint32_t>(AuthFlavor::NONE));  // our verifier
  reply.write_opaque({});
  reply.write_uint32(static_cast<std::uint32_t>(stat));
}

// For RPC_MISMATCH the details are the lowest and highest RPC version served; for AUTH_ERROR
// detail_a is the AuthStat and detail_b is left out.
std::string denied(std::uint32_t xid, RejectStat stat, std::uint32_t detail_a, std::uint32_t detail_b = 0) {
  XdrEncoder reply;
  reply.write_uint32(xid);
  reply.write_uint32(static_cast<std::uint32_t>(MessageType::REPLY));
  reply.write_uint32(static_cast<std::uint32_t>(ReplyStat::DENIED));
  reply.write_uint32(static_cast<std::uint32_t>(stat));
  reply.write_uint32(detail_a);
  if (stat == RejectStat::RPC_MISMATCH) reply.write_uint32(detail_b);
  return reply.take();
}

std::string accepted(std::uint32_t xid, AcceptStat stat) {
  XdrEncoder reply;
  write_accepted(reply, xid, stat);
  return reply.take();
}

}  // namespace

std::optional<std::string> answer_call(std::string_view message, const std::vector<RpcProgram>& programs) {
  XdrDecoder call(message);
  CallHeader header;
  std::uint32_t rpc_version = 0;
  try {
    // The xid comes first because the refusals below must carry it; when it or one of the next two
    // words is missing, no reply is made.
    header.xid = call.read_uint32();
    if (call.read_uint32() != static_cast<std::uint32_t>(MessageType::CALL)) return std::nullopt;
    rpc_version = call.read_uint32();
  } catch (const XdrError&) {
    return std::nullopt;
  }
  if (rpc_version != RPC_VERSION) return denied(header.xid, RejectStat::RPC_MISMATCH, RPC_VERSION, RPC_VERSION);
  std::uint32_t flavor = 0;
  try {
    header.program = call.read_uint32();
    header.version = call.read_uint32();
    header.procedure = call.read_uint32();
    flavor = call.read_uint32();
    call.read_opaque(MAX_AUTH_BYTES);  // AUTH_SYS names a user and groups; nothing here relies on them
    call.read_uint32();                // the verifier's flavour
    call.read_opaque(MAX_AUTH_BYTES);
  } catch (const XdrError&) {
    // By now the xid is known, so a header that breaks off here is answered rather than dropped.
    return denied(header.xid, RejectStat::AUTH_ERROR, static_cast<std::uint32_t>(AuthStat::BADCRED));
  }
  if (flavor != static_cast<std::uint32_t>(AuthFlavor::NONE) && flavor != static_cast<std::uint32_t>(AuthFlavor::SYS)) {
    return denied(header.xid, RejectStat::AUTH_ERROR, static_cast<std::uint32_t>(AuthStat::TOOWEAK));
  }

  const RpcProgram* match = nullptr;
  bool known = false;
  // Start values that the first entry of the program replaces. With versions 2 and 4 on offer, a
  // call for 3 is answered PROG_MISMATCH with low 2 and high 4.
  std::uint32_t low = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t high = 0;
  for (const auto& program : programs) {
    if (program.program != header.program) continue;
    known = true;
    low = std::min(low, program.version);
    high = std::max(high, program.version);
    if (program.version == header.version) match = &program;
  }
  if (!known) return accepted(header.xid, AcceptStat::PROG_UNAVAIL);
  if (!match) {
    XdrEncoder reply;
    write_accepted(reply, header.xid, AcceptStat::PROG_MISMATCH);
    reply.write_uint32(low);
    reply.write_uint32(high);
    return reply.take();
  }

  XdrDecoder arguments(call.rest());
  // Results go to a buffer of their own, since the status stands before them and is known only
  // after the handler returns. What a failing handler has already written is dropped.
  XdrEncoder results;
  AcceptStat stat = AcceptStat::SYSTEM_ERR;
  try {
    // Only XdrError is caught here; other exceptions pass to the caller of answer_call().
    stat = match->handler(header, arguments, results);
  } catch (const XdrError&) {
    stat = AcceptStat::GARBAGE_ARGS;
  }
  XdrEncoder reply;
  write_accepted(reply, header.xid, stat);
  if (stat == AcceptStat::SUCCESS) reply.write_raw(results.bytes());
  return reply.take();
}

std::string encode_call(std::uint32_t xid, std::uint32_t program, std::uint32_t version, std::uint32_t procedure,
                        std::string_view arguments) {
  // The fixed part is 10 words, 40 bytes; a portmapper call with its 16-byte mapping makes 56.
  XdrEncoder call;
  call.write_uint32(xid);
  call.write_uint32(static_cast<std::uint32_t>(MessageType::CALL));
  call.write_uint32(RPC_VERSION);
  call.write_uint32(program);
  call.write_uint32(version);
  call.write_uint32(procedure);
  for (int i = 0; i < 2; ++i) {  // credentials, verifier
    call.write_uint32(static_cast<std::uint32_t>(AuthFlavor::NONE));
    call.write_opaque({});
  }
  call.write_raw(arguments);
  return call.take();
}

RpcReply decode_reply(std::string_view message) {
  XdrDecoder decoder(message);
  RpcReply reply;
  reply.xid = decoder.read_uint32();
  if (decoder.read_uint32() != static_cast<std::uint32_t>(MessageType::REPLY)) throw XdrError("RPC message is no reply");
  const std::uint32_t reply_stat = decoder.read_uint32();
  if (reply_stat == static_cast<std::uint32_t>(ReplyStat::ACCEPTED)) {
    decoder.read_uint32();
    decoder.read_opaque(MAX_AUTH_BYTES);
    const std::uint32_t stat = decoder.read_uint32();
    // Checked before the cast, so accept_stat holds one of the named values.
    if (stat > static_cast<std::uint32_t>(AcceptStat::SYSTEM_ERR)) throw XdrError("RPC reply of unknown accept status");
    reply.accept_stat = static_cast<AcceptStat>(stat);
    if (reply.accept_stat == AcceptStat::PROG_MISMATCH) {
      reply.low = decoder.read_uint32();
      reply.high = decoder.read_uint32();
    }
    // A view into the message, not a copy: the message's bytes must outlive the use of results.
    reply.results = decoder.rest();
    return reply;
  }
  if (reply_stat != static_cast<std::uint32_t>(ReplyStat::DENIED)) throw XdrError("RPC reply of unknown status");
  reply.reply_stat = ReplyStat::DENIED;
  const std::uint32_t reject = decoder.read_uint32();
  if (reject == static_cast<std::uint32_t>(RejectStat::RPC_MISMATCH)) {
    reply.reject_stat = RejectStat::RPC_MISMATCH;
    reply.low = decoder.read_uint32();
    reply.high = decoder.read_uint32();
  } else if (reject == static_cast<std::uint32_t>(RejectStat::AUTH_ERROR)) {
    reply.reject_stat = RejectStat::AUTH_ERROR;
    const std::uint32_t auth = decoder.read_uint32();
    if (auth > static_cast<std::uint32_t>(AuthStat::TOOWEAK)) throw XdrError("RPC reply of unknown auth status");
    reply.auth_stat = static_cast<AuthStat>(auth);
  } else {
    throw XdrError("RPC reply of unknown reject status");
  }
  return reply;
}

}  // namespace zyl::server::vxi11
