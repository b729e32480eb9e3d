#include "app/windows_app_id.hpp"

namespace zyl::app {

// Only Windows has application user model IDs.
void set_windows_app_id() {}

}  // namespace zyl::app
