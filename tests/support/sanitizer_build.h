#pragma once
// TARVEX_TEST_ASAN is defined in the AddressSanitizer build: gcc says so with
// __SANITIZE_ADDRESS__, clang only through __has_feature.

#if defined(__SANITIZE_ADDRESS__)
#define TARVEX_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVEX_TEST_ASAN 1
#endif
#endif
