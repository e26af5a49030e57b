// link: ostrel_params
#include "ostrel/params/ckks_config.h"

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <string>

// Records are written with designated initializers; g++ 12 flags every omitted field.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ostrel::fhe {
namespace {

// Checks which CKKSConfig records validate() accepts, which rule's message it throws otherwise,
// and the values the config derives when optional fields are unset. The table rows follow the
// order of the rules, and rows with several bad fields fix which rule answers first. One
// parameterized test runs the table, with kOk marking the records to accept. The remaining tests
// call the effective_ accessors directly, without validating first, so they also cover settings
// that validate() would refuse.
constexpr const char* kOk = "";

struct ValidationCase {
    // Also serves as the suffix of the generated test name, so it must be unique in the table and
    // use only letters, digits and underscores.
    const char* name;
    CKKSConfig config;
    const char* message;  // kOk when the record is accepted
};

// The cast also lets through numbers that name no known preset, which the absent_preset rows rely
// on: such a preset gets the plain ring limits, 13 accepted and 18 refused.
CKKSConfig preset_logn(int preset, int32_t log_n) {
    return {.log_coeff_count = log_n, .scheme_preset = static_cast<SchemePreset>(preset)};
}

// Designated initializers must follow the field order of CKKSConfig. In the NTT and random rows,
// -4 has many bits set and fails as not a power of two, while INT_MIN has a single bit set and
// passes on to the sign test. The grid limit is N: 16 x 512 = 8192 is just allowed for log N 13,
// and 32 x 512 is not. In grid_above_65535 the product 65536 x 1 is below N = 131072, so it is the
// multiplier's own limit that refuses it.
const ValidationCase kCases[] = {
    // 1-2: ring size bounds by preset kind.
    {"bootstrap_15", preset_logn(7, 15), "The given log coefficient count is too small."},
    {"bootstrap_16", preset_logn(7, 16), kOk},
    {"bootstrap_17", preset_logn(7, 17), "The given log coefficient count is too large."},
    {"multiparty_13", preset_logn(8, 13), "The given log coefficient count is too small."},
    {"multiparty_14", preset_logn(8, 14), kOk},
    {"multiparty_17", preset_logn(8, 17), kOk},
    {"small_multiparty_2", preset_logn(12, 2), "The given log coefficient count is too small."},
    {"small_multiparty_3", preset_logn(12, 3), kOk},
    {"small_multiparty_4", preset_logn(12, 4), kOk},
    {"small_multiparty_5", preset_logn(12, 5), "The given log coefficient count is too large."},
    {"plain_12", preset_logn(6, 12), "The given log coefficient count is too small."},
    {"plain_13", preset_logn(6, 13), kOk},
    {"plain_18", preset_logn(6, 18), "The given log coefficient count is too large."},
    {"absent_preset_13", preset_logn(2, 13), kOk},
    {"absent_preset_18", preset_logn(2, 18), "The given log coefficient count is too large."},
    {"int_min_log_n", preset_logn(6, INT_MIN), "The given log coefficient count is too small."},
    // The ring check comes first even when later fields are bad too.
    {"ring_before_slots",
     {.log_coeff_count = 12, .log_slot_count = 20, .special_prime_count = -1},
     "The given log coefficient count is too small."},
    // 3: log slot count.
    {"slots_equal_log_n", {.log_slot_count = 14}, "The given log slot count is too large."},
    {"slots_log_n_minus_1", {.log_slot_count = 13}, kOk},
    {"slots_zero", {.log_slot_count = 0}, kOk},
    {"slots_negative", {.log_slot_count = -1}, "The given log slot count is too small."},
    // 4-5: special primes and max level.
    {"special_minus_1", {.special_prime_count = -1}, "The given special prime count is too small."},
    {"special_16", {.special_prime_count = 16}, kOk},
    {"special_17", {.special_prime_count = 17}, "The given special prime count is too large."},
    {"max_level_minus_1", {.max_level = -1}, "The given max level is too small."},
    {"max_level_77", {.max_level = 77}, kOk},
    {"max_level_78", {.max_level = 78}, "The given max level is too large."},
    // 6-7: thread count by mode; "cpu" with an explicit 1 skips every device rule.
    {"cpu_threads_1_bad_device",
     {.thread_count = 1, .cuda_ntt_thread_count = 3, .cuda_grid_size_multiplier = 0, .device_ids = {-1}},
     kOk},
    {"cpu_bad_device_no_threads", {.cuda_ntt_thread_count = 3, .device_ids = {}}, kOk},
    {"cpu_threads_2", {.thread_count = 2}, "The given thread count is too large."},
    {"cpu_threads_0", {.thread_count = 0}, "The given thread count is too small."},
    {"parallel_3", {.mode = ckks_mode::parallel, .thread_count = 3}, kOk},
    {"parallel_5000", {.mode = ckks_mode::parallel, .thread_count = 5000, .device_ids = {}}, kOk},
    {"parallel_0", {.mode = ckks_mode::parallel, .thread_count = 0}, "The given thread count is too small."},
    {"gpu_threads_minus_1_no_device",
     {.log_coeff_count = 13, .mode = ckks_mode::gpu, .thread_count = -1, .device_ids = {}},
     "The given thread count is too small."},
    // 8: device ids, before the thread power-of-two and range tests.
    {"gpu_no_device",
     {.log_coeff_count = 13, .mode = ckks_mode::gpu, .thread_count = 3, .device_ids = {}},
     "A CUDA device id needs to be specified."},
    {"gpu_device_minus_1",
     {.log_coeff_count = 13, .mode = ckks_mode::gpu, .device_ids = {-1}},
     "The given CUDA device id is invalid."},
    {"async_second_device_negative",
     {.log_coeff_count = 13, .mode = ckks_mode::async_gpu, .device_ids = {1, -1}},
     "The given CUDA device id is invalid."},
    // 9: GPU block size.
    {"gpu_threads_3",
     {.log_coeff_count = 13, .mode = ckks_mode::gpu, .thread_count = 3},
     "The given thread count must be a power of two."},
    {"gpu_threads_2048",
     {.log_coeff_count = 13, .mode = ckks_mode::gpu, .thread_count = 2048},
     "The given thread count is too large."},
    {"gpu_threads_1024", {.log_coeff_count = 13, .mode = ckks_mode::gpu, .thread_count = 1024}, kOk},
    // 10: NTT block size: power-of-two test before the sign test.
    {"ntt_0",
     {.log_coeff_count = 13, .mode = ckks_mode::gpu, .cuda_ntt_thread_count = 0},
     "The given CUDA NTT thread count is too small."},
    {"ntt_minus_4",
     {.log_coeff_count = 13, .mode = ckks_mode::gpu, .cuda_ntt_thread_count = -4},
     "The given CUDA NTT thread count must be a power of two."},
    {"ntt_int_min",
     {.log_coeff_count = 13, .mode = ckks_mode::gpu, .cuda_ntt_thread_count = INT_MIN},
     "The given CUDA NTT thread count is too small."},
    {"ntt_2048",
     {.log_coeff_count = 13, .mode = ckks_mode::gpu, .cuda_ntt_thread_count = 2048},
     "The given CUDA NTT thread count is too large."},
    {"ntt_1024", {.log_coeff_count = 13, .mode = ckks_mode::gpu, .cuda_ntt_thread_count = 1024}, kOk},
    // 11: random block size, bound 512.
    {"random_1024",
     {.log_coeff_count = 13, .mode = ckks_mode::async_gpu, .cuda_random_thread_count = 1024},
     "The given CUDA random thread count is too large."},
    {"random_512", {.log_coeff_count = 13, .mode = ckks_mode::async_gpu, .cuda_random_thread_count = 512}, kOk},
    {"random_minus_4",
     {.log_coeff_count = 13, .mode = ckks_mode::async_gpu, .cuda_random_thread_count = -4},
     "The given CUDA random thread count must be a power of two."},
    {"random_int_min",
     {.log_coeff_count = 13, .mode = ckks_mode::async_gpu, .cuda_random_thread_count = INT_MIN},
     "The given CUDA random thread count is too small."},
    // 12: grid multiplier with log N 13 and 512 threads: g x 512 may not exceed 8192.
    {"grid_16",
     {.log_coeff_count = 13, .mode = ckks_mode::gpu, .thread_count = 512, .cuda_grid_size_multiplier = 16},
     kOk},
    {"grid_32",
     {.log_coeff_count = 13, .mode = ckks_mode::gpu, .thread_count = 512, .cuda_grid_size_multiplier = 32},
     "The given CUDA grid size multiplier is too large."},
    {"grid_0",
     {.log_coeff_count = 13, .mode = ckks_mode::gpu, .thread_count = 512, .cuda_grid_size_multiplier = 0},
     "The given CUDA grid size multiplier is too small."},
    {"grid_3",
     {.log_coeff_count = 13, .mode = ckks_mode::gpu, .thread_count = 512, .cuda_grid_size_multiplier = 3},
     "The given CUDA grid size multiplier must be a power of two."},
    {"grid_int_min",
     {.log_coeff_count = 13, .mode = ckks_mode::gpu, .cuda_grid_size_multiplier = INT_MIN},
     "The given CUDA grid size multiplier is too small."},
    // 2^30 x 1024 wraps to 0 in 32 bits; the product must be formed in 64.
    {"grid_product_overflow",
     {.log_coeff_count = 13, .mode = ckks_mode::gpu, .thread_count = 1024, .cuda_grid_size_multiplier = 1 << 30},
     "The given CUDA grid size multiplier is too large."},
    {"grid_above_65535",
     {.log_coeff_count = 17, .mode = ckks_mode::gpu, .thread_count = 1, .cuda_grid_size_multiplier = 65536},
     "The given CUDA grid size multiplier is too large."},
    {"grid_default_threads", {.log_coeff_count = 13, .mode = ckks_mode::gpu, .cuda_grid_size_multiplier = 16}, kOk},
};

class ValidationTest : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(ValidationTest, FirstFailingRuleNamesItself) {
    const ValidationCase& c = GetParam();
    const CKKSConfig before = c.config;
    if (std::string(c.message).empty()) {
        EXPECT_NO_THROW(c.config.validate());
    } else {
        // The refusals share one exception type, so only the message shows which rule fired;
        // EXPECT_THROW would pass even if the wrong rule answered.
        try {
            c.config.validate();
            ADD_FAILURE() << "accepted; expected: " << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // Reached after accepted and refused records alike, this shows that validation does not write
    // defaults into the unset fields or adjust the given ones.
    EXPECT_EQ(c.config, before);
}

// The lambda replaces the default numeric suffix with the row's name, so a failing rule can be
// read off the test name.
INSTANTIATE_TEST_SUITE_P(Rules, ValidationTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CKKSConfig, DefaultsAndSizes) {
    const CKKSConfig c;
    // The slot rows of the table depend on this default: they leave the ring unset, so 13 is the
    // largest accepted log slot count and 14 is refused.
    EXPECT_EQ(c.log_coeff_count, 14);
    EXPECT_EQ(c.special_prime_count, 1);
    EXPECT_EQ(c.scheme_preset, SchemePreset::P6);
    EXPECT_EQ(c.mode, ckks_mode::cpu);
    EXPECT_EQ(c.lane_count, 1);
    // This default is why GPU rows that name no device still pass the device rule; a row has to
    // give an empty list to trigger it.
    EXPECT_EQ(c.device_ids, std::vector<int32_t>{0});
    // Tests that the fields are unset, not that they are zero. The two differ: validate() accepts
    // an unset thread count but refuses an explicit 0.
    EXPECT_FALSE(c.log_slot_count || c.max_level || c.thread_count || c.cuda_ntt_thread_count ||
                 c.cuda_random_thread_count || c.cuda_grid_size_multiplier);
    EXPECT_EQ(c.coeff_count(), 16384);
    // Unset, the slot count is half the coefficient count: 14 - 1 = 13, and 2^13 = 8192.
    EXPECT_EQ(c.effective_log_slot_count(), 13);
    EXPECT_EQ(c.slot_count(), 8192);
    const CKKSConfig given{.log_slot_count = 5};
    EXPECT_EQ(given.effective_log_slot_count(), 5);
    EXPECT_EQ(given.slot_count(), 32);
}

TEST(CKKSConfig, EffectiveThreadCounts) {
    struct Row {
        int32_t mode;
        std::optional<int32_t> threads, random, ntt;
        int32_t want_threads, want_random, want_ntt;
    };
    // The cpu row gives 1 for both counts whatever was set. In parallel mode the random count
    // follows the thread count, so the 64 is ignored and the default of 4 applies. Only the GPU
    // modes use the given random count, and async_gpu defaults to 1024 threads but 512 for random.
    // The NTT count does not depend on the mode: it is the given value, or 512.
    const Row rows[] = {
        {ckks_mode::cpu, 8, 64, std::nullopt, 1, 1, 512},
        {ckks_mode::parallel, std::nullopt, 64, 128, 4, 4, 128},
        {ckks_mode::parallel, 6, std::nullopt, std::nullopt, 6, 6, 512},
        {ckks_mode::gpu, std::nullopt, std::nullopt, std::nullopt, 512, 512, 512},
        {ckks_mode::gpu, 256, 64, 32, 256, 64, 32},
        {ckks_mode::async_gpu, std::nullopt, std::nullopt, std::nullopt, 1024, 512, 512},
    };
    for (const Row& r : rows) {
        // The NTT count comes before the random count here because initializers follow the
        // declaration order of CKKSConfig, while the Row columns list random first.
        const CKKSConfig c{.mode = r.mode,
                           .thread_count = r.threads,
                           .cuda_ntt_thread_count = r.ntt,
                           .cuda_random_thread_count = r.random};
        EXPECT_EQ(c.effective_thread_count(), r.want_threads) << "mode " << r.mode;
        EXPECT_EQ(c.effective_random_thread_count(), r.want_random) << "mode " << r.mode;
        EXPECT_EQ(c.effective_ntt_thread_count(), r.want_ntt) << "mode " << r.mode;
    }
}

TEST(CKKSConfig, EffectiveGridSizeMultiplier) {
    // The unset multipliers in this test equal N / (4 x threads), but at least 1. Here that is
    // 65536 / (4 x 512) = 32.
    EXPECT_EQ((CKKSConfig{.log_coeff_count = 16, .mode = ckks_mode::gpu}).effective_grid_size_multiplier(), 32);
    // The async default of 1024 threads applies, not 512: 8192 / (4 x 1024) = 2.
    EXPECT_EQ((CKKSConfig{.log_coeff_count = 13, .mode = ckks_mode::async_gpu}).effective_grid_size_multiplier(), 2);
    // N is only 8, far less than the 512 default threads, so the quotient would be 0 and the lower
    // limit of 1 takes over.
    EXPECT_EQ((CKKSConfig{.log_coeff_count = 3, .mode = ckks_mode::gpu}).effective_grid_size_multiplier(), 1);
    // A given multiplier wins; a "parallel" pool above N / 8 gives 1, even near INT_MAX threads.
    EXPECT_EQ((CKKSConfig{.mode = ckks_mode::gpu, .cuda_grid_size_multiplier = 4}).effective_grid_size_multiplier(), 4);
    // 2048 is exactly N / 8 = 16384 / 8, the largest pool that still gives 2.
    EXPECT_EQ((CKKSConfig{.log_coeff_count = 14, .mode = ckks_mode::parallel, .thread_count = 2048})
                  .effective_grid_size_multiplier(),
              2);
    EXPECT_EQ((CKKSConfig{.log_coeff_count = 14, .mode = ckks_mode::parallel, .thread_count = 4096})
                  .effective_grid_size_multiplier(),
              1);
    // Multiplying this thread count by even 2 overflows 32 bits, so the result must not depend on
    // a 32-bit product.
    EXPECT_EQ((CKKSConfig{.log_coeff_count = 17, .mode = ckks_mode::parallel, .thread_count = INT_MAX})
                  .effective_grid_size_multiplier(),
              1);
    // 4 x 2^30 is 2^32, which wraps to 0 in 32 bits. Unlike the INT_MAX case, a wrapped product
    // here would be zero, and so useless as a divisor or a bound.
    EXPECT_EQ((CKKSConfig{.log_coeff_count = 17, .mode = ckks_mode::parallel, .thread_count = 1 << 30})
                  .effective_grid_size_multiplier(),
              1);
}

}  // namespace
}  // namespace ostrel::fhe
