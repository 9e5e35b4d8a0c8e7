#include "tarvex/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "tarvex/logger.h"
#include "tarvex/shared_records.h"

namespace tarvex {

namespace {

// A segment that is definitely not ours to use (wrong magic, version or
// size): the only error after which the name is removed. Transient errors
// and refused permissions leave the segment alone.
class FormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How long an attacher waits for a creator that is still filling in a
// segment before it takes the segment for the leftover of a dead creator.
constexpr int kCreationWaitSteps = 200;
constexpr useconds_t kCreationWaitStep = 1000;

}  // namespace

SharedHeader::SharedHeader() : magic(0), version(kVersion), size(sizeof(SharedHeader))
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

SharedHeader::~SharedHeader()
{
    pthread_mutex_destroy(&mutex);
}

template <typename T>
SharedMemory<T>::SharedMemory(const std::string& segment_name) : m_name("/" + segment_name)
{
    for (int attempt = 1;; ++attempt) {
        try {
            init_memory();
            return;
        } catch (const std::runtime_error& e) {
            Logger::log(level::critical, "Attempt %d failed: %s...\n", attempt, e.what());
            release();
            if (dynamic_cast<const FormatError*>(&e))
                shm_unlink(m_name.c_str());
            usleep(10000);
            if (attempt == 3)
                throw std::runtime_error(e.what());
        }
    }
}

template <typename T>
SharedMemory<T>::~SharedMemory()
{
    release();
}

template <typename T>
void SharedMemory<T>::release()
{
    if (m_header && m_header != MAP_FAILED)
        munmap(m_header, m_mapped);
    m_header = nullptr;
    m_mapped = 0;
    if (m_fd != -1)
        close(m_fd);
    m_fd = -1;
}

template <typename T>
void SharedMemory<T>::init_memory()
{
    m_created = false;
    m_fd = shm_open(m_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (m_fd >= 0) {
        m_created = true;
    } else if (errno == EEXIST) {
        m_fd = shm_open(m_name.c_str(), O_RDWR | O_CLOEXEC, 0666);
        if (m_fd < 0)
            throw std::runtime_error(std::string("Failed to open: ") + std::strerror(errno));
    } else {
        throw std::runtime_error(std::string("Failed to create: ") + std::strerror(errno));
    }

    struct stat st{};
    if (fstat(m_fd, &st) != 0)
        throw std::runtime_error("fstat failed");

    if (m_created) {
        if (ftruncate(m_fd, static_cast<off_t>(m_length)) != 0)
            throw std::runtime_error("ftruncate failed");
        void* p = mmap(nullptr, m_length, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
        if (p == MAP_FAILED)
            throw std::runtime_error("mmap failed");
        m_header = static_cast<SharedHeader*>(p);
        m_mapped = m_length;
        std::memset(p, 0, m_length);
        new (p) SharedHeader();
        T initial{};
        if constexpr (std::is_same_v<T, ExternalModuleData>) {
            initial.state_source = static_cast<uint8_t>(StateSource::None);
            initial.state = 0xFE;
        }
        std::memcpy(record(), &initial, sizeof(T));
        m_header->version = SharedHeader::kVersion;
        m_header->size = static_cast<uint32_t>(m_length);
        // The magic goes last: an attacher that sees it sees a whole segment.
        __atomic_store_n(&m_header->magic, SharedHeader::kMagic, __ATOMIC_RELEASE);
        return;
    }

    // Attach. A creator may still be between shm_open and its last store.
    for (int step = 0;; ++step) {
        const bool sized = static_cast<size_t>(st.st_size) >= sizeof(SharedHeader);
        if (sized && !m_header) {
            void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
            if (p == MAP_FAILED)
                throw std::runtime_error("mmap failed");
            m_header = static_cast<SharedHeader*>(p);
            m_mapped = static_cast<size_t>(st.st_size);
        }
        if (m_header && __atomic_load_n(&m_header->magic, __ATOMIC_ACQUIRE) != 0)
            break;
        if (step >= kCreationWaitSteps)
            break;  // nobody is finishing it: judge it as it stands
        usleep(kCreationWaitStep);
        if (fstat(m_fd, &st) != 0)
            throw std::runtime_error("fstat failed");
    }

    if (!m_header || m_header->magic != SharedHeader::kMagic || m_header->version != SharedHeader::kVersion ||
        m_header->size != m_length)
        throw FormatError("Invalid memory format");
    if (static_cast<size_t>(st.st_size) != m_length) {
        char text[1024];
        std::snprintf(text, sizeof text, "Size mismatch: expected %ld, got %ld", static_cast<long>(m_length),
                      static_cast<long>(st.st_size));
        throw FormatError(text);
    }
}

template <typename T>
bool SharedMemory<T>::lock(void (*recover)(unsigned char* record))
{
    const int rc = pthread_mutex_lock(&m_header->mutex);
    if (rc == 0)
        return true;
    if (rc == EOWNERDEAD) {
        // The last owner died mid-copy: repair what it may have left half
        // written, then mark the mutex usable again.
        if (recover)
            recover(record());
        pthread_mutex_consistent(&m_header->mutex);
        return true;
    }
    // ENOTRECOVERABLE or a damaged mutex: nobody can use this segment again.
    shm_unlink(m_name.c_str());
    return false;
}

template <typename T>
void SharedMemory<T>::unlock()
{
    pthread_mutex_unlock(&m_header->mutex);
}

template class SharedMemory<ExternalModuleData>;
template class SharedMemory<ModemData>;

}  // namespace tarvex
