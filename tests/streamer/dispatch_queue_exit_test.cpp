// A program-wide queue (the streamer's "Main" is one) lives until the
// program's static objects go, after main(). Its tasks make DTLS
// certificates, which leave OpenSSL state in the worker thread; that state
// must be released when the worker ends, even though OpenSSL's own clean-up
// at exit was set up after the queue. Under LeakSanitizer a leak fails the
// run at exit.
#include <openssl/rand.h>

#include <gtest/gtest.h>

#include <future>

#include "dispatch_queue.h"

namespace {

// Made before anything in this program touches OpenSSL.
DispatchQueue programWideQueue("ProgramWide", 1);

TEST(DispatchQueueAtExit, OpenSslStateOfItsWorkerIsReleasedWhenTheProgramEnds)
{
    std::promise<int> made;
    programWideQueue.post([&] {
        unsigned char bytes[32];
        made.set_value(RAND_bytes(bytes, sizeof bytes));  // the worker's own random generators
    });
    EXPECT_EQ(made.get_future().get(), 1);
}

}  // namespace
