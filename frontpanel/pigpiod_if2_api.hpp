#pragma once

// The few entry points of the pigpio daemon client library (pigpiod_if2) that
// the keypad code calls, declared from their documented signatures. The
// distribution's own header pulls in a header that it does not ship, so we
// declare exactly what we use and link the library as it is.

#include <cstdint>

extern "C" {

int pigpio_start(char* addrStr, char* portStr);
void pigpio_stop(int pi);

int i2c_open(int pi, unsigned i2c_bus, unsigned i2c_addr, unsigned i2c_flags);
int i2c_close(int pi, unsigned handle);
int i2c_read_byte_data(int pi, unsigned handle, unsigned i2c_reg);
int i2c_write_byte_data(int pi, unsigned handle, unsigned i2c_reg, unsigned bVal);

int notify_open(int pi);
int notify_begin(int pi, unsigned handle, uint32_t bits);
int notify_pause(int pi, unsigned handle);
int notify_close(int pi, unsigned handle);

}  // extern "C"
