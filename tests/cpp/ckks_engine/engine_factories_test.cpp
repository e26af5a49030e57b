// link: ostrel_ckks_engine
#include "ostrel/ckks/engine/engine_factories.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "engine_test_support.h"
#include "ostrel/params/config_tiers.h"

namespace ostrel::fhe {
namespace {

using test::expect_message;

// Exercises the functions that turn user arguments into a CKKSConfig, mostly without building an
// engine. Each test calls one form of those arguments (flags, a maximum level, log sizes, a mode
// string or a scheme name) and either compares the resulting fields, with expect_ring for the ring
// part, or checks the exact error text. Where a call breaks two rules at once, the expected text
// also fixes which rule is tested first, so reordering checks in the builders fails here. Expected
// errors are std::invalid_argument, except for an unknown mode string, which is expected as
// expect_message's default std::runtime_error.
void expect_invalid(const std::function<void()>& f, const std::string& message) {
    expect_message<std::invalid_argument>(f, message);
}

// Passing std::nullopt as max_level does not skip that check: it demands that the configuration
// leaves the level unset.
void expect_ring(const CKKSConfig& c, int preset, int log_n, int special, std::optional<int> max_level) {
    EXPECT_EQ(static_cast<int>(c.scheme_preset), preset);
    EXPECT_EQ(c.log_coeff_count, log_n);
    EXPECT_EQ(c.special_prime_count, special);
    EXPECT_EQ(c.max_level, max_level);
}

// The five booleans are positional at the call sites and become named fields here, so a changed
// parameter order would silently shift every row of the tests below.
CKKSConfig flags(bool bootstrap, bool multiparty, bool to_14, bool to_17, bool compact,
                 std::optional<int64_t> slot_count = std::nullopt) {
    return flags_config("cpu", slot_count,
                        {.use_bootstrap = bootstrap,
                         .use_multiparty = multiparty,
                         .use_bootstrap_to_14_levels = to_14,
                         .use_bootstrap_to_17_levels = to_17,
                         .compact = compact});
}

TEST(FlagsForm, DefaultIsPresetSixAtLogNFourteen) {
    const CKKSConfig c = flags(false, false, false, false, false);
    expect_ring(c, 6, 14, 1, 7);
    EXPECT_EQ(c.mode, ckks_mode::cpu);
    // With no slot count given, the configuration keeps none instead of filling in the largest one
    // for the ring.
    EXPECT_FALSE(c.log_slot_count);
    EXPECT_EQ(c.lane_count, 1);
    EXPECT_EQ(c.device_ids, std::vector<int32_t>{0});
}

TEST(FlagsForm, FlagTableAndCompactVariants) {
    // Compact picks another preset on the same ring size, 22 against 27 here. In the
    // use_bootstrap_to_14_levels pair it also raises the special prime count from 4 to 5. Rows
    // with a bootstrap flag leave max_level unset.
    expect_ring(flags(false, false, false, true, false), 22, 16, 4, std::nullopt);
    expect_ring(flags(false, false, false, true, true), 27, 16, 4, std::nullopt);
    expect_ring(flags(false, false, true, false, false), 21, 16, 4, std::nullopt);
    expect_ring(flags(false, false, true, false, true), 28, 16, 5, std::nullopt);
    expect_ring(flags(true, false, false, false, false), 7, 16, 4, std::nullopt);
    expect_ring(flags(true, false, false, false, true), 23, 16, 4, std::nullopt);
    expect_ring(flags(false, true, false, false, false), 8, 15, 2, 4);
    // Compact alone keeps the ring of the default form (log N 14, one special prime, level 7) and
    // changes only the preset, from 6 to 9.
    expect_ring(flags(false, false, false, false, true), 9, 14, 1, 7);
}

TEST(FlagsForm, ErrorsInTheirOrder) {
    // Multiparty with a bootstrap flag is named first, even when compact is also set.
    for (int which = 0; which < 3; ++which) {
        // `which` turns on one bootstrap flag per pass: 0 is use_bootstrap, 1 the 14-level flag, 2
        // the 17-level flag. Compact stays true, so each call also breaks the compact rule tested
        // next, and the text shows which rule wins.
        expect_invalid([&] { flags(which == 0, true, which == 1, which == 2, true); },
                       "Bootstrap and multiparty cannot be used together yet.");
    }
    expect_invalid([] { flags(false, true, false, false, true); }, "Multiparty cannot compactly be represented yet.");
    expect_invalid([] { flags(true, false, true, false, false); },
                   "Only one of use_bootstrap, use_bootstrap_to_14_levels, use_bootstrap_to_17_levels can be used.");
    expect_invalid([] { flags(false, false, true, true, false); },
                   "Only one of use_bootstrap, use_bootstrap_to_14_levels, use_bootstrap_to_17_levels can be used.");
}

TEST(FlagsForm, SlotCounts) {
    // Slot counts round up to a power of two: 5 lies between 4 and 8, so the log is 3, while 4 is
    // exact and gives 2.
    EXPECT_EQ(flags(false, false, false, false, false, 5).log_slot_count, 3);
    EXPECT_EQ(flags(true, false, false, false, false, 4).log_slot_count, 2);
    // Four slots pass with plain use_bootstrap but not with the 14-level or 17-level flag. Five
    // pass with the 17-level flag because they round up to 8, a log of 3.
    expect_invalid([] { flags(false, false, true, false, false, 4); }, "The given slot count is too small.");
    expect_invalid([] { flags(false, false, false, true, false, 4); }, "The given slot count is too small.");
    EXPECT_EQ(flags(false, false, false, true, false, 5).log_slot_count, 3);
    expect_invalid([] { flags(false, false, false, false, false, 0); }, "The given slot count is too small.");
    // The default ring has log N 14 and a CKKS ring holds N/2 slots, so 2^13 is the most it can
    // carry and 2^14 is refused.
    expect_invalid([] { flags(false, false, false, false, false, 1 << 14); }, "The given slot count is too large.");
}

TEST(LevelForms, CompactLimitAndTiers) {
    expect_invalid([] { max_level_engine_config(37, "cpu", false, true); },
                   "Compact representation only supports up to level 36.");
    expect_ring(max_level_engine_config(36, "cpu", false, true), 9, 16, 4, 36);
    expect_invalid([] { max_level_engine_config(78, "cpu", false, false); }, "Not supported max level.");
    expect_invalid([] { max_level_engine_config(-1, "cpu", false, false); }, "Not supported max level.");
    // The level chooses the ring: with the same preset 6, level 2 fits log N 13 with one special
    // prime, while level 77 needs log N 17 with six. 77 is the last level accepted, as 78 is
    // refused above.
    expect_ring(max_level_engine_config(77, "cpu", false, false), 6, 17, 6, 77);
    expect_ring(max_level_engine_config(2, "cpu", false, false), 6, 13, 1, 2);
    expect_invalid([] { max_level_engine_config(30, "cpu", true, false); }, "Not supported max level.");
    // Multiparty has its own, lower limit: 29 passes and 30 does not, though 30 is well inside the
    // range without multiparty.
    expect_ring(max_level_engine_config(29, "cpu", true, false), 8, 17, 6, 29);
    expect_ring(max_level_engine_config(2, "cpu", true, false), 8, 15, 2, 2);
    expect_invalid([] { max_level_engine_config(4, "cpu", true, true); },
                   "Multiparty cannot compactly be represented yet.");
    // Compact with multiparty is named before the level limit.
    expect_invalid([] { max_level_engine_config(40, "cpu", true, true); },
                   "Multiparty cannot compactly be represented yet.");

    // Level 12 selects log N 15, and 1000 slots round up to 1024, a log of 10.
    const CKKSConfig third = slot_count_and_max_level_config(1000, 12, "cpu", false, false);
    expect_ring(third, 6, 15, 2, 12);
    EXPECT_EQ(third.log_slot_count, 10);
    // Level 2 selects log N 13, which has 2^12 slots. Asking for 2^13 is an error: the slot count
    // does not move the choice to a larger ring.
    expect_invalid([] { slot_count_and_max_level_config(1 << 13, 2, "cpu", false, false); },
                   "The given slot count is too large.");
    expect_invalid([] { slot_count_and_max_level_config(8, 37, "cpu", false, true); },
                   "Compact representation only supports up to level 36.");
}

TEST(LogSizesForm, PresetFromFlagsAndSizesAsGiven) {
    // Three special primes at log N 15 are kept as given, where the level form above chose two for
    // that ring. The flags decide only the preset: 6, 8 or 9.
    const CKKSConfig c = log_sizes_config(15, 3, "cpu", 9, false, false);
    expect_ring(c, 6, 15, 3, std::nullopt);
    EXPECT_EQ(c.log_slot_count, 9);
    expect_ring(log_sizes_config(15, 2, "cpu", std::nullopt, true, false), 8, 15, 2, std::nullopt);
    expect_ring(log_sizes_config(15, 2, "cpu", std::nullopt, false, true), 9, 15, 2, std::nullopt);
    expect_invalid([] { log_sizes_config(15, 2, "cpu", std::nullopt, true, true); },
                   "Multiparty cannot compactly be represented yet.");
    // The sizes go through the configuration's own validation.
    expect_invalid([] { log_sizes_config(12, 1, "cpu", std::nullopt, false, false); },
                   "The given log coefficient count is too small.");
    expect_invalid([] { log_sizes_config(14, 1, "cpu", 14, false, false); }, "The given log slot count is too large.");
}

TEST(ModeTable, WhatEachModeKeeps) {
    // Every field is set to a distinctive value, so a field that a mode drops shows up as unset
    // instead of passing by chance.
    const EngineTail tail{.thread_count = 8,
                          .cuda_ntt_thread_count = 256,
                          .cuda_random_thread_count = 128,
                          .cuda_grid_size_multiplier = 2,
                          .device_id = 1};
    const CKKSConfig start = max_level_config(7, false);

    const CKKSConfig cpu = mode_config(start, "cpu", tail);
    EXPECT_EQ(cpu.mode, ckks_mode::cpu);
    EXPECT_FALSE(cpu.thread_count);  // accepted and not stored
    // The tail asks for device 1, but cpu mode ignores it and the list stays {0}.
    EXPECT_EQ(cpu.device_ids, std::vector<int32_t>{0});

    const CKKSConfig parallel = mode_config(start, "parallel", tail);
    EXPECT_EQ(parallel.mode, ckks_mode::parallel);
    EXPECT_EQ(parallel.thread_count, 8);
    EXPECT_FALSE(parallel.cuda_grid_size_multiplier);

    const CKKSConfig gpu = mode_config(start, "gpu", tail);
    EXPECT_EQ(gpu.mode, ckks_mode::gpu);
    EXPECT_EQ(gpu.thread_count, 8);
    EXPECT_EQ(gpu.cuda_grid_size_multiplier, 2);
    // Plain gpu drops the two CUDA thread counts and keeps the grid multiplier; async gpu below
    // keeps all three.
    EXPECT_FALSE(gpu.cuda_ntt_thread_count);
    EXPECT_FALSE(gpu.cuda_random_thread_count);
    EXPECT_EQ(gpu.device_ids, std::vector<int32_t>{1});

    const CKKSConfig async = mode_config(start, "async gpu", tail);
    EXPECT_EQ(async.mode, ckks_mode::async_gpu);
    EXPECT_EQ(async.cuda_ntt_thread_count, 256);
    EXPECT_EQ(async.cuda_random_thread_count, 128);
    EXPECT_EQ(async.cuda_grid_size_multiplier, 2);
    EXPECT_EQ(async.device_ids, std::vector<int32_t>{1});

    // Mode strings match exactly: case counts, and "async gpu" needs its space, so "async_gpu" is
    // refused. The engine factory must give the same error as mode_config.
    for (const char* bad : {"GPU", "cuda", "Cpu", "", "async_gpu"}) {
        expect_message([&] { mode_config(start, bad); }, "Not supported mode");
        expect_message([&] { engine_from_flags(bad, std::nullopt, false, false, false, false, false); },
                       "Not supported mode");
    }
    // The configuration rules run last, with their own messages.
    expect_invalid([&] { mode_config(start, "parallel", {.thread_count = 0}); },
                   "The given thread count is too small.");
    expect_invalid([&] { mode_config(start, "gpu", {.device_id = -1}); }, "The given CUDA device id is invalid.");
}

TEST(SchemeName, OnlyCkksInAnyCase) {
    expect_invalid([] { engine_from_scheme_name("bgv"); }, "The given scheme is not supported.");
    // The name is not trimmed, so a trailing space makes it unknown, although letter case is
    // ignored.
    expect_invalid([] { engine_from_scheme_name("ckks "); }, "The given scheme is not supported.");
    const auto engine = engine_from_scheme_name("CkKs");
    // The scheme name adds no settings: the engine carries a default-constructed configuration.
    EXPECT_EQ(engine->config(), CKKSConfig{});
}

}  // namespace
}  // namespace ostrel::fhe
