// Sampling and key generation of the CKKS engine core: uniform, ternary, sparse ternary and Gaussian rows
// from the core's sampler, and the secret, public and multiparty public keys built from them in NTT form.
#include <algorithm>
#include <stdexcept>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/cuda/cuda_device.h"
#include "ostrel/ckks/core/residue_forms.h"
#include "ostrel/data/key_data.h"
#include "ostrel/data/polynomial.h"

namespace ostrel::fhe {

// ---- Sampling ----

std::unique_ptr<Polynomial> CKKSCoreTexts::sample_uniform_polynomial(uint64_t bound, int64_t offset) {
    // The row stays in a scratch holder while the step is added, and take() then hands ownership
    // to the caller. It carries plain integers with no modulus, so callers lift it into a basis
    // before doing arithmetic with it.
    auto row = scratch(new_integer_row());
    steps().add_uniform(row.get(), sampler_, bound, offset, context_.coeff_count(), 0);
    return row.take();
}

std::unique_ptr<Polynomial> CKKSCoreTexts::sample_binary() { return sample_uniform_polynomial(2, 0); }

// Bound 3 draws 0, 1 or 2, and the offset of -1 shifts these to -1, 0 or 1.
std::unique_ptr<Polynomial> CKKSCoreTexts::sample_ternary() { return sample_uniform_polynomial(3, -1); }

void CKKSCoreTexts::sample_uniform_residues(ResiduePolynomial* polynomial, int32_t id, bool extended) {
    // Every row is drawn on its own below its own modulus. By the Chinese remainder theorem the
    // rows together are uniform modulo the product of coprime moduli, so no residue has to be
    // derived from another row.
    const int32_t rows = parameters_.chain_count(id, extended);
    const uint64_t* moduli = context_.moduli(id, false);
    for (int32_t i = 0; i < rows; ++i)
        steps().add_uniform(polynomial, sampler_, moduli[i], 0, context_.coeff_count(), i);
}

std::unique_ptr<Polynomial> CKKSCoreTexts::sample_positions(int32_t h) {
    // h may reach N, so the h + 1 draws need a row longer than N.
    const int32_t n = context_.coeff_count();
    // With N = 8, h = 8 needs 9 words, while h = 3 still gets the usual 8.
    auto row = scratch(new_polynomial(0, 1, data_flag::light, std::max(n, h + 1)));
    steps().add_uniform(row.get(), sampler_, static_cast<uint64_t>(n), 0, int64_t{h} + 1, 0);
    return row.take();
}

std::unique_ptr<Polynomial> CKKSCoreTexts::sample_sparse_ternary(int32_t h) {
    // The weight is not checked here: create_sparse_secret_key admits only 1 to N before it calls
    // this.
    auto positions = scratch(sample_positions(h));
    auto row = scratch(new_integer_row());
    steps().add_sparse_ternary(positions.get(), row.get(), h);
    return row.take();
}

std::unique_ptr<Polynomial> CKKSCoreTexts::sample_gaussian() {
    const int32_t n = context_.coeff_count();
    auto row = scratch(new_integer_row());
    steps().add_discrete_gaussian(row.get(), sampler_, n);
    return row.take();
}

// ---- Secret keys ----

namespace {

// A signed row into NTT form in `p` (the NTT basis). Compact layouts lift it into the coefficient basis
// of that NTT basis first, so that every power-of-two row holds its non-negative residue before the
// extension primes take it over; flat layouts lift it straight into the rows of the NTT basis.
void lift_key_row(CKKSEngineCore& core, const ResiduePolynomial* row, ResiduePolynomial* p, int32_t coefficient_basis,
                  int32_t ntt_basis) {
    const CKKSParameters& parameters = core.parameters();
    // Equal bases mean that the NTT form keeps the rows of the coefficient basis, so there are no
    // extension primes to fill and the direct lift is enough.
    if (!parameters.compact() || coefficient_basis == ntt_basis) {
        lift_into_ntt_form(core, row, p, ntt_basis, core.chain_count_of(p));
        return;
    }
    // The coefficient rows are a view of p itself, so the transform below turns the key from one
    // layout into the other without a second polynomial.
    ResiduePolynomial* coefficients = core.view_at(p, coefficient_basis);
    // The row count follows the flags of p: an extended key gets its special-prime rows here too.
    const int32_t rows = parameters.chain_count(coefficient_basis, is_extended(p->flags()) != 0);
    // A coefficient of -1 becomes q - 1 in the row of modulus q, for example 16 for q = 17 and 2^k
    // - 1 in a power-of-two row.
    core.tile_unsigned(row, coefficients, coefficient_basis, 0, rows, 0, 0);
    core.ntt_polynomial(coefficients, p, ntt_basis);
}

// Compact layouts: (e - a s, a) formed in the full key basis, where every power-of-two modulus of the
// levels below has its extension primes, and stored in the rows of its NTT form (the slim basis).
std::unique_ptr<PublicKey> compact_public_key(CKKSEngineCore& core, const SecretKey& secret_key, int32_t level) {
    const CKKSParameters& parameters = core.parameters();
    const int32_t full_key_basis = core.level_full_key_moduli_id(level);
    const int32_t full_key_ntt_basis = core.level_full_key_ntt_moduli_id(level);
    const int32_t slim_basis = core.level_full_key_ntt_slim_moduli_id(level);
    const int32_t rows = parameters.chain_count(full_key_ntt_basis, false);
    // The error is drawn before the mask, as in the flat path of create_public_key. Both come from
    // the same sampler, so keep this order if the draws are to stay the same.
    auto e = core.scratch(core.sample_gaussian());
    auto x = core.scratch(core.new_basis_polynomial(full_key_ntt_basis));
    auto y = core.scratch(core.new_basis_polynomial(full_key_ntt_basis));
    auto h = core.scratch(core.new_basis_polynomial(full_key_basis));
    ResiduePolynomial* error = core.view_at(h.get(), full_key_basis);
    core.tile_unsigned(e.get(), error, full_key_basis, 0, parameters.chain_count(full_key_basis, false), 0, 0);
    core.ntt_polynomial(error, error, full_key_ntt_basis);
    // The transform above wrote its result over its input, so the view is taken again: the old one
    // would still read these words by the rows of the coefficient basis.
    error = core.view_at(h.get(), full_key_ntt_basis);
    ResiduePolynomial* mask = core.view_at(y.get(), full_key_basis);
    // The mask is drawn as coefficients, not directly in NTT rows, because the extension rows of
    // one power-of-two modulus must all carry the same integer. Independent draws in those rows
    // would not come from a single residue.
    core.sample_uniform_residues(mask, full_key_basis, false);
    core.ntt_polynomial(mask, y.get(), full_key_ntt_basis);
    mask = core.view_at(y.get(), full_key_ntt_basis);
    ResiduePolynomial* product = core.view_at(x.get(), full_key_ntt_basis);
    core.mont_mult(mask, core.view_at(secret_key, 0, full_key_ntt_basis), product, full_key_ntt_basis, rows, 0, 0);
    // The extension rows grew with the product: bring them back to the power-of-two residues.
    core.reduce_polynomial(product, full_key_ntt_basis);
    core.mont_sub_reduce(error, product, product, full_key_ntt_basis, rows);

    auto key = core.scratch(core.new_public_key(data_flag::ntt, slim_basis, 2));
    // Only the leading rows are kept, for both polynomials alike. This relies on the slim basis
    // being the first rows of the full key NTT basis, in the same order.
    const int32_t stored = parameters.chain_count(slim_basis, false);
    core.copy_rows(product, CKKSEngineCore::polynomial_of(*key, 0), stored, 0, 0);
    core.copy_rows(mask, CKKSEngineCore::polynomial_of(*key, 1), stored, 0, 0);
    return key.take();
}

}  // namespace

std::unique_ptr<SecretKey> CKKSCoreTexts::create_secret_key(int32_t level) {
    // The key lives in the full key NTT basis because compact_public_key reads it there; the flat
    // paths view the same key at the basis of their level.
    const int32_t id = level_full_key_ntt_moduli_id(level);
    auto key = scratch(new_secret_key(data_flag::ntt | data_flag::extended, id, 1));
    auto u = scratch(sample_ternary());
    lift_key_row(*this, u.get(), polynomial_of(*key, 0), level_full_key_moduli_id(level), id);
    return key.take();
}

std::unique_ptr<SecretKey> CKKSCoreTexts::create_custom_secret_key(const int64_t* values, int32_t level) {
    const int32_t id = level_moduli_id(level);
    auto key = scratch(new_secret_key(data_flag::ntt | data_flag::extended, id, 1));
    auto t = scratch(new_integer_row());
    // The caller's array is read as one row, so it must hold a signed value for each coefficient.
    // The values are taken as given and not limited to -1, 0 and 1.
    copy_from_host(values, t.get(), 1);
    lift_into_ntt_form(*this, t.get(), polynomial_of(*key, 0), id, parameters_.chain_count(id, true));
    return key.take();
}

std::unique_ptr<SecretKey> CKKSCoreTexts::create_sparse_secret_key(int32_t h, int32_t level) {
    // Both checks come before any allocation or draw, so a rejected weight leaves the sampler
    // untouched. A weight equal to N is accepted.
    if (h > context_.coeff_count())
        throw std::runtime_error(
            "Create Sparse Secret Key: the given hamming weight is bigger than the coefficient count.");
    // The placement reduces a draw modulo h.
    if (h < 1) throw std::runtime_error("Create Sparse Secret Key: the given hamming weight must be at least 1.");

    // The placement runs on the host whatever the mode.
    const int32_t id = level_full_key_ntt_moduli_id(level);
    // The holder starts empty outside the block because the key must outlive the host scope, yet
    // has to be allocated within it.
    auto key = scratch(std::unique_ptr<SecretKey>());
    {
        // Declared first in the block, so it is destroyed last: the scratch row t is released
        // while host execution is still in force.
        const HostExecution host(*this);
        key.reset(new_secret_key(data_flag::ntt | data_flag::sparse | data_flag::extended, id, 1));
        auto t = scratch(sample_sparse_ternary(h));
        lift_key_row(*this, t.get(), polynomial_of(*key, 0), level_full_key_moduli_id(level), id);
    }
    // Host execution has ended here, so this sees the engine's own memory again and moves the
    // finished key to its device, if it has one.
    if (const auto device = limbs().memory_device()) key->to_cuda(device->device_id);
    return key.take();
}

// ---- Public keys ----

std::unique_ptr<PublicKey> CKKSCoreTexts::create_public_key(const SecretKey& secret_key, int32_t level) {
    if (parameters_.compact()) return compact_public_key(*this, secret_key, level);
    const int32_t id = level_moduli_id(level);
    const int32_t rows = parameters_.chain_count(id, false);
    auto e = scratch(sample_gaussian());
    auto key = scratch(new_public_key(data_flag::ntt, id, 2));
    auto error = scratch(new_basis_polynomial(id));
    lift_into_ntt_form(*this, e.get(), error.get(), id, rows);
    ResiduePolynomial* b = polynomial_of(*key, 0);
    ResiduePolynomial* a = polynomial_of(*key, 1);
    // The mask is drawn straight into the NTT rows without a transform: for prime moduli the NTT
    // is a bijection, so uniform values are uniform in either form.
    sample_uniform_residues(a, id, false);
    mont_mult(a, view_at(secret_key, 0, id), b, id, rows, 0, 0);
    // b holds a s until this step overwrites it with e - a s, so that b + a s = e. With q = 17, a
    // = 5, s = 16 (that is, -1) and e = 2, a s is 12 and b becomes 7; 7 + 12 = 19, which is 2
    // again.
    mont_sub_reduce(error.get(), b, b, id, rows);
    return key.take();
}

std::unique_ptr<PublicKeyA> CKKSCoreTexts::create_public_key_a(int32_t level) {
    const int32_t id = level_moduli_id(level);
    auto key = scratch(new_public_key_a(data_flag::ntt | data_flag::extended, id, 1));
    // The special-prime rows are drawn as well, since create_public_key_b multiplies over the
    // extended chain.
    sample_uniform_residues(polynomial_of(*key, 0), id, true);
    return key.take();
}

std::unique_ptr<PublicKeyB> CKKSCoreTexts::create_public_key_b(const SecretKey& secret_key, const PublicKeyA& a,
                                                               int32_t level) {
    const int32_t id = level_moduli_id(level);
    const int32_t rows = parameters_.chain_count(id, true);
    auto key = scratch(new_public_key_b(data_flag::ntt | data_flag::extended, id, 1));
    // Each share takes a fresh error, while a comes from the caller and must be the same
    // polynomial for all parties whose shares are to be combined.
    auto e = scratch(sample_gaussian());
    auto error = scratch(new_extended_polynomial(id));
    lift_into_ntt_form(*this, e.get(), error.get(), id, rows);
    ResiduePolynomial* b = polynomial_of(*key, 0);
    mont_mult(view_at(a, 0, id), view_at(secret_key, 0, id), b, id, rows, 0, 0);
    mont_sub_reduce(error.get(), b, b, id, rows);
    return key.take();
}

std::unique_ptr<PublicKey> CKKSCoreTexts::create_multiparty_public_key(const std::vector<const PublicKeyB*>& shares,
                                                                       const PublicKeyA& a, int32_t level) {
    const int32_t id = level_moduli_id(level);
    const int32_t rows = parameters_.chain_count(id, true);
    auto key = scratch(new_public_key(data_flag::ntt | data_flag::multiparty | data_flag::extended, id, 2));
    ResiduePolynomial* b = polynomial_of(*key, 0);
    // The mask is copied, not summed: with b_i = e_i - a s_i, the sum of the shares is the sum of
    // the errors minus a times the sum of the secrets, which pairs with the one shared a.
    copy_rows(view_at(a, 0, id), polynomial_of(*key, 1), rows, 0, 0);
    // The first share seeds the sum, so the list must hold at least one share and no null
    // pointers.
    copy_rows(view_at(*shares.front(), 0, id), b, rows, 0, 0);
    // Reducing at every addition keeps the words from growing with the number of parties: modulo
    // 17, shares 10, 12 and 15 give 5 and then 3.
    for (size_t i = 1; i < shares.size(); ++i) mont_add_reduce(b, view_at(*shares[i], 0, id), b, id, rows, 0, 0, 0);
    return key.take();
}

}  // namespace ostrel::fhe
