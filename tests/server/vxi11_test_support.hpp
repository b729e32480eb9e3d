/*
 * RpcClient frames a call as one record, sends it, blocks for one reply record and decodes its
 * header; CoreClient builds the argument words on top of that and picks the results apart. A
 * connection carries one call at a time: the transaction id, the assembler and the pending bytes
 * live on from call to call without a lock, so two threads must not use one client at once. Device
 * errors come back as the first result word, whereas a broken or overdue connection throws.
 */
#pragma once

// A tiny ONC RPC client over TCP, for the VXI-11 server's tests. The client writes the calls' arguments and reads the
// results word by word, as the interface definitions lay them out, so the
// server's own encoding is checked against the wire layout.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "link/errors.hpp"
#include "link/socket.hpp"
#include "server/vxi11/record_marking.hpp"
#include "server/vxi11/rpc_message.hpp"
#include "server/vxi11/vxi11_device.hpp"
#include "server/vxi11/vxi11_protocol.hpp"
#include "server/vxi11/rpc_transport.hpp"
#include "server/vxi11/xdr.hpp"
#include "vxi11_fake_device.hpp"

namespace zyl::server::vxi11::testing {

// A decoder made from reply.results reads from message, so the Answer has to stay alive while the
// decoder is in use.
struct Answer {
  std::string message;  // owns what reply.results views
  RpcReply reply;
};

class RpcClient {
 public:
  // Connecting may take 2 seconds and waiting for data 5, so a silent server makes a call throw
  // instead of hanging the test. This holds even when the call asks the server for a longer I/O
  // time-out.
  explicit RpcClient(std::uint16_t port) : stream_(link::TcpStream::connect("127.0.0.1", port, 2.0)) {
    stream_->set_receive_timeout(5.0);
  }

  // Sends the bytes as they are, without a record mark, so tests can send broken framing.
  void send_raw(std::string_view bytes) { stream_->send_all(bytes); }

  // The next reply record; fails the test when none comes.
  Answer receive() {
    Answer answer;
    auto record = receive_record(*stream_, assembler_, pending_);
    if (!record) throw std::runtime_error("reply record broken");
    // The record is moved into the answer before decoding, since the decoded results point into
    // the string they were decoded from.
    answer.message = std::move(*record);
    answer.reply = decode_reply(answer.message);
    return answer;
  }

  // The arguments go out unchecked, so malformed ones can be sent. A reply with another
  // transaction id fails the test but is still returned.
  Answer call(std::uint32_t program, std::uint32_t procedure, std::string_view arguments,
              std::uint32_t version = DEVICE_VERSION) {
    send_raw(frame_record(encode_call(++xid_, program, version, procedure, arguments)));
    Answer answer = receive();
    EXPECT_EQ(answer.reply.xid, xid_);
    return answer;
  }

  // True when the server ends the connection within `seconds`.
  bool closed_within(double seconds) {
    // The new limit stays in force afterwards, so later receives on this client use it too.
    stream_->set_receive_timeout(seconds);
    try {
      char byte;
      // Bytes still arriving are read and dropped until receive returns 0, the orderly close. The
      // limit applies to each receive, so a peer that keeps sending can stretch the total time.
      while (stream_->receive(&byte, 1) > 0) {
      }
      return true;
    } catch (const link::LinkTimeoutError&) {
      return false;
    } catch (const link::LinkIOError&) {
      return true;  // reset
    }
  }

 private:
  std::unique_ptr<link::TcpStream> stream_;
  RecordAssembler assembler_;
  std::string pending_;
  std::uint32_t xid_ = 0x1000;
};

struct Created {
  std::int32_t error = -1;
  std::int32_t lid = 0;
  std::uint32_t abort_port = 0;
  std::uint32_t max_recv_size = 0;
};

struct ReadResult {
  std::int32_t error = -1;
  std::int32_t reason = 0;
  std::string data;
};

class CoreClient : public RpcClient {
 public:
  using RpcClient::RpcClient;

  // All four result words are read even when the error word reports a refusal, so the server has
  // to send the full layout then too.
  Created create_link(const std::string& device = "inst0", bool lock = false, std::uint32_t lock_timeout = 0) {
    XdrEncoder args;
    args.write_int32(1234);
    args.write_bool(lock);
    args.write_uint32(lock_timeout);
    args.write_string(device);
    const Answer answer = core(CoreProcedure::CREATE_LINK, args);
    XdrDecoder in(answer.reply.results);
    Created created;
    created.error = in.read_int32();
    created.lid = in.read_int32();
    created.abort_port = in.read_uint32();
    created.max_recv_size = in.read_uint32();
    return created;
  }

  // FLAG_END by default makes one write one whole message. The lock time-out comes before the I/O
  // time-out here, the reverse of read's parameters, while both send the I/O time-out first. The
  // second value returned is the number of bytes the server took.
  std::pair<std::int32_t, std::uint32_t> write(std::int32_t lid, std::string_view data, std::int32_t flags = FLAG_END,
                                              std::uint32_t lock_timeout = 0, std::uint32_t io_timeout = 1000) {
    XdrEncoder args;
    args.write_int32(lid);
    args.write_uint32(io_timeout);
    args.write_uint32(lock_timeout);
    args.write_int32(flags);
    args.write_opaque(data);
    const Answer answer = core(CoreProcedure::DEVICE_WRITE, args);
    XdrDecoder in(answer.reply.results);
    const std::int32_t error = in.read_int32();
    return {error, in.read_uint32()};
  }

  ReadResult read(std::int32_t lid, std::uint32_t request_size = 1024, std::int32_t flags = 0, char term = 0,
                  std::uint32_t io_timeout = 1000, std::uint32_t lock_timeout = 0) {
    XdrEncoder args;
    args.write_int32(lid);
    args.write_uint32(request_size);
    args.write_uint32(io_timeout);
    args.write_uint32(lock_timeout);
    args.write_int32(flags);
    // Through unsigned char, so that a byte above 0x7F is not sign-extended: '\xFF' goes out as
    // 255, not as -1.
    args.write_int32(static_cast<unsigned char>(term));
    const Answer answer = core(CoreProcedure::DEVICE_READ, args);
    XdrDecoder in(answer.reply.results);
    ReadResult result;
    result.error = in.read_int32();
    result.reason = in.read_int32();
    // Copied into a string, because the decoded bytes belong to the Answer, which ends with this
    // function.
    result.data = std::string(in.read_opaque(UINT32_MAX));
    return result;
  }

  std::pair<std::int32_t, std::uint32_t> readstb(std::int32_t lid, std::int32_t flags = 0) {
    const Answer answer = core(CoreProcedure::DEVICE_READSTB, generic_args(lid, flags, 0));
    XdrDecoder in(answer.reply.results);
    const std::int32_t error = in.read_int32();
    return {error, in.read_uint32()};
  }

  // trigger, clear, remote, local
  std::int32_t generic(CoreProcedure procedure, std::int32_t lid, std::int32_t flags = 0,
                       std::uint32_t lock_timeout = 0) {
    return error_of(core(procedure, generic_args(lid, flags, lock_timeout)));
  }

  std::int32_t lock(std::int32_t lid, std::int32_t flags = 0, std::uint32_t lock_timeout = 0) {
    XdrEncoder args;
    args.write_int32(lid);
    args.write_int32(flags);
    args.write_uint32(lock_timeout);
    return error_of(core(CoreProcedure::DEVICE_LOCK, args));
  }

  std::int32_t unlock(std::int32_t lid) { return link_call(CoreProcedure::DEVICE_UNLOCK, lid); }
  std::int32_t destroy_link(std::int32_t lid) { return link_call(CoreProcedure::DESTROY_LINK, lid); }

  // For calls the server should accept at RPC level, even if the device then reports an error. Use
  // call where the refusal itself is under test.
  Answer core(CoreProcedure procedure, const XdrEncoder& args) {
    Answer answer = call(DEVICE_CORE_PROGRAM, static_cast<std::uint32_t>(procedure), args.bytes());
    EXPECT_TRUE(answer.reply.succeeded()) << "procedure " << static_cast<int>(procedure);
    return answer;
  }

 private:
  // Word order shared by readstb and generic: link, flags, lock time-out, then a fixed I/O
  // time-out of 1000 ms.
  static XdrEncoder generic_args(std::int32_t lid, std::int32_t flags, std::uint32_t lock_timeout) {
    XdrEncoder args;
    args.write_int32(lid);
    args.write_int32(flags);
    args.write_uint32(lock_timeout);
    args.write_uint32(1000);
    return args;
  }
  // Reads the first result word and ignores what may follow, so it suits replies where the error
  // alone matters.
  static std::int32_t error_of(const Answer& answer) {
    XdrDecoder in(answer.reply.results);
    return in.read_int32();
  }
  std::int32_t link_call(CoreProcedure procedure, std::int32_t lid) {
    XdrEncoder args;
    args.write_int32(lid);
    return error_of(core(procedure, args));
  }
};

}  // namespace zyl::server::vxi11::testing
