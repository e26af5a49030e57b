// link: ostrel_gl
#include "ostrel/gl/morvo_config.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <functional>
#include <stdexcept>
#include <string>

namespace ostrel::fhe {
namespace {

// Turns a validate() call into a string that the tables compare in one step: the text of the
// std::invalid_argument, or an empty string when validate() returns. Another exception type is not
// caught here and fails the calling test.
std::string validation_message(const MorvoConfig& config) {
    try {
        config.validate();
        return "";
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
}

// Base for the GPU table. 512 is a positive power of two, so a row that expects a refusal is
// refused for the fields it changes itself.
MorvoConfig gpu_config() {
    MorvoConfig c;
    c.mode = morvo_mode::gpu;
    c.thread_count = 512;
    return c;
}

TEST(MorvoConfig, DefaultsDescribeTheDefaultBlock) {
    const MorvoConfig c;
    EXPECT_EQ(validation_message(c), "");
    // log_width 6 plus log_depth_count 8 gives 14. The height is half the width, 2^5 = 32, the
    // slots are 32 x 32 x 256 = 2^18, and the depth length is the depth count plus one.
    EXPECT_EQ(c.log_coeff_count(), 14);
    EXPECT_EQ(c.slot_count(), int64_t{1} << 18);
    EXPECT_EQ(c.depth_count(), 256);
    EXPECT_EQ(c.height(), 32);
    EXPECT_EQ(c.depth_length(), 257);
}

// validate() stops at the first broken rule, so a row that breaks two of them pins their order.
// Each row starts from a fresh config.
TEST(MorvoConfig, ValidationRefusesInRuleOrder) {
    struct Case {
        const char* name;
        std::function<void(MorvoConfig&)> change;
        std::string message;  // empty: valid
    };
    const std::string depth = "The given log depth count is invalid.";
    const std::string small_n = "The given log coeff count is too small.";
    const std::string large_n = "The given log coeff count is too large.";
    const std::string multiplier_large = "The given CUDA grid size multiplier is too large.";
    const std::vector<Case> cases = {
        // Depth is checked before the log coeff count (6 + 6 = 12 would also be too small).
        {"depth 6", [](MorvoConfig& c) { c.log_depth_count = 6; }, depth},
        {"small ring depth 4",
         [](MorvoConfig& c) {
             // 2 + 4 = 6 is the same sum as 4 + 2 in the next row, which passes, so it is the
             // depth 4 that is refused under P14. That depth is not wrong in itself: from_shape
             // gives it for (16, 256, 256).
             c.scheme_preset = SchemePreset::P14;
             c.log_width = 2;
             c.log_depth_count = 4;
         },
         depth},
        {"small ring (4, 8, 8)",
         [](MorvoConfig& c) {
             c.scheme_preset = SchemePreset::P14;
             c.log_width = 4;
             c.log_depth_count = 2;
         },
         ""},
        {"width 4 depth 8 preset 13", [](MorvoConfig& c) { c.log_width = 4; }, small_n},
        {"width 4 depth 8 preset 26",
         [](MorvoConfig& c) {
             // 4 + 8 = 12 is too small in the row before; P26 accepts it, so the lower limit
             // depends on the preset.
             c.log_width = 4;
             c.scheme_preset = SchemePreset::P26;
         },
         ""},
        {"width 9 depth 8", [](MorvoConfig& c) { c.log_width = 9; }, large_n},
        {"huge width", [](MorvoConfig& c) { c.log_width = INT_MAX; }, large_n},
        {"no special prime", [](MorvoConfig& c) { c.special_prime_count = 0; },
         "The given special prime count is too small."},
        {"17 special primes", [](MorvoConfig& c) { c.special_prime_count = 17; },
         "The given special prime count is too large."},
        {"max level -2", [](MorvoConfig& c) { c.max_level = -2; }, "The given max level is too small."},
        {"max level 78", [](MorvoConfig& c) { c.max_level = 78; }, "The given max level is too large."},
        {"cpu one thread", [](MorvoConfig& c) { c.thread_count = 1; }, ""},
        {"cpu two threads", [](MorvoConfig& c) { c.thread_count = 2; }, "The given thread count is too large."},
        {"cpu ignores devices",
         [](MorvoConfig& c) {
             // The GPU table refuses both the empty device list and the multiplier 3; in the
             // default mode neither is looked at.
             c.device_ids.clear();
             c.cuda_grid_size_multiplier = 3;
         },
         ""},
        {"parallel no threads", [](MorvoConfig& c) { c.mode = morvo_mode::parallel; },
         "The given thread count is too small."},
        {"parallel 3 threads",
         [](MorvoConfig& c) {
             c.mode = morvo_mode::parallel;
             c.thread_count = 3;
         },
         ""},
    };
    for (const Case& k : cases) {
        MorvoConfig c;
        k.change(c);
        EXPECT_EQ(validation_message(c), k.message) << k.name;
    }

    const std::vector<Case> gpu_cases = {
        {"defaults", [](MorvoConfig&) {}, ""},
        {"no device id", [](MorvoConfig& c) { c.device_ids.clear(); }, "A CUDA device id needs to be specified."},
        {"device id -1",
         [](MorvoConfig& c) {
             // The bad id stands second, so the check has to go past the first entry.
             c.device_ids = {0, -1};
         },
         "The given CUDA device id is invalid."},
        {"threads 100", [](MorvoConfig& c) { c.thread_count = 100; }, "The given thread count must be a power of two."},
        {"threads 0", [](MorvoConfig& c) { c.thread_count = 0; }, "The given thread count is too small."},
        {"multiplier 0", [](MorvoConfig& c) { c.cuda_grid_size_multiplier = 0; },
         "The given CUDA grid size multiplier is too small."},
        {"multiplier 3", [](MorvoConfig& c) { c.cuda_grid_size_multiplier = 3; },
         "The given CUDA grid size multiplier must be a power of two."},
        {"multiplier 65536", [](MorvoConfig& c) { c.cuda_grid_size_multiplier = 65536; }, multiplier_large},
        {"threads x multiplier over the block",
         [](MorvoConfig& c) {
             // 2^20 x 2^10 = 2^30 is far above the 64 x 32 x 257 = 526336 values of the default
             // block. Both factors are powers of two, so it is the size rule that refuses, and its
             // text names the multiplier.
             c.thread_count = 1 << 20;
             c.cuda_grid_size_multiplier = 1024;
         },
         multiplier_large},
        // 2^23 x 257 exceeds 2^31: the bound is formed in 64 bits.
        {"width 12 multiplier 32",
         [](MorvoConfig& c) {
             c.log_width = 12;
             c.log_depth_count = 2;
             c.cuda_grid_size_multiplier = 32;
         },
         ""},
        {"async gpu", [](MorvoConfig& c) { c.mode = morvo_mode::async_gpu; }, ""},
    };
    for (const Case& k : gpu_cases) {
        MorvoConfig c = gpu_config();
        k.change(c);
        EXPECT_EQ(validation_message(c), k.message) << k.name;
    }
}

// A shape is (depth, height, height): log_depth_count is log2 of the first number, log_width is
// log2 of the second plus one. (16, 512, 512) gives 4 and 9 + 1 = 10.
TEST(MorvoConfig, FromShapeTakesExactlyTheSevenShapes) {
    struct Shape {
        std::array<int32_t, 3> shape;
        int32_t log_width, log_depth_count, special;
    };
    const Shape supported[] = {
        {{256, 16, 16}, 5, 8, 1},   {{16, 256, 256}, 9, 4, 1},   {{4, 1024, 1024}, 11, 2, 1}, {{256, 32, 32}, 6, 8, 1},
        {{16, 512, 512}, 10, 4, 1}, {{4, 2048, 2048}, 12, 2, 1}, {{256, 64, 64}, 7, 8, 2},
    };
    for (const Shape& s : supported) {
        const MorvoConfig c = MorvoConfig::from_shape(s.shape);
        EXPECT_EQ(c.log_width, s.log_width) << s.shape[1];
        EXPECT_EQ(c.log_depth_count, s.log_depth_count) << s.shape[1];
        EXPECT_EQ(c.special_prime_count, s.special) << s.shape[1];
        EXPECT_EQ(validation_message(c), "");
    }
    // Near misses: unequal sides, a side that is no power of two, the depth in last place, zeros,
    // two negative sides with a positive product, and INT_MIN, whose negation overflows. (256,
    // 128, 128) is refused as well, although the name GOLD8 yields log_width 8.
    const std::array<int32_t, 3> refused[] = {
        {256, 64, 32}, {256, 24, 24},  {128, 32, 32},   {256, 128, 128},   {32, 32, 256},           {0, 0, 0},
        {256, 0, 0},   {-256, 32, 32}, {256, -32, -32}, {INT_MIN, 32, 32}, {256, INT_MIN, INT_MIN}, {1, 1, 1},
    };
    for (const auto& shape : refused) {
        try {
            MorvoConfig::from_shape(shape);
            ADD_FAILURE() << shape[0] << " " << shape[1] << " " << shape[2];
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Not supported shape.");
        }
    }
}

TEST(MorvoConfig, FromTierNameInAnyCase) {
    const MorvoConfig gold = MorvoConfig::from_tier_name("GOLD8");
    EXPECT_EQ(gold.special_prime_count, 4);
    EXPECT_EQ(gold.log_width, 8);
    MorvoConfig expected;
    expected.log_width = 8;
    expected.special_prime_count = 4;
    // Comparing whole configs shows that this name changes nothing but the width and the special
    // prime count.
    EXPECT_EQ(gold, expected);
    EXPECT_EQ(MorvoConfig::from_tier_name("Iron11").log_depth_count, 2);
    EXPECT_EQ(MorvoConfig::from_tier_name("silver7").special_prime_count, 2);
    // Matching ignores case but nothing else: a tier without its number and a trailing blank are
    // both refused.
    for (const char* name : {"platinum9", "", "gold", "gold8 "}) {
        try {
            MorvoConfig::from_tier_name(name);
            ADD_FAILURE() << name;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Not supported tier name.");
        }
    }
}

}  // namespace
}  // namespace ostrel::fhe
