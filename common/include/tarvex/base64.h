#pragma once
// C-style base64 (RFC 4648 alphabet). Both return -1 on success and 0 or a
// positive value on failure. `size`, when given, holds the buffer's capacity
// on entry and the result size (text or bytes plus a terminating zero) on
// return.

namespace tarvex {

// Needs 4 * ceil(length / 3) + 1 bytes; a capacity of 0 only queries that.
int base64_encode(const unsigned char* data, unsigned length, char* text, unsigned* size);

// On a character it cannot use, returns its offset in the text and leaves the
// size at 0; decoded length on success is *size - 1.
int base64_decode(const char* text, unsigned length, unsigned char* data, unsigned* size);

}  // namespace tarvex
