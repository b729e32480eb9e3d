// zyl-server: the chassis server, serving the unit's module on --serial.
#include "server/server_program.hpp"

int main(int argc, char** argv) { return zyl::server::run_server_program(argc, argv, "zyl-server"); }
