// Transform forms, negation and automorphisms of the engine core: texts and polynomials into and out
// of NTT form, negation, and the rotations and conjugation of plaintexts and ciphertexts through the
// automorphism tables.
#include <memory>
#include <stdexcept>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/cuda/cuda_device.h"
#include "ostrel/ckks/core/text_factory.h"
#include "ostrel/data/permutation_parameters_2d.h"
#include "ostrel/data/polynomial.h"
#include "ostrel/data/unit_texts.h"

namespace ostrel::fhe {

namespace {

constexpr DataFlags without(DataFlags flags, DataFlags bits) { return flags_and(flags, flags_not(bits)); }

template <class Text>
std::unique_ptr<Text> ntt_text(CKKSEngineCore& core, const Text& x) {
    const int32_t ntt_basis = core.parameters().ntt_moduli_id(x.moduli_id());
    auto r = core.scratch(new_text<Text>(core, flags_or(x.flags(), data_flag::ntt), ntt_basis, x.polynomial_count()));
    for (int32_t i = 0; i < x.polynomial_count(); ++i)
        core.ntt_polynomial(core.view(x, i), core.view(*r, i), ntt_basis);
    if (core.parameters().compact()) r->set_compact_growth(1);
    return r.take();
}

template <class Text>
std::unique_ptr<Text> intt_text(CKKSEngineCore& core, const Text& x) {
    const int32_t coefficient_basis = core.parameters().intt_moduli_id(x.moduli_id());
    auto r =
        core.scratch(new_text<Text>(core, without(x.flags(), data_flag::ntt), coefficient_basis, x.polynomial_count()));
    for (int32_t i = 0; i < x.polynomial_count(); ++i)
        core.intt_polynomial(core.view(x, i), core.view(*r, i), coefficient_basis);
    if (core.parameters().compact()) r->set_compact_growth(0);
    // The inverse transform ran in the extension rows, which the coefficient basis leaves out.
    core.clear_rows_outside_basis(*r);
    return r.take();
}

// Every polynomial of x through the coefficient-form automorphism of the tables; the negated
// coefficients come back into [0, q).
template <class Text>
std::unique_ptr<Text> apply_automorphism(CKKSEngineCore& core, const RowTables& tables, const Text& x,
                                         PermutationParameters2D& index, PermutationParameters2D& sign) {
    const int32_t id = x.moduli_id();
    const int32_t rows = core.chain_count_of(x);
    auto r = core.scratch(new_text<Text>(core, x.flags(), id, x.polynomial_count()));
    for (int32_t i = 0; i < x.polynomial_count(); ++i) {
        ResiduePolynomial* ri = core.view(*r, i);
        core.rotate_polynomial_unsigned(core.view(x, i), ri, tables.indices(index), tables.indices(sign), id, rows);
    }
    core.raise_floor();
    return r.take();
}

}  // namespace

std::unique_ptr<UnitCiphertext> CKKSCoreTexts::ntt_ciphertext(const UnitCiphertext& x) { return ntt_text(*this, x); }

std::unique_ptr<UnitPlaintext> CKKSCoreTexts::ntt_plaintext(const UnitPlaintext& x) { return ntt_text(*this, x); }

std::unique_ptr<UnitCiphertext> CKKSCoreTexts::intt_ciphertext(const UnitCiphertext& x) { return intt_text(*this, x); }

std::unique_ptr<UnitPlaintext> CKKSCoreTexts::intt_plaintext(const UnitPlaintext& x) { return intt_text(*this, x); }

namespace {

// x's rows of basis `id` (flat layouts: a polynomial of a larger basis is read through its tail).
const ResiduePolynomial* rows_of(CKKSEngineCore& core, const ResiduePolynomial* x, int32_t id) {
    if (x->moduli_id() == id) return x;
    // Views are cached in the polynomial without changing its rows.
    return core.view_at(const_cast<ResiduePolynomial*>(x), id);
}

// Compact layouts re-lay the rows between a basis and its NTT form: the power-of-two rows become
// extension rows. A form change between such bases goes through scatter and gather.
bool relaid_out(const CKKSEngineCore& core, const ResiduePolynomial* x, int32_t id) {
    const CKKSParameters& p = core.parameters();
    return p.compact() && x->moduli_id() != id && p.ntt_moduli_id(p.intt_moduli_id(id)) != p.intt_moduli_id(id) &&
           (p.ntt_moduli_id(x->moduli_id()) == id || p.intt_moduli_id(x->moduli_id()) == id);
}

}  // namespace

void CKKSCoreTexts::ntt_polynomial(const ResiduePolynomial* x, ResiduePolynomial* y, int32_t ntt_id) {
    ResiduePolynomial* out = view_at(y, ntt_id);
    const int32_t rows = chain_count_of(out);
    const ResiduePolynomial* in = nullptr;
    if (relaid_out(*this, x, ntt_id)) {
        // Shared storage keeps the ordinary rows where the NTT basis reads them.
        scatter_ntt_rows(x, out, ntt_id, x->data() != out->data());
        in = out;
    } else {
        in = rows_of(*this, x, ntt_id);
    }
    // On the host executors each row enters and transforms while it is in cache (in "parallel" mode, one
    // task per row).
    if (steps().runs_host_steps()) {
        to_ntt_form(in, nullptr, out, ntt_id, rows);
        return;
    }
    to_montgomery(in, out, ntt_id, 0, rows, 0, 0);
    ntt(out, out, ntt_id, 0, rows, 0, 0);
}

ResiduePolynomial* CKKSCoreTexts::ntt_polynomial(ResiduePolynomial* x) {
    const int32_t ntt_basis = parameters_.ntt_moduli_id(x->moduli_id());
    ResiduePolynomial* y = view_at(x, ntt_basis);
    ntt_polynomial(x, y, ntt_basis);
    return y;
}

void CKKSCoreTexts::intt_polynomial(const ResiduePolynomial* x, ResiduePolynomial* y, int32_t coefficient_id) {
    if (relaid_out(*this, x, coefficient_id)) {
        // Transform in y's storage at x's basis, then rebuild the power-of-two rows in place.
        const int32_t ntt_basis = x->moduli_id();
        ResiduePolynomial* w = view_at(y, ntt_basis);
        const int32_t rows = parameters_.chain_count(ntt_basis, is_extended(x->flags()) != 0);
        intt(x, w, ntt_basis, 0, rows, 0, 0);
        mont_enter_exit(w, w, ntt_basis, 0, rows, 0, 0);
        gather_coefficient_rows(w, view_at(y, coefficient_id), ntt_basis, false);
        return;
    }
    const ResiduePolynomial* in = rows_of(*this, x, coefficient_id);
    ResiduePolynomial* out = view_at(y, coefficient_id);
    const int32_t rows = chain_count_of(out);
    if (steps().runs_host_steps()) {
        from_ntt_form(in, nullptr, out, coefficient_id, rows);
        return;
    }
    intt(in, out, coefficient_id, 0, rows, 0, 0);
    mont_enter_exit(out, out, coefficient_id, 0, rows, 0, 0);
}

ResiduePolynomial* CKKSCoreTexts::intt_polynomial(ResiduePolynomial* x) {
    const int32_t coefficient_basis = parameters_.intt_moduli_id(x->moduli_id());
    ResiduePolynomial* y = view_at(x, coefficient_basis);
    intt_polynomial(x, y, coefficient_basis);
    return y;
}

std::unique_ptr<UnitCiphertext> CKKSCoreTexts::negate(const UnitCiphertext& x) {
    const int32_t id = x.moduli_id();
    const int32_t rows = chain_count_of(x);
    const bool ntt_form = is_ntt(x.flags()) != 0;
    auto r = scratch(new_unit_ciphertext(x.flags(), id, x.polynomial_count()));
    for (int32_t i = 0; i < x.polynomial_count(); ++i) {
        // NTT-form values may still be lazy; coefficient-form ones are reduced.
        if (ntt_form)
            reduce_negate_make_unsigned(view(x, i), view(*r, i), id, rows);
        else
            negate_make_unsigned(view(x, i), view(*r, i), id, rows);
    }
    return r.take();
}

std::unique_ptr<UnitPlaintext> CKKSCoreTexts::rotate_plaintext(const UnitPlaintext& p, int32_t amount) {
    AutomorphismTables rotation = new_rotation_tables(amount);
    auto index = scratch(std::move(rotation.index));
    auto sign = scratch(std::move(rotation.sign));
    return apply_automorphism(*this, tables(), p, *index, *sign);
}

std::unique_ptr<UnitPlaintext> CKKSCoreTexts::conjugate_plaintext(const UnitPlaintext& p) {
    return rotate_plaintext(p, -1);
}

std::unique_ptr<UnitPlaintext> CKKSCoreTexts::rotate_plaintext_ntt(const UnitPlaintext& p, int32_t amount) {
    auto table = scratch(new_permutation_parameters(amount));

    const int32_t rows = chain_count_of(p);
    auto r = scratch(new_unit_plaintext(p.flags(), p.moduli_id(), p.polynomial_count()));
    for (int32_t i = 0; i < p.polynomial_count(); ++i)
        permute_polynomial(view(p, i), view(*r, i), tables().indices(*table), rows);
    return r.take();
}

std::unique_ptr<UnitPlaintext> CKKSCoreTexts::conjugate_plaintext_ntt(const UnitPlaintext& p) {
    return rotate_plaintext_ntt(p, -1);
}

std::unique_ptr<UnitCiphertext> CKKSCoreTexts::automorphism(const UnitCiphertext& x, PermutationParameters2D& index,
                                                            PermutationParameters2D& sign) {
    return apply_automorphism(*this, tables(), x, index, sign);
}

std::unique_ptr<PermutationParameters2D> CKKSCoreTexts::new_permutation_parameters(int32_t amount) {
    std::unique_ptr<PermutationParameters2D> table = context_.new_ntt_rotation_table(amount);
    if (const auto device = limbs().memory_device()) table->to_cuda(device->device_id);
    return table;
}

AutomorphismTables CKKSCoreTexts::new_rotation_tables(int32_t amount) {
    AutomorphismTables tables = context_.new_automorphism_tables(amount);
    if (const auto device = limbs().memory_device()) {
        tables.sign->to_cuda(device->device_id);
        tables.index->to_cuda(device->device_id);
    }
    return tables;
}

}  // namespace ostrel::fhe
