#pragma once
// Test side of the GPIO double (libgpio-double.so): a preloadable stand-in for
// the libgpiod v1 functions, backed by a simulated chip kept in plain files,
// so the product's real GPIO code runs unchanged.
//
// Usage:
//   // sandbox: --preload @BIN@/tests/peers/libgpio-double.so
//   and link the test with `gpio-double-control` (LIBS gpio-double-control).
//
//   gpiodouble::reset();                          // empty chip, empty log
//   gpiodouble::setInput("gpiochip0", 37, 1);      // bind button pressed
//   ... run the code under test (or a program in the same sandbox) ...
//   auto log = gpiodouble::writes();               // every level driven, in order
//   gpiodouble::requestOf("gpiochip1", 8);         // "lte-pwrkey output"
//
// The state lives in the folder $TARVEX_GPIO_DOUBLE_DIR (default
// "/tmp/gpio-double", a private tmpfs in the sandbox), shared by every process
// of the sandbox:
//   chips                optional; lines "<chip name> <number of lines>". Without
//                        it every "gpiochip<N>" exists with 64 lines.
//   <chip>/<line>.value  the line's level, "0" or "1": the test writes it for
//                        inputs (read at every gpiod_line_get_value, so it may
//                        change while the program runs); the double writes it
//                        for outputs.
//   <chip>/<line>.request "<consumer> input|output" while a process holds the
//                        line; a request of a held line fails with EBUSY (a test
//                        may create the file to play another holder).
//   writes.log           one line per level driven on an output:
//                        "<CLOCK_MONOTONIC ns> <chip> <line> <value> request|set".

#include <cstdint>
#include <string>
#include <vector>

namespace gpiodouble {

struct Write {
    std::int64_t ns;  // CLOCK_MONOTONIC
    std::string chip;
    int line;
    int value;
    bool request;  // the initial level of a request (else a set)
};

std::string dir();
// Removes every line state, the chip list and the write log.
void reset();
// Limits the chips to these names, each with `lines` lines.
void setChips(const std::vector<std::string>& names, int lines);
void setInput(const std::string& chip, int line, int value);
// The line's level as last written by either side; -1 when never written.
int level(const std::string& chip, int line);
// "<consumer> input|output" of the current holder; "" when free.
std::string requestOf(const std::string& chip, int line);
// Makes another (pretend) consumer hold the line.
void hold(const std::string& chip, int line, const std::string& consumer);
std::vector<Write> writes();
// Waits (bounded) until the log holds at least `count` entries.
std::vector<Write> waitForWrites(std::size_t count, int timeout_ms);

}  // namespace gpiodouble
