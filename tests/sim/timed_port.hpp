#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "instrument/clock.hpp"
#include "instrument/serial_port.hpp"

namespace zyl::sim::testing {

// One command as the host wrote it: when its write began, and when the
// host's previous exchange on that port had ended (its last write or read
// returned), both on the host's clock.
struct TimedWrite {
  std::string line;
  double started = 0.0;
  std::optional<double> previous_end;  // none for a port's first write
  std::optional<double> gap() const {
    return previous_end ? std::optional<double>(started - *previous_end) : std::nullopt;
  }
};

// Wraps the host's port opener and times every write on the host's side.
// The command spacing is a promise of the host, so it is measured there: the
// far end's thread may read the lines late, and then two of them look closer
// together than they were sent.
class TimedPorts {
 public:
  explicit TimedPorts(instrument::PortOpener inner,
                      std::shared_ptr<instrument::Clock> clock = instrument::system_clock())
      : shared_(std::make_shared<Shared>(std::move(inner), std::move(clock))) {}

  instrument::PortOpener opener() const {
    return [shared = shared_](const instrument::SerialSettings& settings) -> std::unique_ptr<instrument::SerialPort> {
      return std::make_unique<Port>(shared, shared->inner(settings));
    };
  }

  std::vector<TimedWrite> writes() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->writes;
  }

 private:
  struct Shared {
    Shared(instrument::PortOpener opener, std::shared_ptr<instrument::Clock> host_clock)
        : inner(std::move(opener)), clock(std::move(host_clock)) {}
    instrument::PortOpener inner;
    std::shared_ptr<instrument::Clock> clock;
    std::mutex mutex;
    std::vector<TimedWrite> writes;
  };

  class Port final : public instrument::SerialPort {
   public:
    Port(std::shared_ptr<Shared> shared, std::unique_ptr<instrument::SerialPort> inner)
        : shared_(std::move(shared)), inner_(std::move(inner)) {}
    void write(std::string_view bytes) override {
      const double started = shared_->clock->monotonic();
      {
        std::lock_guard lock(shared_->mutex);
        std::string line(bytes);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        shared_->writes.push_back({std::move(line), started, last_end_});
      }
      inner_->write(bytes);
      last_end_ = shared_->clock->monotonic();
    }
    std::string read_line() override {
      std::string line = inner_->read_line();
      last_end_ = shared_->clock->monotonic();
      return line;
    }
    void discard_input() override { inner_->discard_input(); }
    void close() override { inner_->close(); }

   private:
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<instrument::SerialPort> inner_;
    std::optional<double> last_end_;
  };

  std::shared_ptr<Shared> shared_;
};

}  // namespace zyl::sim::testing
