// link: ostrel_ckks_core
// Decoding's CRT reconstruction on real texts: at every level of a flat and a compact preset, the coefficients
// that prepare_decode hands to the FFT equal, bit for bit, the wide-integer formulas decoding used before its
// fixed-width kernels, for messages of unit size and for large ones (the latter past the few rows a small value
// is rebuilt from).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include "ckks_core/ckks_core_test_support.h"
#include "exec/rns_to_double_reference.h"
#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/core/decode_parameters.h"
#include "ostrel/data/key_data.h"
#include "ostrel/data/polynomial.h"
#include "ostrel/data/unit_texts.h"

namespace ostrel::fhe {
namespace {

struct Case {
    const char* name;
    SchemePreset preset;
    int log_n;
};

class DecodingValues : public testing::TestWithParam<Case> {};

TEST_P(DecodingValues, CoefficientsEqualTheWideIntegerFormulasAtEveryLevel) {
    CKKSEngineCore& c = test::core_for(GetParam().preset, GetParam().log_n);
    const int32_t top = c.parameters().computed_max_level();
    const auto secret = c.create_secret_key(top);
    const size_t slots = static_cast<size_t>(c.context().slot_count());
    for (const double bound : {1.0, std::ldexp(1.0, 60)}) {
        const auto values = test::random_reals(slots, bound, 7);
        for (int32_t l = 0; l <= top; ++l) {
            SCOPED_TRACE(testing::Message() << "level " << l << ", messages up to " << bound);
            auto pt = c.decrypt(*c.encrypt_with_secret_key(*c.encode(values, l, false, false), *secret), *secret);
            const int32_t g = c.chain_count_of(*pt);
            if (g < 2) continue;  // one row is centred without a CRT
            // prepare_decode reduces the plaintext's rows in place; the reference reads them afterwards.
            const auto prepared = c.prepare_decode(*pt);
            const uint64_t* moduli = c.context().moduli(pt->moduli_id(), false);
            const auto parameters = c.context().new_decode_parameters(g, pt->moduli_id());
            std::vector<const int64_t*> rows;
            for (int32_t i = 0; i < g; ++i) rows.push_back(c.view(*pt, 0)->row(i));
            const auto* q = reinterpret_cast<const int64_t*>(moduli);
            const double* got = prepared.coefficients->data();
            for (int64_t j = 0; j < c.context().fft_length(); ++j) {
                const double want =
                    parameters->leading_power_of_two()
                        ? test::reference_value_with_power_of_two(rows.data(), j, q, parameters->product(),
                                                                  parameters->crt_factors().data(),
                                                                  parameters->montgomery_constant(), g)
                        : test::reference_value(rows.data(), j, q, parameters->product(), parameters->half_product(),
                                                parameters->crt_factors().data(), parameters->montgomery_constant(), g);
                ASSERT_EQ(std::bit_cast<uint64_t>(got[j]), std::bit_cast<uint64_t>(want)) << "position " << j;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Presets, DecodingValues,
                         testing::Values(Case{"flat", SchemePreset::P6, 14}, Case{"compact", SchemePreset::P9, 14}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrel::fhe
