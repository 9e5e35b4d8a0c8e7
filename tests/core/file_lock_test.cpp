/*
 * Checks FileLock, which opens a file (creating it if missing), locks it with a bounded number of
 * timed retries, and reads, writes or appends the whole file while the lock is held. holdLock
 * starts a second process that holds a lock. The tests use it to drive the give-up, stop-callback
 * and release paths, and openDescriptors confirms a failed attempt closes what it opened. Later
 * tests cover writes through symbolic links, mode preservation, whole-or-nothing replacement under
 * SIGKILL, and a waiter that must lock the replacement file.
 */
#include <dirent.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "error_text.h"

#include "child_process.h"
#include "tarvex/exceptions.h"
#include "tarvex/file_lock.h"

using testsupport::ChildProcess;
using testsupport::readFile;
using testsupport::writeFile;
namespace fs = std::filesystem;

namespace {

int openDescriptors()
{
    // The iterator's own directory descriptor is counted on each call, so two counts taken this
    // way compare evenly.
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// A child that holds the lock on `path` until killed.
std::unique_ptr<ChildProcess> holdLock(const std::string& path)
{
    // The child writes the pipe byte only after it has the lock, so the read below returns once
    // the lock is surely held.
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    auto child = std::make_unique<ChildProcess>([&] {
        FileLock lock(path, 0, 0);
        char c = 1;
        (void)!write(ready[1], &c, 1);
        // pause keeps the child, and so its lock, alive until the test kills it.
        pause();
        return 0;
    });
    char c;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    // Both pipe ends are closed in the parent so holdLock itself leaves no descriptor open.
    close(ready[0]);
    close(ready[1]);
    return child;
}

}  // namespace

TEST(FileLock, CreatesAMissingFileEmpty)
{
    FileLock lock("/tmp/new.lock", 100, 10);
    EXPECT_TRUE(fs::exists("/tmp/new.lock"));
    EXPECT_EQ(lock.readFromFile(), "");
    EXPECT_TRUE(lock.readBinaryFromFile().empty());
}

TEST(FileLock, WritesAppendsAndReadsOnOneObject)
{
    FileLock lock("/tmp/data", 100, 10);
    lock.writeToFile(std::string("first"));
    lock.appendToFile(" second");
    EXPECT_EQ(lock.readFromFile(), "first second");
    lock.writeToFile(std::vector<char>{'b', '\0', 'n'});
    EXPECT_EQ(lock.readBinaryFromFile(), (std::vector<char>{'b', '\0', 'n'}));
    lock.writeToFile(std::string());
    EXPECT_EQ(lock.readFromFile(), "");
    EXPECT_EQ(fs::file_size("/tmp/data"), 0u);
}

TEST(FileLock, ReadsFilesLongerThanOneBuffer)
{
    std::string big(3 * 4096 + 17, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + i % 26);
    writeFile("/tmp/big", big);
    FileLock lock("/tmp/big", 100, 10);
    EXPECT_EQ(lock.readFromFile(), big);
}

TEST(FileLock, GivesUpOnALockHeldElsewhereWithoutLeakingADescriptor)
{
    auto holder = holdLock("/tmp/held");
    const int before = openDescriptors();
    const auto start = std::chrono::steady_clock::now();
    // The second argument is the wait between tries in ms and the third the retry count: 3 tries
    // of 20 ms take at least 60 ms.
    EXPECT_EQ(testsupport::errorTextOf<tarvex::lockfile_error>([] { FileLock lock("/tmp/held", 20, 3); }),
              "Failed to acquire lock on file: /tmp/held after 3 retries");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
    // Zero retries fails at once, with the same message form.
    EXPECT_EQ(testsupport::errorTextOf<tarvex::lockfile_error>([] { FileLock lock("/tmp/held", 0, 0); }),
              "Failed to acquire lock on file: /tmp/held after 0 retries");
    // Both failures must have closed the descriptor they opened.
    EXPECT_EQ(openDescriptors(), before);
}

// A program that is stopping does not wait out another process's lock.
std::atomic<bool> lockWaitStopped{false};

TEST(FileLock, AStopEndsTheWaitForALockHeldElsewhere)
{
    auto holder = holdLock("/tmp/held");
    lockWaitStopped = false;
    std::thread stop([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        lockWaitStopped = true;
    });
    const auto start = std::chrono::steady_clock::now();
    const std::string text = testsupport::errorTextOf<tarvex::lockfile_error>(
        [] { FileLock lock("/tmp/held", 100, 50, 0666, [] { return lockWaitStopped.load(); }); });
    const auto took = std::chrono::steady_clock::now() - start;
    stop.join();
    EXPECT_EQ(text.rfind("Failed to acquire lock on file: /tmp/held after ", 0), 0u) << text;
    EXPECT_NE(text.find("retries (given up: stopping)"), std::string::npos) << text;
    EXPECT_LT(took, std::chrono::seconds(1));  // not the 5 s of its 50 retries
}

TEST(FileLock, GetsTheLockOnceTheHolderLetsGo)
{
    auto holder = holdLock("/tmp/later");
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        holder->kill(SIGKILL);
        holder->wait();
    });
    // 40 tries of 50 ms give a 2 s window, well past the holder's death at about 100 ms.
    EXPECT_NO_THROW({ FileLock lock("/tmp/later", 50, 40); });
    release.join();

    { FileLock first("/tmp/again", 0, 0); }
    EXPECT_NO_THROW({ FileLock second("/tmp/again", 0, 0); });
}

TEST(FileLock, ReportsAPathItCannotOpen)
{
    EXPECT_EQ(testsupport::errorTextOf<tarvex::lockfile_error>([] { FileLock lock("/tmp/no/such/dir/file", 0, 0); }),
              "Failed to open lock file: /tmp/no/such/dir/file");
}

// Boards with a read-only root link shared files into a writable partition:
// the file linked to is locked, read and replaced in its own folder, and the
// link stays a link.
TEST(FileLock, WorksOnTheFileASymbolicLinkNames)
{
    fs::create_directories("/tmp/rw");
    writeFile("/tmp/rw/target", "old");
    fs::create_symlink("/tmp/rw/target", "/tmp/linked");
    {
        FileLock lock("/tmp/linked", 0, 0);
        EXPECT_EQ(lock.readFromFile(), "old");
        lock.writeToFile(std::string("new"));
        // Still locked after the replacement, under either name.
        EXPECT_THROW({ FileLock other("/tmp/rw/target", 0, 0); }, tarvex::lockfile_error);
        EXPECT_THROW({ FileLock other("/tmp/linked", 0, 0); }, tarvex::lockfile_error);
    }
    EXPECT_TRUE(fs::is_symlink("/tmp/linked"));
    EXPECT_EQ(readFile("/tmp/rw/target"), "new");
    int files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/tmp/rw"))
        ++files;
    // The replacement happens in the target's own folder, so afterwards that folder must hold only
    // the target.
    EXPECT_EQ(files, 1) << "temporary file left behind";

    // A link to a file not made yet: the file is made where the link points.
    fs::create_symlink("/tmp/rw/fresh", "/tmp/dangling");
    {
        FileLock lock("/tmp/dangling", 0, 0);
        lock.writeToFile(std::string("made"));
    }
    EXPECT_TRUE(fs::is_symlink("/tmp/dangling"));
    EXPECT_EQ(readFile("/tmp/rw/fresh"), "made");
}

TEST(FileLock, ReplacingKeepsTheFileMode)
{
    writeFile("/tmp/private", "old", 0600);
    {
        FileLock lock("/tmp/private", 0, 0);
        lock.writeToFile(std::string("new"));
    }
    struct stat st{};
    ASSERT_EQ(stat("/tmp/private", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(readFile("/tmp/private"), "new");
    // Ensures /tmp is not empty, so the loop below has entries to check.
    EXPECT_EQ(fs::directory_iterator("/tmp") != fs::directory_iterator(), true);
    for (const auto& e : fs::directory_iterator("/tmp"))
        EXPECT_EQ(e.path().string().find("/tmp/private."), std::string::npos) << "temporary left: " << e.path();
}

// A process killed in the middle of a write leaves the old content or the
// new one, never an empty or partial file.
TEST(FileLock, AWriterKilledMidWriteNeverLeavesAPartialFile)
{
    const std::string a(256 * 1024, 'a');
    const std::string b(256 * 1024, 'b');
    writeFile("/tmp/settings", a);
    for (int round = 0; round < 20; ++round) {
        // The child rewrites the file with b and a in turn, and 256 KiB each keeps every write
        // long enough to be cut.
        ChildProcess writer([&] {
            for (int i = 0;; ++i) {
                FileLock lock("/tmp/settings", 1, 1000);
                lock.writeToFile(i % 2 ? a : b);
            }
            return 0;
        });
        // The kill moves 300 µs later each round, from 0.5 ms to 6.2 ms, so it lands at different
        // points of a write.
        std::this_thread::sleep_for(std::chrono::microseconds(500 + round * 300));
        writer.kill(SIGKILL);
        writer.wait();
        const std::string now = readFile("/tmp/settings");
        // Anything but exactly a or b means a reader could see a half-written file.
        ASSERT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
    }
}

// Someone waiting for the lock while the holder replaces the file must end
// up with the new file, not the replaced one.
TEST(FileLock, AWaiterLocksTheReplacementNotTheReplacedFile)
{
    writeFile("/tmp/shared", "old");
    std::atomic<bool> locked{false};
    std::thread holder([&] {
        FileLock lock("/tmp/shared", 0, 0);
        locked = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        lock.writeToFile(std::string("new"));
    });
    // Spinning until the holder has the lock makes sure the waiter's first try fails, so it must
    // wait through the replacement.
    while (!locked)
        std::this_thread::yield();
    // 100 tries of 10 ms give 1 s, enough for the holder's 100 ms sleep and its write.
    FileLock waiter("/tmp/shared", 10, 100);
    EXPECT_EQ(waiter.readFromFile(), "new");
    holder.join();
}
