// Threads of the Windows build end cleanly after using the per-thread
// records of the program (the throw traces, the callback marks). A
// thread_local with a destructor of its own is torn down on freed memory at
// thread exit there; the system reports each such access as a fault, which a
// vectored handler sees even where the loader swallows it.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "gui/shell/call_trace.hpp"
#include "link/callback_scope.hpp"

namespace zyl {
namespace {

std::atomic<int> faults{0};

LONG CALLBACK count_fault(EXCEPTION_POINTERS* info) {
  const DWORD code = info->ExceptionRecord->ExceptionCode;
  if (code == EXCEPTION_ACCESS_VIOLATION || code == STATUS_HEAP_CORRUPTION) ++faults;
  return EXCEPTION_CONTINUE_SEARCH;
}

struct Owner {};

[[gnu::noinline]] void refuse() { throw std::runtime_error("refused"); }

TEST(ThreadExit, ThreadsThatThrowAndDeliverEndWithoutAFault) {
  void* handler = ::AddVectoredExceptionHandler(1, count_fault);
  ASSERT_NE(handler, nullptr);
  faults = 0;
  // As the discovery's probe threads do: each throws (its trace is kept),
  // runs a callback scope, and ends.
  for (int round = 0; round < 8; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([] {
        Owner owner;
        const link::CallbackScope<Owner> scope(&owner);
        for (int n = 0; n < 20; ++n) {
          try {
            refuse();
          } catch (const std::exception& e) {
            EXPECT_FALSE(gui::recorded_throw_trace(dynamic_cast<const void*>(&e)).empty());
          }
        }
        EXPECT_TRUE(link::CallbackScope<Owner>::running(&owner));
      });
    }
    for (auto& thread : threads) thread.join();
  }
  ::RemoveVectoredExceptionHandler(handler);
  EXPECT_EQ(faults.load(), 0) << "faults at thread exit";
}

}  // namespace
}  // namespace zyl
