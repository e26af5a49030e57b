// link: ostrel_ckks_core
// Compact key switching on preset 27 at N = 2^16, four special primes: the power-of-two row inside a
// digit of several rows (mixed-radix steps modulo 2^k).
#include "ckks_core/compact_key_switching_support.h"

namespace ostrel::fhe::test {
namespace {

const Case kCases[] = {{SchemePreset::P27, 16, 4}};

INSTANTIATE_TEST_SUITE_P(Presets, CompactKeySwitching, testing::ValuesIn(kCases), case_name);

}  // namespace
}  // namespace ostrel::fhe::test
