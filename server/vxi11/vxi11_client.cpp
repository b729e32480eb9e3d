/*
 * Speaks the client side of the VXI-11 core channel over one TCP connection. Each operation
 * encodes its arguments in wire order and hands them to call(), which sends one framed RPC record,
 * waits for the reply and checks it; decoded() then turns the results into a plain struct. The
 * transaction id, the record assembler and the bytes read past a record carry over from call to
 * call. The link id that create_link returns is needed by the later operations, and query()
 * combines one write with repeated reads.
 */
#include "server/vxi11/vxi11_client.hpp"

#include "link/errors.hpp"
#include "link/system_random.hpp"
#include "server/vxi11/rpc_transport.hpp"
#include "server/vxi11/xdr.hpp"

namespace zyl::server::vxi11 {

namespace {

DeviceError device_error(XdrDecoder& in) { return static_cast<DeviceError>(in.read_int32()); }

// Runs `decode` over a procedure's results; results that do not decode are
// the server's fault, reported as such.
template <class Decode>
auto decoded(const std::string& results, Decode decode) {
  // The results were fetched before this block is entered, so errors of the call itself pass
  // through unchanged and just decoding failures are reworded here. `results` is a temporary of
  // the caller, so what `decode` returns must own its data.
  try {
    XdrDecoder in(results);
    return decode(in);
  } catch (const XdrError& error) {
    throw Vxi11ClientError(std::string("VXI-11 results do not decode: ") + error.what());
  }
}

}  // namespace

Vxi11Client::Vxi11Client(const std::string& host, std::uint16_t port, double timeout_seconds)
    : stream_(link::TcpStream::connect(host, port, timeout_seconds)) {
  stream_->set_receive_timeout(timeout_seconds);
  stream_->set_send_timeout(timeout_seconds);
  // Replies are matched by xid; starting at random keeps a reply meant for
  // an earlier connection from passing for one of ours.
  link::system_random_bytes(reinterpret_cast<unsigned char*>(&xid_), sizeof xid_);
}

std::string Vxi11Client::call(CoreProcedure procedure, std::string_view arguments) {
  // Incremented before use: the first call sends the random start plus one, and the unsigned
  // counter wraps from 4294967295 to 0.
  const std::uint32_t xid = ++xid_;
  stream_->send_all(
      frame_record(encode_call(xid, DEVICE_CORE_PROGRAM, DEVICE_VERSION, static_cast<std::uint32_t>(procedure), arguments)));
  // Bytes that arrive behind this reply stay in pending_ for the next call, so both members must
  // live as long as the stream.
  const auto record = receive_record(*stream_, assembler_, pending_);
  if (!record) throw Vxi11ClientError("VXI-11 reply record breaks its bounds");
  const std::string& message = *record;
  RpcReply reply;
  try {
    reply = decode_reply(message);
  } catch (const XdrError& error) {
    throw Vxi11ClientError(std::string("VXI-11 reply does not decode: ") + error.what());
  }
  if (reply.xid != xid) throw Vxi11ClientError("VXI-11 reply to another call");
  if (!reply.succeeded()) throw Vxi11ClientError("VXI-11 call refused");
  // Copied into a string of its own, because the record it was decoded from ends with this call.
  return std::string(reply.results);
}

CreatedLink Vxi11Client::create_link(std::string_view device, bool lock, std::uint32_t lock_timeout_ms) {
  XdrEncoder args;
  args.write_int32(0);  // clientId: unused by servers, for the client's own bookkeeping
  args.write_bool(lock);
  args.write_uint32(lock_timeout_ms);
  args.write_string(device);
  return decoded(call(CoreProcedure::CREATE_LINK, args.bytes()), [](XdrDecoder& in) {
    CreatedLink created;
    created.error = device_error(in);
    created.lid = in.read_int32();
    created.abort_port = static_cast<std::uint16_t>(in.read_uint32());
    created.max_recv_size = in.read_uint32();
    return created;
  });
}

WriteResult Vxi11Client::device_write(std::int32_t lid, std::string_view data, bool end, std::uint32_t io_timeout_ms,
                                      std::uint32_t lock_timeout_ms) {
  XdrEncoder args;
  args.write_int32(lid);
  args.write_uint32(io_timeout_ms);
  args.write_uint32(lock_timeout_ms);
  args.write_int32(end ? FLAG_END : 0);
  args.write_opaque(data);
  return decoded(call(CoreProcedure::DEVICE_WRITE, args.bytes()), [](XdrDecoder& in) {
    WriteResult written;
    written.error = device_error(in);
    written.size = in.read_uint32();
    return written;
  });
}

ReadResult Vxi11Client::device_read(std::int32_t lid, std::uint32_t request_size, std::uint32_t io_timeout_ms,
                                    std::uint32_t lock_timeout_ms) {
  XdrEncoder args;
  args.write_int32(lid);
  args.write_uint32(request_size);
  args.write_uint32(io_timeout_ms);
  args.write_uint32(lock_timeout_ms);
  args.write_int32(0);  // flags: no termination character
  args.write_int32(0);
  return decoded(call(CoreProcedure::DEVICE_READ, args.bytes()), [request_size](XdrDecoder& in) {
    ReadResult read;
    read.error = device_error(in);
    read.reason = in.read_int32();
    // A server may send no more than was asked for.
    read.data = std::string(in.read_opaque(request_size));
    return read;
  });
}

DeviceError Vxi11Client::destroy_link(std::int32_t lid) {
  XdrEncoder args;
  args.write_int32(lid);
  return decoded(call(CoreProcedure::DESTROY_LINK, args.bytes()), [](XdrDecoder& in) { return device_error(in); });
}

// A device error in either half is thrown, so a partly read response is dropped and never returned
// as if whole.
std::string Vxi11Client::query(std::int32_t lid, std::string_view message) {
  const WriteResult written = device_write(lid, message);
  if (written.error != DeviceError::NO_ERROR)
    throw Vxi11ClientError("device_write failed: error " + std::to_string(static_cast<int>(written.error)));
  std::string response;
  // Bounded so a server that never sets END cannot keep the loop going.
  for (int part = 0; part < 1024; ++part) {
    // Each part asks for the default 65536 bytes: a response of 150000 bytes may come as 65536,
    // 65536 and 18928, with END on the last one.
    ReadResult read = device_read(lid);
    if (read.error != DeviceError::NO_ERROR)
      throw Vxi11ClientError("device_read failed: error " + std::to_string(static_cast<int>(read.error)));
    response += read.data;
    // Tested as a bit, since END can come together with others: a reason of 5 is REQCNT and END at
    // once.
    if (read.reason & REASON_END) return response;
  }
  throw Vxi11ClientError("response message without END");
}

}  // namespace zyl::server::vxi11
