/*
 * Computes MD5 digests through a C-callable begin, hash and end sequence. md5_begin sets the four
 * state words and zeroes the length. md5_hash feeds bytes, keeping a partial 64-byte block in the
 * context and running transform on each full block. md5_end pads the data, appends the bit length,
 * writes the 16-byte digest and wipes the context, which must be begun again before another
 * digest. md5sum runs the whole sequence over a file.
 */
#include "tarvex/md5.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t rotl(uint32_t x, int n)
{
    // Valid for n from 1 to 31, and every entry of kShift lies in that range.
    return (x << n) | (x >> (32 - n));
}

// Per-round shift amounts and the sine-derived constants of RFC 1321.
constexpr int kShift[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

void transform(md5_context* ctx, const unsigned char* block)
{
    uint32_t m[16];
    // Words are read little-endian whatever the host's byte order, as MD5 defines them.
    for (int i = 0; i < 16; ++i)
        m[i] = uint32_t(block[i * 4]) | uint32_t(block[i * 4 + 1]) << 8 | uint32_t(block[i * 4 + 2]) << 16 |
               uint32_t(block[i * 4 + 3]) << 24;

    uint32_t a = ctx->a, b = ctx->b, c = ctx->c, d = ctx->d;
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        // Each quarter of the 64 steps has its own mixing function and its own order of message
        // words; step 17, for example, reads word (5*17+1)%16 = 6.
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        const uint32_t next = b + rotl(a + f + kSine[i] + m[g], kShift[i]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    ctx->a += a;
    ctx->b += b;
    ctx->c += c;
    ctx->d += d;
}

void putLe32(unsigned char* out, uint32_t v)
{
    out[0] = static_cast<unsigned char>(v);
    out[1] = static_cast<unsigned char>(v >> 8);
    out[2] = static_cast<unsigned char>(v >> 16);
    out[3] = static_cast<unsigned char>(v >> 24);
}

}  // namespace

extern "C" {

void md5_begin(md5_context* ctx)
{
    ctx->a = 0x67452301;
    ctx->b = 0xefcdab89;
    ctx->c = 0x98badcfe;
    ctx->d = 0x10325476;
    ctx->lo = 0;
    ctx->hi = 0;
}

void md5_hash(const void* data, size_t length, md5_context* ctx)
{
    const auto* in = static_cast<const unsigned char*>(data);
    // lo holds the byte count modulo 2^29, so its low six bits are the bytes already waiting in
    // the buffer.
    const uint32_t used = ctx->lo & 0x3f;

    const uint32_t saved_lo = ctx->lo;
    // Masking to 29 bits keeps lo << 3, the bit count, within 32 bits; a wrap below the old value
    // carries one into hi, and the bits of length above 29 go to hi directly.
    ctx->lo = (saved_lo + static_cast<uint32_t>(length)) & 0x1fffffff;
    if (ctx->lo < saved_lo)
        ctx->hi++;
    ctx->hi += static_cast<uint32_t>(static_cast<uint64_t>(length) >> 29);

    // A partial block is completed first; new bytes that do not complete it are only stored.
    if (used) {
        const size_t room = 64 - used;
        if (length < room) {
            std::memcpy(ctx->buffer + used, in, length);
            return;
        }
        std::memcpy(ctx->buffer + used, in, room);
        transform(ctx, ctx->buffer);
        in += room;
        length -= room;
    }
    for (; length >= 64; in += 64, length -= 64)
        transform(ctx, in);
    if (length)
        std::memcpy(ctx->buffer, in, length);
}

void md5_end(void* out, md5_context* ctx)
{
    uint32_t used = ctx->lo & 0x3f;
    // Padding is 0x80, then zeros up to byte 56, then the 64-bit bit length; with 60 bytes
    // buffered, used becomes 61 and only 3 bytes remain, so a block of padding is processed first.
    ctx->buffer[used++] = 0x80;
    if (64 - used < 8) {
        std::memset(ctx->buffer + used, 0, 64 - used);
        transform(ctx, ctx->buffer);
        used = 0;
    }
    std::memset(ctx->buffer + used, 0, 56 - used);
    putLe32(ctx->buffer + 56, ctx->lo << 3);
    // hi counts in units of 2^29 bytes, that is 2^32 bits, so it is already the high word of the
    // bit length.
    putLe32(ctx->buffer + 60, ctx->hi);
    transform(ctx, ctx->buffer);

    auto* digest = static_cast<unsigned char*>(out);
    putLe32(digest, ctx->a);
    putLe32(digest + 4, ctx->b);
    putLe32(digest + 8, ctx->c);
    putLe32(digest + 12, ctx->d);
    std::memset(ctx, 0, sizeof *ctx);
}

int md5sum(const char* path, void* out)
{
    // The "e" mode flag, a glibc extension, opens the file close-on-exec.
    FILE* file = std::fopen(path, "re");
    if (!file)
        return -1;

    md5_context ctx;
    md5_begin(&ctx);
    unsigned char piece[256];
    size_t total = 0;
    size_t n;
    while ((n = std::fread(piece, 1, sizeof piece, file)) > 0) {
        md5_hash(piece, n, &ctx);
        total += n;
    }
    // fread returns 0 both at the end and on a failed read; only the end
    // means the digest covers the whole file.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);

    unsigned char digest[16];
    // md5_end runs on a failed read as well, so the context is wiped either way; out is left
    // untouched on failure, and -1 is returned.
    md5_end(digest, &ctx);
    if (failed)
        return -1;
    std::memcpy(out, digest, sizeof digest);
    // A good digest must never read as failure, even for files past 2 GiB.
    return total > INT_MAX ? INT_MAX : static_cast<int>(total);
}

}  // extern "C"
