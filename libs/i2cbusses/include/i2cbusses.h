#pragma once
// Finding and opening an I2C adapter's character device, in the manner of
// the i2c-tools bus helpers: a bus is named by its number or by the
// adapter's name as the kernel shows it in /sys/class/i2c-dev/*/name.

#include <cstddef>

// The bus number named by `arg` (a decimal or 0x-prefixed number, or an
// adapter name); negative when no bus matches or the name is ambiguous.
// Reasons are printed to standard error.
int lookup_i2c_bus(const char* arg);

// Opens "/dev/i2c/<bus>" or else "/dev/i2c-<bus>" for reading and writing,
// close-on-exec, and writes the path it tried last into `filename` (`size`
// bytes, always NUL-terminated). Returns the descriptor or -1 with errno set;
// prints the reason to standard error unless `quiet`.
int open_i2c_dev(int bus, char* filename, std::size_t size, int quiet);

// Binds `file` to the 7-bit slave `address` (I2C_SLAVE, or I2C_SLAVE_FORCE
// when `force`). Returns 0, or negative with errno set; prints nothing.
int set_slave_addr(int file, int address, int force);
