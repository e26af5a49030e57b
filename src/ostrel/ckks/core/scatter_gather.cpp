// The compact layouts' re-layout between a coefficient basis and its NTT basis: a power-of-two row is
// carried in NTT form by a segment of one to three extension primes (scatter), and rebuilt from them
// by CRT (gather); coefficient reduction brings grown extension rows back to their exact value.
#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/core/row_range.h"
#include "ostrel/data/polynomial.h"
#include "ostrel/data/unit_texts.h"
#include "ostrel/kernels/dcheck.h"

namespace ostrel::fhe {

namespace {

// Where the ordinary rows of a coefficient basis sit in its NTT basis: the rows before the
// extension rows and the rows after them.
struct OrdinaryRows {
    int32_t flex_rows = 0;    // power-of-two rows leading the coefficient basis
    int32_t before = 0;       // NTT rows 0 .. before - 1 = coefficient rows flex_rows ..
    int32_t after_start = 0;  // first NTT row after the extension rows
};

OrdinaryRows ordinary_rows(const CKKSParameters& parameters, int32_t ntt_basis) {
    OrdinaryRows o;
    o.flex_rows = static_cast<int32_t>(parameters.flex_segments(ntt_basis).size());
    const std::vector<int32_t> ext = parameters.extension_prime_indices(ntt_basis);
    if (!ext.empty()) {
        o.before = ext.front();
        o.after_start = ext.back() + 1;
    }
    return o;
}

// The extension rows of a segment follow one another: the kernels take the first and a count.
[[maybe_unused]] bool consecutive(const std::vector<int32_t>& rows) {
    for (size_t i = 1; i < rows.size(); ++i)
        if (rows[i] != rows[0] + static_cast<int32_t>(i)) return false;
    return true;
}

template <class Text>
void reduce_text(CKKSEngineCore& core, Text& x) {
    for (int32_t i = 0; i < x.polynomial_count(); ++i) core.reduce_polynomial(core.view(x, i), x.moduli_id());
    x.set_compact_growth(1);
}

}  // namespace

void CKKSCoreTexts::scatter_ntt_rows(const ResiduePolynomial* x, ResiduePolynomial* y, int32_t ntt_basis, bool copy) {
    raise_floor();
    for (const FlexSegment& s : parameters_.flex_segments(ntt_basis)) {
        if (s.rows.empty()) continue;
        OSTREL_DCHECK(consecutive(s.rows));
        const RowRange extension{.first = s.rows.front(), .count = static_cast<int32_t>(s.rows.size())};
        tile_unsigned(x, y, ntt_basis, extension.first, extension.count, s.position, extension.first);
    }
    if (!copy) return;
    const OrdinaryRows o = ordinary_rows(parameters_, ntt_basis);
    const int32_t rows = chain_count_of(y);
    if (o.after_start == 0) {
        copy_rows(x, y, rows, o.flex_rows, 0);
        return;
    }
    copy_rows(x, y, o.before, o.flex_rows, 0);
    copy_rows(x, y, rows - o.after_start, o.flex_rows + o.before, o.after_start);
}

void CKKSCoreTexts::gather_coefficient_rows(const ResiduePolynomial* w, ResiduePolynomial* y, int32_t ntt_basis,
                                            bool copy) {
    raise_floor();
    power_of_two_from_rns_chains(w, y, ntt_basis);
    if (!copy) return;
    const OrdinaryRows o = ordinary_rows(parameters_, ntt_basis);
    const int32_t rows = chain_count_of(w);
    if (o.after_start == 0) {
        copy_rows(w, y, rows, 0, o.flex_rows);
        return;
    }
    copy_rows(w, y, o.before, 0, o.flex_rows);
    copy_rows(w, y, rows - o.after_start, o.after_start, o.flex_rows + o.before);
}

void CKKSCoreTexts::power_of_two_from_rns_chains(const ResiduePolynomial* w, ResiduePolynomial* y, int32_t ntt_basis) {
    const int32_t coefficient_basis = parameters_.intt_moduli_id(ntt_basis);
    for (const FlexSegment& s : parameters_.flex_segments(ntt_basis)) {
        if (s.rows.empty()) continue;
        // The CRT kernels read one to three consecutive rows from `first` on.
        OSTREL_DCHECK(s.rows.size() <= 3 && consecutive(s.rows));
        const int32_t first = s.rows.front();
        // The constants in the executor's memory: the device copies in the GPU modes.
        const uint64_t* m = steps().table_at(BasisTable::moduli, {coefficient_basis, s.position});
        const LimbTables chains = steps().tables_at({ntt_basis, first}, reads_q | reads_q_prime | reads_half_q);
        const uint64_t *q = chains.q, *q_prime = chains.q_prime, *half = chains.half_q;
        switch (s.rows.size()) {
            case 1:
                steps().add_power_of_two_from_1_rns_chain(w, y, m, q, half, first, s.position);
                break;
            case 2:
                steps().add_power_of_two_from_2_rns_chains(w, y, m, q, q_prime, half,
                                                           tables().flex_crt_inverses(s.exponent),
                                                           tables().flex_crt_residues(s.exponent), first, s.position);
                break;
            default:
                steps().add_power_of_two_from_3_rns_chains(w, y, m, q, q_prime, half,
                                                           tables().flex_crt_inverses(s.exponent),
                                                           tables().flex_crt_residues(s.exponent), first, s.position);
                break;
        }
    }
}

void CKKSCoreTexts::reduce_polynomial(ResiduePolynomial* p, int32_t ntt_basis) {
    const int32_t coefficient_basis = parameters_.intt_moduli_id(ntt_basis);
    if (coefficient_basis == ntt_basis) return;
    const std::vector<FlexSegment> segments = parameters_.flex_segments(ntt_basis);
    for (const FlexSegment& s : segments) {
        if (s.rows.empty()) continue;
        const RowRange extension{.first = s.rows.front(), .count = static_cast<int32_t>(s.rows.size())};
        intt(p, p, ntt_basis, extension.first, extension.count, extension.first, extension.first);
        mont_enter_exit(p, p, ntt_basis, extension.first, extension.count, extension.first, extension.first);
    }
    // The coefficient view shares p's storage: only the power-of-two rows and the extension rows move.
    ResiduePolynomial* coefficients = view_at(p, coefficient_basis);
    gather_coefficient_rows(p, coefficients, ntt_basis, false);
    scatter_ntt_rows(coefficients, p, ntt_basis, false);
    for (const FlexSegment& s : segments) {
        if (s.rows.empty()) continue;
        const RowRange extension{.first = s.rows.front(), .count = static_cast<int32_t>(s.rows.size())};
        to_montgomery(p, p, ntt_basis, extension.first, extension.count, extension.first, extension.first);
        ntt(p, p, ntt_basis, extension.first, extension.count, extension.first, extension.first);
    }
}

void CKKSCoreTexts::reduce_coefficients(UnitCiphertext& x) { reduce_text(*this, x); }

void CKKSCoreTexts::reduce_coefficients(UnitPlaintext& x) { reduce_text(*this, x); }

}  // namespace ostrel::fhe
