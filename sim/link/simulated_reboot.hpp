#pragma once

#include "server/hardware_server.hpp"

namespace zyl::sim {

// The simulated unit's reboot after a software installation: the server stops
// serving (its port refused, every client dropped once its last lines went
// out), the unit stays away for the installer's seconds on the server's clock,
// then serves the same port again. A real unit's installer reboots the
// machine itself.
server::RebootHook simulated_reboot();

}  // namespace zyl::sim
