#include "sim/instrument/noisy_line.hpp"

#include <algorithm>

namespace zyl::sim {

namespace {

// Status lines a module might print unasked; each carries a number, which a
// reader that takes the first number it finds would take as an answer.
constexpr const char* STRAY_LINES[] = {"#PLL relock 12", "#TEMP 41.5C", "#REF lost 10MHZ", "#BOOT 3"};

}  // namespace

NoisyLine::NoisyLine(std::shared_ptr<SerialDevice> device, std::shared_ptr<instrument::Clock> clock,
                     LineFaults faults)
    : device_(std::move(device)), clock_(std::move(clock)), faults_(faults), random_(faults.seed) {}

void NoisyLine::receive(std::string_view bytes, int baud_rate) { device_->receive(bytes, baud_rate); }

void NoisyLine::set_faults(const LineFaults& faults) {
  std::lock_guard hold(mutex_);
  faults_ = faults;
}

LineFaultCounts NoisyLine::counts() const {
  std::lock_guard hold(mutex_);
  return counts_;
}

std::string NoisyLine::take_output() {
  const std::string produced = device_->take_output();
  std::lock_guard hold(mutex_);
  const double now = clock_->monotonic();
  partial_ += produced;
  for (auto end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n')) {
    std::string line = partial_.substr(0, end + 1);
    partial_.erase(0, end + 1);
    pass_line_locked(std::move(line), now);
  }
  std::string out;
  // In order: a late line holds back the ones behind it.
  while (!pending_.empty() && pending_.front().due <= now) {
    out += pending_.front().bytes;
    pending_.pop_front();
  }
  return out;
}

void NoisyLine::pass_line_locked(std::string line, double now) {
  ++counts_.lines;
  const double roll = std::uniform_real_distribution<double>(0.0, 1.0)(random_);
  double bound = faults_.lose;
  if (roll < bound) {
    ++counts_.lost;
    return;
  }
  double due = now;
  if (roll < (bound += faults_.garble)) {
    ++counts_.garbled;
    // Framing errors: one to three bytes of the line arrive as noise.
    const std::size_t body = line.size() - 1;  // the line feed survives
    const int hits = std::uniform_int_distribution<int>(1, 3)(random_);
    for (int i = 0; i < hits && body > 0; ++i) {
      const auto at = std::uniform_int_distribution<std::size_t>(0, body - 1)(random_);
      line[at] = static_cast<char>(std::uniform_int_distribution<int>(0x80, 0xFF)(random_));
    }
  } else if (roll < (bound += faults_.delay)) {
    ++counts_.delayed;
    due = now + faults_.delay_seconds;
  } else if (roll < (bound += faults_.precede)) {
    ++counts_.preceded;
    const auto pick = std::uniform_int_distribution<std::size_t>(0, std::size(STRAY_LINES) - 1)(random_);
    line = std::string(STRAY_LINES[pick]) + "\n" + line;
  }
  if (!pending_.empty()) due = std::max(due, pending_.back().due);
  pending_.push_back({due, std::move(line)});
}

}  // namespace zyl::sim
