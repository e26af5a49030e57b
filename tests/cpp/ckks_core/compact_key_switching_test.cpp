// link: ostrel_ckks_core
// Compact key switching on preset 9 at N = 2^14, one special prime: single-row digits, the power-of-two
// row a digit of its own; the whole chain.
#include "ckks_core/compact_key_switching_support.h"

namespace ostrel::fhe::test {
namespace {

const Case kCases[] = {{SchemePreset::P9, 14, 1}};

INSTANTIATE_TEST_SUITE_P(Presets, CompactKeySwitching, testing::ValuesIn(kCases), case_name);

}  // namespace
}  // namespace ostrel::fhe::test
