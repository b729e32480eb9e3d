// Random notification reports through the burst collector and decoder, with
// every printout switched on: decoding must never crash or throw.
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <streambuf>

#include "frontpanel/burst_decoder.hpp"
#include "sim/fake_clock.hpp"

namespace {

class NullBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zyl::frontpanel;
  if (size < 3) return 0;
  const uint8_t flags = data[0];
  const int sda_pin = data[1] % 32;
  const int scl_pin = data[2] % 32;
  data += 3;
  size -= 3;

  static NullBuffer null_buffer;
  static std::ostream null_out(&null_buffer);
  auto clock = std::make_shared<zyl::sim::FakeClock>();

  BurstDecoderSettings settings;
  settings.show_raw = true;
  settings.show_bits = true;
  settings.show_events = (flags & 0x01) != 0;
  settings.show_unknown = true;
  settings.event_limit = (flags >> 4) * 8;
  settings.sample_edge = (flags & 0x02) ? SampleEdge::falling : SampleEdge::rising;
  settings.address = (flags & 0x04) ? 0x34 : (flags >> 1);
  settings.debounce_seconds = (flags & 0x08) ? 0.0 : 0.08;
  settings.clock = clock;
  settings.out = &null_out;
  int keys = 0;
  settings.on_key = [&keys](std::string_view, std::optional<int>) { ++keys; };
  BurstDecoder decoder(settings);
  BurstCollector collector(sda_pin, scl_pin);

  // Reads of odd sizes, with a quiet gap after every chunk whose first byte
  // is odd, as the listener would see them.
  std::size_t offset = 0;
  while (offset < size) {
    const std::size_t chunk = 1 + data[offset] % 61;
    const std::size_t take = chunk < size - offset ? chunk : size - offset;
    collector.add_bytes(std::span<const uint8_t>(data + offset, take), clock->monotonic());
    clock->advance((data[offset] & 1) ? 0.03 : 0.001);
    if (auto burst = collector.take_quiet_burst(clock->monotonic(), 0.02)) decoder.decode(std::move(*burst));
    offset += take;
  }
  clock->advance(1.0);
  if (auto burst = collector.take_quiet_burst(clock->monotonic(), 0.02)) decoder.decode(std::move(*burst));
  return 0;
}
