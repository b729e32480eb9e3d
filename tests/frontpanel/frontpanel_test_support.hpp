/*
 * Helpers for tests whose subject runs on another thread: a readable output stream, a queue of
 * received values and a polling wait. The stream and the queue change their data under a mutex,
 * then signal a condition variable, and hand out copies so that no reference escapes the lock. The
 * timed waits report a time-out by returning false, so the caller must check the result.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

namespace zyl::frontpanel::testing {

// An output stream that one thread may write while another reads it.
class SharedOutput : public std::ostream {
 public:
  // The base is built before buffer_, which works because the ostream constructor just stores the
  // pointer.
  SharedOutput() : std::ostream(&buffer_) {}
  std::string text() const { return buffer_.text(); }
  void clear_text() { buffer_.clear(); }
  bool wait_for(const std::string& needle, double seconds = 5.0) const {
    return buffer_.wait_for([&](const std::string& text) { return text.find(needle) != std::string::npos; },
                            seconds);
  }

 private:
  class Buffer : public std::streambuf {
   public:
    std::string text() const {
      std::lock_guard lock(mutex_);
      return text_;
    }
    void clear() {
      std::lock_guard lock(mutex_);
      text_.clear();
    }
    // The predicate runs with the mutex held, so it must not call text() or clear(), which would
    // lock the same mutex again.
    bool wait_for(const std::function<bool(const std::string&)>& done, double seconds) const {
      std::unique_lock lock(mutex_);
      return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return done(text_); });
    }

   protected:
    // The buffer sets up no put area, so characters go straight to text_ and readers see them
    // without a flush.
    int_type overflow(int_type c) override {
      if (c != traits_type::eof()) append(std::string(1, static_cast<char>(c)));
      return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      append(std::string(s, static_cast<std::size_t>(n)));
      return n;
    }

   private:
    void append(const std::string& more) {
      {
        std::lock_guard lock(mutex_);
        text_ += more;
      }
      changed_.notify_all();
    }
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string text_;
  };
  Buffer buffer_;
};

// Collects values handed over from another thread and waits for them.
template <typename T>
class Inbox {
 public:
  void push(T value) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(value));
    }
    changed_.notify_all();
  }
  std::vector<T> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  // More items than asked for also satisfy the wait, so exact counts need a check of their own.
  bool wait_for_size(std::size_t count, double seconds = 5.0) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return items_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<T> items_;
};

// Polls a condition that has no notification of its own.
inline bool eventually(const std::function<bool()>& condition, double seconds = 5.0) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last look after the deadline catches a condition that came true during the final sleep.
  return condition();
}

inline const char* TIME_PATTERN = "[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}";

}  // namespace zyl::frontpanel::testing
