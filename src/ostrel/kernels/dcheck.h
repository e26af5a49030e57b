// OSTREL_DCHECK(cond): a precondition checked in Debug and sanitizer builds (NDEBUG undefined, or
// OSTREL_DCHECKS defined); on failure it prints file:line and the condition to stderr and aborts.
// In Release it compiles the expression but never evaluates it, so it costs nothing there. Keep
// the conditions cheap and out of per-word loops: they run on every call in checked builds.
#pragma once

#if !defined(NDEBUG) || defined(OSTREL_DCHECKS)
#define OSTREL_DCHECKS_ON 1
#else
#define OSTREL_DCHECKS_ON 0
#endif

namespace ostrel::fhe {

// True when this translation unit evaluates OSTREL_DCHECK conditions.
inline constexpr bool dchecks_on = OSTREL_DCHECKS_ON != 0;

// Prints "<file>:<line>: OSTREL_DCHECK failed: <condition>" to stderr and aborts.
[[noreturn]] void dcheck_failed(const char* file, int line, const char* condition) noexcept;

}  // namespace ostrel::fhe

#if OSTREL_DCHECKS_ON
#define OSTREL_DCHECK(cond) ((cond) ? static_cast<void>(0) : ::ostrel::fhe::dcheck_failed(__FILE__, __LINE__, #cond))
#else
// sizeof keeps the expression compiled (names and types checked) without evaluating it.
#define OSTREL_DCHECK(cond) static_cast<void>(sizeof(static_cast<bool>(cond)))
#endif
