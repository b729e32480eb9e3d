#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zyl::server::vxi11 {

// ONC RPC over TCP sends each message as a record of one or more fragments,
// each behind a four-byte mark: the top bit says "last fragment", the other
// 31 bits give the fragment's length (RFC 5531, section 11).

struct RecordLimits {
  // Bytes of one record's fragments together; a peer announcing more is
  // refused before anything is stored.
  std::size_t max_record_bytes = 256 * 1024;
  // Fragments of one record, so a stream of empty fragments cannot keep a
  // record open for ever.
  std::size_t max_fragments = 64;
};

// One record as a single last fragment.
std::string frame_record(std::string_view message);

// Collects records from the bytes of a stream as they arrive, in pieces of
// any size. Stores at most one record and one mark.
class RecordAssembler {
 public:
  enum class Status {
    NEED_MORE,  // no complete record yet
    RECORD,     // record() holds one; call next() before feeding more
    TOO_LARGE,  // the record breaks max_record_bytes: the stream is unusable
    TOO_MANY_FRAGMENTS,
  };

  explicit RecordAssembler(RecordLimits limits = {}) : limits_(limits) {}

  // Takes bytes from the front of `input` and removes what it took. Stops at
  // the end of a record, so the bytes of the next one stay in `input`.
  Status feed(std::string_view& input);
  const std::string& record() const { return record_; }
  // Forgets the delivered record and starts the next.
  void next();
  // True while part of a record (or of a mark) has arrived: a peer that stops
  // here is half-way through and is timed out by the reader.
  bool in_record() const { return mark_bytes_ > 0 || fragments_ > 0; }

 private:
  RecordLimits limits_;
  std::string record_;
  unsigned char mark_[4] = {};
  std::size_t mark_bytes_ = 0;
  std::size_t fragment_left_ = 0;
  std::size_t fragments_ = 0;
  bool reading_fragment_ = false;
  bool last_fragment_ = false;
  bool complete_ = false;
  Status failed_ = Status::NEED_MORE;
};

}  // namespace zyl::server::vxi11
