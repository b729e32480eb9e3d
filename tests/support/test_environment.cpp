// Linked into every test program: the tests reach 127.0.0.0/8 only (the
// socket layer refuses anything else) and draw windows offscreen, also when
// a test program is run by hand. Set before main, before any test or Qt
// object reads them; a platform chosen from outside is kept.
#include <cstdlib>

namespace {

const bool test_environment_set = [] {
  setenv("ZYL_LOOPBACK_ONLY", "1", 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  return true;
}();

}  // namespace
