/*
 * Exercises the shared-memory segments behind SharedExternalModule and SharedModemData, reading
 * their objects straight from /dev/shm and comparing the raw bytes with what the accessors return.
 * Each segment is a SharedHeader, holding a magic value, a version, the total size and a mutex,
 * followed by the record. The tests check that first access creates a segment with its creation
 * values, that writes made in a child process are seen by the parent, and that updates and texts
 * stay inside their own field. Further tests plant malformed, resized, half-created, unopenable or
 * lock-broken segments and check which are replaced and which are left alone, and how waitForRead
 * behaves. Several tests expect creation values when they start, so they rely on finding no
 * segment left behind by an earlier test.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.h"
#include "log_capture.h"
#include "tarvex/shared_memory.h"
#include "tarvex/shared_records.h"

using namespace tarvex;
using testsupport::ChildProcess;
using testsupport::LogCapture;
using testsupport::readFile;
using testsupport::runInChild;
namespace fs = std::filesystem;

namespace {

// Full object sizes the accessors create, header plus record; the tests compare both the /dev/shm
// file size and the header's size field against them.
constexpr size_t kModuleSize = SharedMemory<ExternalModuleData>::kSegmentSize;
constexpr size_t kModemSize = SharedMemory<ModemData>::kSegmentSize;
// The record starts right after the header, so record byte i sits at file offset kRecord + i.
constexpr size_t kRecord = sizeof(SharedHeader);

// Reads the whole object from the shm file system, bypassing the accessors, so a test sees every
// stored byte, including bytes past a string terminator.
std::string segmentBytes(const char* name)
{
    return readFile(std::string("/dev/shm/") + name);
}

uint32_t u32At(const std::string& bytes, size_t offset)
{
    uint32_t v;
    // memcpy instead of a pointer cast because the offset may be unaligned; the value comes back
    // in host byte order.
    std::memcpy(&v, bytes.data() + offset, 4);
    return v;
}

// Writes a raw object under /dev/shm as another program (or an old build)
// might have left it.
void plantSegment(const char* name, const std::string& bytes)
{
    testsupport::writeFile(std::string("/dev/shm/") + name, bytes, 0666);
}

ExternalModuleData readModule()
{
    // Zero-initialised, so a failed read still returns a defined record, and the EXPECT records
    // the failure without stopping the test.
    ExternalModuleData d{};
    EXPECT_EQ(SharedExternalModule::read(d), 0);
    return d;
}

}  // namespace

TEST(SharedMemory, FirstAccessCreatesTheSegmentsWithTheirCreationValues)
{
    ExternalModuleData d{};
    // This read is the first access in the test, so it is what must create the segment.
    ASSERT_EQ(SharedExternalModule::read(d), 0);
    const std::string bytes = segmentBytes("external_module");
    ASSERT_EQ(bytes.size(), kModuleSize);
    // Header layout: bytes 0..3 hold the magic, 4..7 the version (1), and 8..11 the total segment
    // size.
    EXPECT_EQ(bytes.substr(0, 4), std::string("\x00\x4D\x48\x53", 4));
    EXPECT_EQ(u32At(bytes, 4), 1u);
    EXPECT_EQ(u32At(bytes, 8), kModuleSize);
    for (size_t i = 0; i < sizeof(ExternalModuleData); ++i) {
        // Creation values: every record byte is zero except offsets 6 and 7, which the two checks
        // below show to be state_source and state.
        const unsigned char expected = (i == 6 || i == 7) ? 0xFE : 0;
        EXPECT_EQ(static_cast<unsigned char>(bytes[kRecord + i]), expected) << "record byte " << i;
    }
    EXPECT_EQ(d.state_source, 0xFE);
    EXPECT_EQ(d.state, 0xFE);

    // Preloaded with 123, so a result of 0 proves that read overwrites the caller's record with
    // the stored value.
    ModemData m{123};
    ASSERT_EQ(SharedModemData::read(m), 0);
    EXPECT_EQ(m.imei, 0u);
    EXPECT_EQ(segmentBytes("modem").size(), kModemSize);
}

TEST(SharedMemory, RecordsCrossProcesses)
{
    // The writes happen in a child, so the parent can only see them through the shared segment;
    // the child exits 0 only when the modem write succeeded.
    EXPECT_EQ(runInChild([] {
                  ExternalModuleData d{};
                  d.selected_sim = 2;
                  // Eight distinct bytes show that the whole value crossed over, in order.
                  d.timeout = 0x1122334455667788ULL;
                  std::strcpy(d.state_str, "Client");
                  SharedExternalModule::write(d);
                  return SharedModemData::write(ModemData{860000000000001ULL}) == 0 ? 0 : 1;
              }),
              0);
    const ExternalModuleData d = readModule();
    EXPECT_EQ(d.selected_sim, 2);
    EXPECT_EQ(d.timeout, 0x1122334455667788ULL);
    EXPECT_STREQ(d.state_str, "Client");
    ModemData m{};
    ASSERT_EQ(SharedModemData::read(m), 0);
    EXPECT_EQ(m.imei, 860000000000001ULL);
}

TEST(SharedMemory, UpdatesStoreOnlyTheirFieldAndOnlyWhenItDiffers)
{
    // Each update names one field; selected_sim, which none of them touches, must keep its
    // creation value 0.
    SharedExternalModule::updateStateStr("Initialization...");
    SharedExternalModule::updateStatusStr("Streams...");
    SharedExternalModule::updateIdStr("ab12");
    SharedExternalModule::updatePowerSimEnable(1);
    SharedExternalModule::updateNoData(1);
    SharedExternalModule::updateDataNetwork(3);
    SharedExternalModule::updateDataFc(5);
    SharedExternalModule::updateState(4, 3);
    ExternalModuleData d = readModule();
    EXPECT_STREQ(d.state_str, "Initialization...");
    EXPECT_STREQ(d.status_str, "Streams...");
    EXPECT_STREQ(d.id_str, "ab12");
    EXPECT_EQ(d.power_sim_enable, 1);
    EXPECT_EQ(d.no_data, 1);
    EXPECT_EQ(d.data_network, 3);
    EXPECT_EQ(d.data_fc, 5);
    EXPECT_EQ(d.state_source, 4);
    EXPECT_EQ(d.state, 3);
    EXPECT_EQ(d.selected_sim, 0);

    // A changed source alone is stored even though the state argument is unchanged.
    SharedExternalModule::updateState(1, 3);
    d = readModule();
    EXPECT_EQ(d.state_source, 1);
    EXPECT_EQ(d.state, 3);

    // Equal texts are not rewritten: bytes after the terminator survive.
    {
        SharedMemory<ExternalModuleData> shm(kExternalModuleSegment);
        // Puts a marker at byte 19 of state_str, past the terminator of the 17-character text,
        // writing through the mapping directly.
        shm.record()[offsetof(ExternalModuleData, state_str) + 19] = 'Z';
    }
    // Same text again: the marker survives, so nothing was stored.
    SharedExternalModule::updateStateStr("Initialization...");
    EXPECT_EQ(segmentBytes("external_module")[kRecord + offsetof(ExternalModuleData, state_str) + 19], 'Z');
    // A different text: byte 19 is zero afterwards, so a store clears the field beyond the new
    // text's terminator.
    SharedExternalModule::updateStateStr("Client");
    EXPECT_EQ(segmentBytes("external_module")[kRecord + offsetof(ExternalModuleData, state_str) + 19], '\0');
}

// Texts come partly from outside (the streamer's id from its server login):
// a long one is cut to its field and terminated, never spilling over.
TEST(SharedMemory, TextsAreCutToTheirFields)
{
    // state_str holds 20 characters plus its terminator; status_str is cut after 20 characters and
    // id_str after 5, giving "devic".
    SharedExternalModule::updateStateStr("12345678901234567890");  // exactly 20 fits
    SharedExternalModule::updateStatusStr("this status text is far longer than twenty");
    SharedExternalModule::updateIdStr("device-identifier");
    ExternalModuleData d = readModule();
    EXPECT_STREQ(d.state_str, "12345678901234567890");
    EXPECT_STREQ(d.status_str, "this status text is ");
    EXPECT_STREQ(d.id_str, "devic");
    EXPECT_EQ(d.state_source, 0xFE);  // neighbours untouched

    // state_str is filled completely with 'x' and has no terminator; the read comes back with
    // strlen 20, so write puts a terminator in the field's last byte itself.
    ExternalModuleData unterminated = d;
    std::memset(unterminated.state_str, 'x', sizeof unterminated.state_str);
    ASSERT_EQ(SharedExternalModule::write(unterminated), 0);
    EXPECT_EQ(std::strlen(readModule().state_str), 20u);
}

TEST(SharedMemory, ASegmentOfAnotherFormatIsReplaced)
{
    // Correct magic and version 1, but a size field of 36 that does not match kModuleSize.
    std::string wrong_size(kModuleSize, '\0');
    std::memcpy(&wrong_size[0], "\x00\x4D\x48\x53", 4);
    wrong_size[4] = 1;
    wrong_size[8] = 36;  // header claims a 36-byte segment
    // Every byte is 0x11, so the magic cannot match.
    std::string wrong_magic(kModuleSize, '\x11');

    for (const std::string& planted : {wrong_size, wrong_magic}) {
        plantSegment("external_module", planted);
        LogCapture log;
        SharedExternalModule::updateIdStr("x1");
        // The planted object is logged as a failed first attempt and replaced; the update lands in
        // the new segment, whose other fields hold creation values.
        EXPECT_TRUE(log.contains(level::critical, "Attempt 1 failed: Invalid memory format"));
        EXPECT_STREQ(readModule().id_str, "x1");
        EXPECT_EQ(readModule().state_source, 0xFE);
    }
}

TEST(SharedMemory, ASegmentOfTheWrongSizeIsReplaced)
{
    {
        // Creates a finished segment of the proper size and unmaps it on leaving the scope, so the
        // truncate below shrinks a published segment.
        SharedMemory<ExternalModuleData> shm(kExternalModuleSegment);
    }
    ASSERT_EQ(truncate("/dev/shm/external_module", 200), 0);
    LogCapture log;
    // The read finds 200 bytes, logs the size mismatch and returns creation values from a
    // recreated segment, whose file is back to kModuleSize.
    EXPECT_EQ(readModule().state, 0xFE);
    const std::string expected = "Size mismatch: expected " + std::to_string(kModuleSize) + ", got 200";
    EXPECT_TRUE(log.contains(level::critical, expected)) << expected;
    EXPECT_EQ(segmentBytes("external_module").size(), kModuleSize);
}

// An attacher must not remove a segment whose creator is still filling it
// in: the creator would go on writing to an orphan.
TEST(SharedMemory, AnAttacherWaitsForACreatorStillAtWork)
{
    // Creates the object exclusively, as a creator would: sized and mapped, but with its magic
    // still zero, so it is not yet published.
    const int fd = shm_open("/external_module", O_RDWR | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, kModuleSize), 0);
    void* p = mmap(nullptr, kModuleSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(p, MAP_FAILED);

    std::thread creator([&] {
        // 50 ms later, while the main thread is already inside updateIdStr, fills in the header
        // and creation values and stores the magic last with release ordering, so a reader that
        // sees the magic also sees the rest.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto* h = new (p) SharedHeader();
        auto* rec = static_cast<unsigned char*>(p) + kRecord;
        rec[6] = rec[7] = 0xFE;
        h->version = 1;
        h->size = kModuleSize;
        __atomic_store_n(&h->magic, SharedHeader::kMagic, __ATOMIC_RELEASE);
    });
    // Must wait for the magic rather than judge the unpublished segment malformed and replace it.
    SharedExternalModule::updateIdStr("ok");
    creator.join();

    // The update landed in the creator's segment, not in a replacement.
    EXPECT_STREQ(reinterpret_cast<char*>(p) + kRecord + offsetof(ExternalModuleData, id_str), "ok");
    munmap(p, kModuleSize);
    close(fd);
}

TEST(SharedMemory, ASegmentLeftHalfCreatedIsEventuallyReplaced)
{
    // A zero-length object has no header at all; the accessor must stop waiting and replace it,
    // after which the update can be read back.
    plantSegment("external_module", std::string());  // a creator died before sizing it
    SharedExternalModule::updateIdStr("new");
    EXPECT_STREQ(readModule().id_str, "new");
}

// Only a definite format error removes a segment: one this process may not
// open belongs to someone else and must survive, also in a folder without
// the sticky bit, where anyone who may write the folder could remove it.
TEST(SharedMemory, AnUnopenableSegmentIsLeftAlone)
{
    ModemData m{42};
    ASSERT_EQ(SharedModemData::write(m), 0);
    struct stat folder{};
    ASSERT_EQ(stat("/dev/shm", &folder), 0);
    // With the sticky bit removed from /dev/shm, anyone who may write the folder may remove its
    // entries, so only the accessor's own restraint keeps the segment.
    ASSERT_EQ(chmod("/dev/shm", 0777), 0);
    // 0600 refuses the other user; 0000 refuses every user without privilege.
    for (const mode_t mode : {0600, 0000}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(chmod("/dev/shm/modem", mode), 0);
        EXPECT_EQ(runInChild([] {
                      // The child drops to gid and uid 65534 and returns 10 if it cannot; a read
                      // as that user must fail with -1, and the object must still exist.
                      if (setgid(65534) != 0 || setuid(65534) != 0)
                          return 10;
                      ModemData d{};
                      return SharedModemData::read(d) == -1 ? 0 : 1;
                  }),
                  0);
        ASSERT_TRUE(fs::exists("/dev/shm/modem"));
    }
    // Restores the folder's original permission bits and the file's mode; the stored imei 42 then
    // shows that the segment survived intact.
    ASSERT_EQ(chmod("/dev/shm", folder.st_mode & 07777), 0);
    ASSERT_EQ(chmod("/dev/shm/modem", 0666), 0);
    ASSERT_EQ(SharedModemData::read(m), 0);
    EXPECT_EQ(m.imei, 42u);
}

TEST(SharedMemory, WithoutASharedMemoryFileSystemAccessorsFail)
{
    // A read-only tmpfs mounted over /dev/shm makes every segment creation fail with EROFS.
    ASSERT_EQ(mount("ro-shm", "/dev/shm", "tmpfs", MS_RDONLY, nullptr), 0);
    LogCapture log;
    ExternalModuleData d{};
    EXPECT_EQ(SharedExternalModule::read(d), -1);
    SharedExternalModule::updateNoData(1);  // returns quietly
    const auto lines = log.texts();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Attempt 1 failed: Failed to create: Read-only file system...\n");
    EXPECT_EQ(lines[2], "Attempt 3 failed: Failed to create: Read-only file system...\n");
    EXPECT_EQ(lines[3], "Failed to create: Read-only file system");
    // Unmounting uncovers the real /dev/shm for the tests that follow.
    umount("/dev/shm");
}

// A program killed while holding the segment's lock must not block the
// others forever, nor leave a text without its terminator.
TEST(SharedMemory, AnOwnerThatDiesHoldingTheLockIsRecoveredFrom)
{
    SharedExternalModule::updateStateStr("before");
    EXPECT_EQ(runInChild([] {
                  // The child locks through the accessor object, fills all 21 bytes of state_str
                  // with 'x' so no terminator is left, and exits without unlocking.
                  SharedMemory<ExternalModuleData> shm(kExternalModuleSegment);
                  if (!shm.lock())
                      return 1;
                  std::memset(shm.record() + offsetof(ExternalModuleData, state_str), 'x', 21);
                  _exit(0);  // dies holding the lock
                  return 0;
              }),
              0);
    // The next locker must take over the dead owner's lock instead of blocking, and put a
    // terminator in state_str's last byte: the read gives 20 'x'.
    SharedExternalModule::updateNoData(1);
    const ExternalModuleData d = readModule();
    EXPECT_EQ(d.no_data, 1);
    EXPECT_EQ(std::string(d.state_str), std::string(20, 'x'));
}

TEST(SharedMemory, AMutexThatCannotBeRecoveredGetsAFreshSegment)
{
    SharedExternalModule::updateStateStr("old");
    EXPECT_EQ(runInChild([] {
                  SharedMemory<ExternalModuleData> shm(kExternalModuleSegment);
                  // Locks the header's mutex directly and dies holding it.
                  pthread_mutex_lock(&shm.header()->mutex);
                  _exit(0);
                  return 0;
              }),
              0);
    // The next owner gives up without making it consistent: unrecoverable.
    EXPECT_EQ(runInChild([] {
                  // This child gets EOWNERDEAD and unlocks without marking the robust mutex
                  // consistent, which leaves it unusable for every later locker.
                  SharedMemory<ExternalModuleData> shm(kExternalModuleSegment);
                  const int rc = pthread_mutex_lock(&shm.header()->mutex);
                  pthread_mutex_unlock(&shm.header()->mutex);
                  return rc == EOWNERDEAD ? 0 : 1;
              }),
              0);
    // The accessor cannot use that mutex and replaces the segment: status_str gets the new text,
    // while state_str, set before, is back to empty.
    SharedExternalModule::updateStatusStr("fresh");
    const ExternalModuleData d = readModule();
    EXPECT_STREQ(d.status_str, "fresh");
    EXPECT_STREQ(d.state_str, "");
}

TEST(SharedModemData, WaitForReadReturnsAtOnceWhenTheIdentityIsKnown)
{
    ASSERT_EQ(SharedModemData::write(ModemData{7}), 0);
    ModemData m{};
    const auto start = std::chrono::steady_clock::now();
    // The 900 ms bound shows that the call returned without waiting.
    EXPECT_EQ(SharedModemData::waitForRead(m), 0);
    EXPECT_EQ(m.imei, 7u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

TEST(SharedModemData, WaitForReadPollsQuietlyUntilTheIdentityAppears)
{
    LogCapture log;
    // The publisher writes imei 99 after 1.5 s; waitForRead must keep polling until then, return
    // that value and log nothing while it waits.
    ChildProcess publisher([] {
        usleep(1500 * 1000);
        return SharedModemData::write(ModemData{99});
    });
    ModemData m{};
    EXPECT_EQ(SharedModemData::waitForRead(m), 0);
    EXPECT_EQ(m.imei, 99u);
    EXPECT_TRUE(log.lines().empty());
}
