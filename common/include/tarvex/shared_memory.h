#pragma once
// Scoped access to one POSIX shared-memory segment: a SharedHeader (magic,
// version, size, a process-shared robust mutex) followed, with no padding,
// by one fixed-size record. Every access opens or creates the segment, maps
// it, and unmaps it again; a damaged segment is replaced.

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvex {

struct SharedHeader {
    static constexpr uint32_t kMagic = 0x53484D00;
    static constexpr uint32_t kVersion = 1;

    SharedHeader();   // magic 0, version 1, size = sizeof header; mutex initialised
    ~SharedHeader();  // destroys the mutex (only for a header being discarded)

    uint32_t magic;
    uint32_t version;
    uint32_t size;
    pthread_mutex_t mutex;
};

#if defined(__arm__)
// The segment format shared with deployed programs on the 32-bit target.
static_assert(sizeof(SharedHeader) == 36, "SharedHeader must be 36 bytes on the target");
#endif

// One access to the segment holding a record of type T.
template <typename T>
class SharedMemory {
public:
    static constexpr size_t kSegmentSize = sizeof(SharedHeader) + sizeof(T);

    // Creates or attaches, with up to 3 attempts; throws std::runtime_error
    // with the last attempt's error when all fail.
    explicit SharedMemory(const std::string& segment_name);
    ~SharedMemory();

    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    SharedHeader* header() const { return m_header; }
    // The record lies right after the header and may be misaligned: copy it
    // with memcpy, never through a T*.
    unsigned char* record() const { return reinterpret_cast<unsigned char*>(m_header) + sizeof(SharedHeader); }
    bool created() const { return m_created; }

    // Locks the header mutex; a lock whose owner died is made consistent
    // again (and `recover` run on the record first). Returns false when the
    // mutex cannot be recovered: the segment is then removed, and the caller
    // should give up this access.
    bool lock(void (*recover)(unsigned char* record) = nullptr);
    void unlock();

    void init_memory();

private:
    void release();

    std::string m_name;
    int m_fd = -1;
    SharedHeader* m_header = nullptr;
    size_t m_length = kSegmentSize;
    size_t m_mapped = 0;
    bool m_created = false;
};

}  // namespace tarvex
