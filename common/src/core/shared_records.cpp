/*
 * Gives typed read, write and per-field update calls over two shared-memory records: the
 * external-module data and the modem data. Every call goes through access, which opens the named
 * segment, takes its cross-process mutex, runs a small byte-level function on the record and then
 * releases the mutex and mapping. Field updates write only when the stored bytes differ. The calls
 * that return int give 0 on success and -1 after logging; the update calls discard that result.
 */
#include "tarvex/shared_records.h"

#include <time.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <exception>

#include "tarvex/exceptions.h"
#include "tarvex/logger.h"
#include "tarvex/shared_memory.h"

namespace tarvex {

namespace {

// A writer that died mid-copy may have left a text without its terminator.
void reterminateTexts(unsigned char* record)
{
    record[offsetof(ExternalModuleData, state_str) + sizeof(ExternalModuleData::state_str) - 1] = 0;
    record[offsetof(ExternalModuleData, status_str) + sizeof(ExternalModuleData::status_str) - 1] = 0;
    record[offsetof(ExternalModuleData, id_str) + sizeof(ExternalModuleData::id_str) - 1] = 0;
}

// Only the module record, which holds fixed-size texts, gets a repair hook; other types pass null,
// so lock skips repair after a dead owner.
template <typename T>
constexpr void (*kRecover)(unsigned char*) = nullptr;
template <>
constexpr void (*kRecover<ExternalModuleData>)(unsigned char*) = reterminateTexts;

// One access: map, lock, run `work` on the record's bytes, unlock, unmap.
// A segment whose mutex cannot be recovered is removed and made afresh once.
template <typename T, typename Work>
int access(const char* segment, Work&& work)
{
    try {
        // A failed lock has already unlinked the segment, so the second pass's SharedMemory
        // creates a fresh one; a second failure throws shmem_error, which is logged and turned
        // into -1.
        for (int pass = 0; pass < 2; ++pass) {
            SharedMemory<T> shm(segment);
            if (!shm.lock(kRecover<T>))
                continue;
            work(shm.record());
            shm.unlock();
            return 0;
        }
        throw shmem_error("Segment mutex not recoverable");
    } catch (const std::exception& e) {
        Logger::log(level::critical, e.what());
        return -1;
    }
}

int accessModule(auto&& work)
{
    return access<ExternalModuleData>(kExternalModuleSegment, work);
}

void updateByte(size_t offset, unsigned char value)
{
    accessModule([&](unsigned char* r) {
        if (r[offset] != value)
            r[offset] = value;
    });
}

// Texts are cut to their field and always terminated.
template <size_t N>
void updateText(size_t offset, const char* text)
{
    // The text is prepared before locking; with N = 8 at most seven characters are kept plus the
    // terminator, and a null text gives an all-zero field.
    char wanted[N] = {};
    if (text)
        std::strncpy(wanted, text, N - 1);
    accessModule([&](unsigned char* r) {
        char* field = reinterpret_cast<char*>(r + offset);
        // All N bytes are compared and copied, so bytes after the terminator are zeroed too.
        if (std::strncmp(field, wanted, N) != 0)
            std::memcpy(field, wanted, N);
    });
}

}  // namespace

int SharedExternalModule::read(ExternalModuleData& data)
{
    return accessModule([&](unsigned char* r) { std::memcpy(&data, r, sizeof data); });
}

int SharedExternalModule::write(const ExternalModuleData& data)
{
    // The texts are terminated on a copy, so the caller's record stays untouched.
    ExternalModuleData copy = data;
    reterminateTexts(reinterpret_cast<unsigned char*>(&copy));
    return accessModule([&](unsigned char* r) { std::memcpy(r, &copy, sizeof copy); });
}

void SharedExternalModule::updateStateStr(const char* text)
{
    updateText<sizeof(ExternalModuleData::state_str)>(offsetof(ExternalModuleData, state_str), text);
}

void SharedExternalModule::updateStatusStr(const char* text)
{
    updateText<sizeof(ExternalModuleData::status_str)>(offsetof(ExternalModuleData, status_str), text);
}

void SharedExternalModule::updateIdStr(const char* text)
{
    updateText<sizeof(ExternalModuleData::id_str)>(offsetof(ExternalModuleData, id_str), text);
}

void SharedExternalModule::updatePowerSimEnable(unsigned char value)
{
    updateByte(offsetof(ExternalModuleData, power_sim_enable), value);
}

void SharedExternalModule::updateNoData(unsigned char value)
{
    updateByte(offsetof(ExternalModuleData, no_data), value);
}

void SharedExternalModule::updateDataNetwork(unsigned char value)
{
    updateByte(offsetof(ExternalModuleData, data_network), value);
}

void SharedExternalModule::updateDataFc(unsigned char value)
{
    updateByte(offsetof(ExternalModuleData, data_fc), value);
}

void SharedExternalModule::updateState(unsigned char source, unsigned char state)
{
    const size_t src = offsetof(ExternalModuleData, state_source);
    const size_t st = offsetof(ExternalModuleData, state);
    accessModule([&](unsigned char* r) {
        // Source and state change together under one lock, so a reader never sees a new state
        // paired with an old source.
        if (r[src] != source || r[st] != state) {
            r[src] = source;
            r[st] = state;
        }
    });
}

int SharedModemData::read(ModemData& data)
{
    return access<ModemData>(kModemSegment, [&](unsigned char* r) { std::memcpy(&data, r, sizeof data); });
}

int SharedModemData::write(const ModemData& data)
{
    return access<ModemData>(kModemSegment, [&](unsigned char* r) { std::memcpy(r, &data, sizeof data); });
}

int SharedModemData::waitForRead(ModemData& data)
{
    // Polls about once a second and returns read's result as soon as data.imei is non-zero; a
    // failed read is logged and the loop keeps going.
    for (;;) {
        const int rc = read(data);
        if (rc == -1) {
            try {
                throw shmem_error("Failed to read data from shmem");
            } catch (const shmem_error& e) {
                Logger::log(level::critical, e.what());
            }
        }
        if (data.imei != 0)
            return rc;
        timespec left{1, 0};
        // nanosleep stores the remaining time in left, so an interrupted sleep resumes for what is
        // left instead of starting over.
        while (nanosleep(&left, &left) == -1 && errno == EINTR) {
        }
    }
}

}  // namespace tarvex
