// What a preloaded system-call double needs to reach the C library's own
// functions behind the ones it replaces.
#pragma once

#include <dlfcn.h>
#include <sys/types.h>

namespace libc_next {

// The next definition of `name` after the double's own (the C library's).
template <typename F>
F real(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);
using CloseFn = int (*)(int);
using IoctlFn = int (*)(int, unsigned long, ...);

}  // namespace libc_next
