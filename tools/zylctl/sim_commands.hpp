#pragma once

#include <CLI/CLI.hpp>

#include <functional>

#include "link/network_hardware_adapter.hpp"

// "zylctl sim ...": conditions of a simulated unit (zyl-sim-server without
// --serial). Sets `action` like the other subcommands.
void add_sim_commands(CLI::App& app, std::function<void(zyl::link::NetworkZYL7000Controller&)>& action);
