#pragma once
// MD5 message digest (RFC 1321): a streaming interface over a caller-owned
// context, and a whole-file digest. Plain C linkage so C callers can use it.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct md5_context {
    uint32_t lo;  // bytes hashed so far, modulo 2^29
    uint32_t hi;  // bytes hashed divided by 2^29: (hi, lo * 8) is the bit count
    uint32_t a, b, c, d;
    unsigned char buffer[64];  // the current, incomplete block
} md5_context;

void md5_begin(md5_context* ctx);
void md5_hash(const void* data, size_t length, md5_context* ctx);
// Writes the 16 digest bytes to `out` and wipes the context; it needs
// md5_begin again before reuse.
void md5_end(void* out, md5_context* ctx);

// Digests the file at `path` into `out` (16 bytes) and returns the number of
// bytes hashed. Returns -1, leaving `out` untouched, when the file cannot be
// opened or a read fails part-way (a digest of part of a file is never given).
int md5sum(const char* path, void* out);

#ifdef __cplusplus
}  // extern "C"
#endif
