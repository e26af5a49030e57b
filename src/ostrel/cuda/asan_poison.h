#pragma once
// OSTREL_POISON / OSTREL_UNPOISON(p, n): under AddressSanitizer, mark the n bytes at p
// unaddressable or addressable again, so that a buffer a pool keeps for reuse is reported when
// touched like freed memory; without it, nothing.

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define OSTREL_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define OSTREL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define OSTREL_POISON(p, n) ((void)(p), (void)(n))
#define OSTREL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif
