#pragma once

namespace zyl::link {

// Which objects of type Owner have callbacks running on the calling thread,
// so that one destroyed from inside its own callback is caught. The marks
// are a chain of these scopes on the stack behind one plain thread_local
// pointer: a thread_local with a destructor of its own is torn down on
// freed memory at thread exit in the Windows build (mingw-w64 releases its
// thread-local storage before those destructors run).
template <class Owner>
class CallbackScope {
 public:
  explicit CallbackScope(const Owner* owner) : owner_(owner), outer_(innermost_) { innermost_ = this; }
  ~CallbackScope() { innermost_ = outer_; }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

  // Whether a callback of `owner` runs on this thread (at any depth).
  static bool running(const Owner* owner) {
    for (const CallbackScope* scope = innermost_; scope != nullptr; scope = scope->outer_) {
      if (scope->owner_ == owner) return true;
    }
    return false;
  }

 private:
  const Owner* const owner_;
  const CallbackScope* const outer_;
  static inline thread_local const CallbackScope* innermost_ = nullptr;
};

}  // namespace zyl::link
