// Whatever a VXI-11 or portmapper peer sends must be answered or end its
// connection: never a crash, an exception, a read beyond a buffer or a
// hang. The input is a byte stream of records, fed to the record assembler
// in pieces of a size its first byte picks; each record goes, in turn, to
// one of two core channel connections of a server with an instrument that
// answers at once, on a clock that moves when slept on (so two links can
// contend for the lock without waiting), and to the
// portmapper. Every reply is read back by the client's decoder too. Link
// ids are random, so the word "LINK" in a record stands for the link id the
// connection's last create_link returned.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "server/vxi11/portmapper.hpp"
#include "server/vxi11/record_marking.hpp"
#include "server/vxi11/rpc_message.hpp"
#include "server/vxi11/vxi11_server.hpp"
#include "sim/fake_clock.hpp"

namespace {

using namespace zyl::server::vxi11;

class QuickDevice final : public Vxi11Device {
 public:
  DeviceStatus write(std::string_view message, double) override {
    if (message.find('?') != std::string_view::npos) pending_ = std::string(message.substr(0, 64)) + "\n";
    return message.size() % 7 == 3 ? DeviceStatus::IO_ERROR : DeviceStatus::OK;
  }
  DeviceStatus read(std::string& message, double) override {
    if (pending_.empty()) return DeviceStatus::TIMEOUT;
    message.swap(pending_);
    pending_.clear();
    return DeviceStatus::OK;
  }
  DeviceStatus status_byte(std::uint8_t& status) override {
    status = pending_.empty() ? 0 : 0x10;
    return DeviceStatus::OK;
  }
  DeviceStatus trigger() override { return DeviceStatus::OK; }
  DeviceStatus clear() override {
    pending_.clear();
    return DeviceStatus::OK;
  }

 private:
  std::string pending_;
};

class QuickDevices final : public Vxi11DeviceFactory {
 public:
  std::unique_ptr<Vxi11Device> open_link(const LinkContext&) override { return std::make_unique<QuickDevice>(); }
};

std::uint32_t word_at(std::string_view bytes, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void put_word(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

constexpr std::uint32_t LINK_WORD = 0x4C494E4B;  // "LINK"

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const auto logger = std::make_shared<spdlog::logger>("vxi11_fuzz");  // no sinks: quiet
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  QuickDevices devices;
  LinkLock lock;
  Vxi11ServerOptions options;
  options.max_message_bytes = 4096;
  options.max_read_bytes = 32;
  options.stream.limits = {options.max_recv_size + 1024, 8};
  options.logger = logger;
  Vxi11Server server(devices, lock, options, std::make_shared<zyl::sim::FakeClock>());
  Vxi11Connection connections[2] = {{server, zyl::link::IPV4_LOOPBACK}, {server, zyl::link::IPV4_LOOPBACK}};
  const std::vector<RpcProgram> portmapper{
      portmapper_program({{DEVICE_CORE_PROGRAM, DEVICE_VERSION, PROTOCOL_TCP, 1024}}, true)};

  RecordAssembler assembler(options.stream.limits);
  int turn = 0;
  LinkId links[2] = {0, 0};
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    std::string_view input = stream.substr(at, piece);
    while (!input.empty()) {
      const auto status = assembler.feed(input);
      if (status == RecordAssembler::Status::NEED_MORE) continue;
      if (status != RecordAssembler::Status::RECORD) return 0;  // the connection would end here
      const int which = turn++ % 2;
      std::string record = assembler.record();
      for (std::size_t at = 0; at + 4 <= record.size(); at += 4) {
        if (word_at(record, at) == LINK_WORD) put_word(record, at, static_cast<std::uint32_t>(links[which]));
      }
      const auto core = connections[which].answer(record);
      for (const auto& reply : {core, answer_call(record, portmapper)}) {
        if (!reply) continue;
        try {
          decode_reply(*reply);
        } catch (const XdrError&) {
          __builtin_trap();  // our own reply must decode
        }
      }
      // A link created: its id for the records that follow.
      if (core && record.size() >= 24 && word_at(record, 12) == DEVICE_CORE_PROGRAM && word_at(record, 20) == 10) {
        const RpcReply reply = decode_reply(*core);
        if (reply.succeeded() && reply.results.size() >= 8 && word_at(reply.results, 0) == 0) {
          links[which] = static_cast<LinkId>(word_at(reply.results, 4));
        }
      }
      assembler.next();
    }
  }
  return 0;
}
