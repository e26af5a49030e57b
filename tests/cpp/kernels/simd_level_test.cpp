// link: ostrel_params
#include "ostrel/kernels/simd_level.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "ostrel/kernels/montgomery.h"

namespace ostrel::fhe {
namespace {

// Checks how the OSTREL_SIMD word picks a kernel tier and what happens when the word is refused.
// The table test passes a word and an invented CPU tier straight to parse_simd_setting, so its
// outcomes do not depend on the machine. The death tests take the whole route instead: a child
// process sets the variable, makes its first dispatch, and reports through its exit code. The
// variable must be set before that first dispatch.
bool same(SimdTier a, SimdTier b) { return a.level == b.level && a.ifma == b.ifma; }

TEST(SimdSetting, WordsPickTheirTierAndRefuseWhatTheCpuLacks) {
    // ifma has the same level as avx512 and differs only in the flag, so a comparison of levels
    // alone would miss a mix-up between the two.
    const SimdTier portable{SimdLevel::portable, false}, avx2{SimdLevel::avx2, false},
        avx512{SimdLevel::avx512, false}, ifma{SimdLevel::avx512, true};
    struct Case {
        const char* word;
        SimdTier cpu;
        SimdTier want;  // unused when refused is set
        const char* refused;
    };
    // An unset or empty word takes the CPU's own tier. Other words match exactly, so a capital
    // letter or a trailing space is refused as unknown, with a different message from a known word
    // the CPU cannot run.
    const Case cases[] = {
        {nullptr, ifma, ifma, nullptr},
        {"", avx2, avx2, nullptr},
        {"portable", ifma, portable, nullptr},
        {"avx2", avx512, avx2, nullptr},
        {"avx512", avx512, avx512, nullptr},
        // avx512 on an IFMA CPU turns the IFMA paths off.
        {"avx512", ifma, avx512, nullptr},
        {"ifma", ifma, ifma, nullptr},
        {"ifma", avx512, {}, "OSTREL_SIMD=ifma asks for a tier this CPU lacks (its best is avx512)"},
        {"avx512", avx2, {}, "OSTREL_SIMD=avx512 asks for a tier this CPU lacks (its best is avx2)"},
        {"avx2", portable, {}, "OSTREL_SIMD=avx2 asks for a tier this CPU lacks (its best is portable)"},
        {"AVX2", ifma, {}, "OSTREL_SIMD='AVX2' is not a kernel tier (portable, avx2, avx512 or ifma)"},
        {"avx512 ", ifma, {}, "OSTREL_SIMD='avx512 ' is not a kernel tier (portable, avx2, avx512 or ifma)"},
        {"best", ifma, {}, "OSTREL_SIMD='best' is not a kernel tier (portable, avx2, avx512 or ifma)"},
    };
    for (const Case& c : cases) {
        const std::string label = std::string(c.word ? c.word : "(unset)") + " on " + simd_tier_name(c.cpu);
        if (c.refused == nullptr) {
            EXPECT_TRUE(same(parse_simd_setting(c.word, c.cpu), c.want)) << label;
            continue;
        }
        try {
            parse_simd_setting(c.word, c.cpu);
            // ADD_FAILURE records the failure without leaving the loop, so the remaining cases
            // still run.
            ADD_FAILURE() << label << " was accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.refused) << label;
        }
    }
}

// The process reads OSTREL_SIMD once, so each setting runs in a child started afresh; these are its bodies.

// Exits with the number of refusals of two dispatches, each printed.
[[noreturn]] void dispatch_twice_under(const char* word) {
    setenv("OSTREL_SIMD", word, 1);
    int64_t a = 1, out = 0;
    int refusals = 0;
    // The second attempt shows that the refusal lasts: if the first throw left a usable fallback
    // behind, the second call would succeed and the exit code would be 1, not 2.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            mont_mult(&a, &a, &out, 97, 0, 1);
        } catch (const std::runtime_error& e) {
            std::fprintf(stderr, "%s\n", e.what());
            ++refusals;
        }
    }
    std::exit(refusals);
}

// Exits with 0 when the dispatched tier is the one asked for.
[[noreturn]] void check_dispatched_tier(const char* word, SimdLevel level) {
    setenv("OSTREL_SIMD", word, 1);
    // Both halves matter for the word avx512: on an IFMA CPU the level would match even if the
    // IFMA paths had stayed on.
    std::exit(supported_simd_level() == level && !supports_avx512_ifma() ? 0 : 1);
}

class SimdSettingDeathTest : public testing::Test {
protected:
    // The threadsafe style runs the test binary again for each child, so a setting already read in
    // the parent is not inherited.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SimdSettingDeathTest, ARefusedWordThrowsAtEveryDispatchAndNeverFallsBack) {
    EXPECT_EXIT(dispatch_twice_under("avx1024"), testing::ExitedWithCode(2),
                "OSTREL_SIMD='avx1024' is not a kernel tier");
}

TEST_F(SimdSettingDeathTest, AForcedTierIsTheOneDispatched) {
    EXPECT_EXIT(check_dispatched_tier("portable", SimdLevel::portable), testing::ExitedWithCode(0), "");
    // A CPU below avx512 refuses that word, so the second check can only run where the tier
    // exists.
    if (cpu_simd_level() < SimdLevel::avx512) return;
    EXPECT_EXIT(check_dispatched_tier("avx512", SimdLevel::avx512), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ostrel::fhe
