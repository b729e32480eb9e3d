// Qt is not built with the thread sanitizer: its event queue is guarded by
// locks the sanitizer cannot see, so the copies it makes inside its own
// library look unordered. Our hand-over to the event loop goes through the
// window's own (visible) lock; only Qt's internals are left out here, with
// the GLib main loop and allocator that Qt's event dispatcher runs on.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libQt6Core.so.6\n"
         "called_from_lib:libQt6Gui.so.6\n"
         "called_from_lib:libQt6Widgets.so.6\n"
         "called_from_lib:libglib-2.0.so.0\n";
}
#endif

// The font configuration library keeps its caches for the life of the
// process and never frees them.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif
