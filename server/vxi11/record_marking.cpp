/*
 * Frames messages as stream records and puts arriving records back together. feed() alternates
 * between gathering the 4 mark bytes and copying the fragment behind them, and keeps its place in
 * the members, so input may break off at any byte.
 */
#include "server/vxi11/record_marking.hpp"

#include <algorithm>

namespace zyl::server::vxi11 {

namespace {

constexpr std::uint32_t LAST_FRAGMENT = 0x80000000u;

}  // namespace

std::string frame_record(std::string_view message) {
  // A 100-byte message gets the mark 0x80000064, sent as 80 00 00 64. The message must be shorter
  // than 2^31 bytes, or its length would run into the top bit.
  const auto mark = LAST_FRAGMENT | static_cast<std::uint32_t>(message.size());
  std::string framed{static_cast<char>(mark >> 24), static_cast<char>(mark >> 16), static_cast<char>(mark >> 8),
                     static_cast<char>(mark)};
  framed.append(message);
  return framed;
}

RecordAssembler::Status RecordAssembler::feed(std::string_view& input) {
  // Failure is lasting: next() does not clear it, and nothing more is taken.
  if (failed_ != Status::NEED_MORE) return failed_;
  if (complete_) return Status::RECORD;
  while (!input.empty()) {
    if (!reading_fragment_) {
      const std::size_t take = std::min(input.size(), sizeof mark_ - mark_bytes_);
      std::copy_n(input.data(), take, mark_ + mark_bytes_);
      mark_bytes_ += take;
      input.remove_prefix(take);
      if (mark_bytes_ < sizeof mark_) return Status::NEED_MORE;
      const std::uint32_t mark = (std::uint32_t{mark_[0]} << 24) | (std::uint32_t{mark_[1]} << 16) |
                                 (std::uint32_t{mark_[2]} << 8) | mark_[3];
      mark_bytes_ = 0;
      last_fragment_ = (mark & LAST_FRAGMENT) != 0;
      fragment_left_ = mark & ~LAST_FRAGMENT;
      if (++fragments_ > limits_.max_fragments) return failed_ = Status::TOO_MANY_FRAGMENTS;
      // record_ never exceeds the limit, so the subtraction cannot wrap. With a limit of 4096 and
      // 4000 bytes stored, a fragment of 97 is refused.
      if (fragment_left_ > limits_.max_record_bytes - record_.size()) return failed_ = Status::TOO_LARGE;
      reading_fragment_ = true;
    }
    const std::size_t take = std::min(input.size(), fragment_left_);
    record_.append(input.data(), take);
    input.remove_prefix(take);
    fragment_left_ -= take;
    if (fragment_left_ > 0) return Status::NEED_MORE;
    reading_fragment_ = false;
    if (last_fragment_) {
      complete_ = true;
      return Status::RECORD;
    }
  }
  return Status::NEED_MORE;
}

void RecordAssembler::next() {
  record_.clear();
  fragments_ = 0;
  complete_ = false;
  reading_fragment_ = false;
  last_fragment_ = false;
}

}  // namespace zyl::server::vxi11
