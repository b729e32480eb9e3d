// Linked only into programs built with --wrap=__cxa_throw (the
// zyl_throw_trace target): their own throws record a call trace first.
#include <typeinfo>

#include "gui/shell/call_trace.hpp"

// The launcher links with --wrap=__cxa_throw: each throw of the program's own
// code comes here first, records its trace and goes on as thrown.
extern "C" [[noreturn]] void __real___cxa_throw(void* thrown, std::type_info* type, void (*destroy)(void*));
extern "C" [[noreturn]] void __wrap___cxa_throw(void* thrown, std::type_info* type, void (*destroy)(void*)) {
  zyl::gui::record_throw_trace(thrown, 1);
  __real___cxa_throw(thrown, type, destroy);
}
