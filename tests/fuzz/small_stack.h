#pragma once
// Runs a fuzz input's work on a thread with a 128 KiB stack, as small as a
// worker thread's, so that recursion per input byte shows as a crash.
#include <pthread.h>

#include <cstdlib>
#include <utility>

template <class Work>
void onSmallStack(Work&& work)
{
    static constexpr std::size_t kStack = 128 * 1024;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kStack);
    pthread_t thread;
    auto* call = &work;
    const int started = pthread_create(
        &thread, &attributes,
        [](void* p) -> void* {
            (*static_cast<std::remove_reference_t<Work>*>(p))();
            return nullptr;
        },
        call);
    pthread_attr_destroy(&attributes);
    if (started != 0)
        std::abort();
    pthread_join(thread, nullptr);
}
