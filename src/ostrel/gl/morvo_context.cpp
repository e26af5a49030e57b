/*
 * Precomputes the tables a GL engine needs for its prime chain and hands them out as plain word
 * pointers. The constructor fills the host tables, with per-prime rows laid end to end in chain
 * order so that a row is found by its length. to_device copies them to one GPU, after which a flag
 * selects host or device addresses; free_device_tables undoes the copy and also runs on
 * destruction. Permutation tables and multipliers are built anew on each call and belong to the
 * caller.
 */
#include "ostrel/gl/morvo_context.h"

#include <cmath>
#include <map>
#include <numbers>
#include <stdexcept>

#include "ostrel/cuda/cuda_device.h"
#include "ostrel/gl/decode_parameters_4d.h"
#include "ostrel/gl/multiplier_4d.h"
#include "ostrel/gl/ntt_modulus_4d.h"
#include "ostrel/gl/permutation_parameters_4d.h"
#include "ostrel/kernels/automorphism.h"
#include "ostrel/kernels/ntt.h"
#include "ostrel/kernels/simd_level.h"
#include "ostrel/params/modular.h"
#include "ostrel/params/wide_uint.h"

namespace ostrel::fhe {

namespace {

int64_t s64(uint64_t x) { return static_cast<int64_t>(x); }

uint64_t montgomery_of(uint64_t x, uint64_t q, uint64_t R) {
    return static_cast<uint64_t>(mul_mod(s64(x % q), s64(R % q), s64(q)));
}

// (a^-1 mod q) R mod q.
uint64_t montgomery_inverse(uint64_t a, uint64_t q, uint64_t R) {
    return montgomery_of(static_cast<uint64_t>(mod_inverse(s64(a % q), s64(q))), q, R);
}

}  // namespace

// Position 0 holds 0 and position k + 1 holds g^k mod p: 0, 1, 2, 4, 3 for p = 5 and g = 2. A
// quadratic non-residue generates all nonzero residues because p - 1 is a power of two here.
std::vector<uint64_t> generator_power_table(int32_t p, int32_t count) {
    const auto g = static_cast<uint64_t>(find_quadratic_non_residue(p));
    std::vector<uint64_t> out{0};
    const std::vector<uint64_t> powers = power_table(g, p, count);
    out.insert(out.end(), powers.begin(), powers.end());
    return out;
}

// Position k + 1 holds g^-k, so equal positions in the two tables are inverse residues: 0, 1, 3,
// 4, 2 for p = 5 and g = 2.
std::vector<uint64_t> generator_inverse_power_table(int32_t p, int32_t count) {
    const int64_t g = find_quadratic_non_residue(p);
    std::vector<uint64_t> out{0};
    const std::vector<uint64_t> powers = power_table(static_cast<uint64_t>(mod_inverse(g, p)), p, count);
    out.insert(out.end(), powers.begin(), powers.end());
    return out;
}

// Entry (i, j) is w^(j g^i) with w = exp(2 pi sqrt(-1) / p), so row i evaluates a polynomial of p
// - 1 coefficients at w^(g^i). These points are distinct, which makes the matrix invertible. With
// p = 5 and g = 2, row 1 steps by 144 degrees.
ComplexMatrix make_depth_matrix(int32_t p) {
    const auto g = static_cast<int64_t>(find_quadratic_non_residue(p));
    const double step = 2 * std::numbers::pi / p;
    const int32_t n = p - 1;
    ComplexMatrix m(n, std::vector<std::complex<double>>(n));
    int64_t e = 1;
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j < n; ++j) {
            const double angle = static_cast<double>(j * e) * step;
            m[i][j] = {std::cos(angle), std::sin(angle)};
        }
        e = e * g % p;
    }
    return m;
}

// Gauss-Jordan elimination on a copy: the row operations that turn a into the identity turn b from
// the identity into the inverse. The input must be square. Taking the largest entry as pivot
// limits rounding error.
ComplexMatrix invert_complex_matrix(const ComplexMatrix& input) {
    ComplexMatrix a = input;
    const size_t n = a.size();
    ComplexMatrix b(n, std::vector<std::complex<double>>(n));
    for (size_t i = 0; i < n; ++i) b[i][i] = 1.0;
    for (size_t c = 0; c < n; ++c) {
        size_t pivot = c;
        double largest = std::abs(a[c][c]);
        for (size_t r = c + 1; r < n; ++r) {
            const double m = std::abs(a[r][c]);
            if (m > largest) {
                largest = m;
                pivot = r;
            }
        }
        // Written as a negated comparison so that a NaN pivot throws too; a test for largest <=
        // 0x1p-52 would let it through.
        if (!(largest > 0x1p-52)) throw std::runtime_error("invert: singular matrix (pivot ~ 0)");
        std::swap(a[c], a[pivot]);
        std::swap(b[c], b[pivot]);
        // Copied because the loop overwrites a[c][c] at j = c while later columns still need the
        // old pivot; factor below is copied likewise.
        const std::complex<double> value = a[c][c];
        for (size_t j = 0; j < n; ++j) {
            a[c][j] /= value;
            b[c][j] /= value;
        }
        for (size_t r = 0; r < n; ++r) {
            if (r == c) continue;
            const std::complex<double> factor = a[r][c];
            if (factor == 0.0) continue;  // NaN compares unequal and is eliminated like any value
            for (size_t j = 0; j < n; ++j) {
                a[r][j] -= factor * a[c][j];
                b[r][j] -= factor * b[c][j];
            }
        }
    }
    return b;
}

MorvoContext::MorvoContext(const MorvoConfig& config) : MorvoParameters(config) {
    // A refused OSTREL_SIMD stops the engine here, before any kernel runs on a worker.
    supported_simd_level();
    const int32_t w = width();
    const int32_t h = height();
    const int32_t p = depth_length();
    const int32_t d = p - 1;
    const int32_t a = scale_prime_count();
    const int32_t top = top_chain_count();
    const std::vector<uint64_t>& chain = prime_chain();
    const int32_t n = static_cast<int32_t>(chain.size());
    const double delta = default_scale();

    scale_factors_ = level_scale_factors();
    const std::vector<int32_t> width_order = inverse_twiddle_order(log_width());

    generator_ = static_cast<int32_t>(find_quadratic_non_residue(p));
    host(Table::generator_powers) = generator_power_table(p, d);
    host(Table::generator_inverse_powers) = generator_inverse_power_table(p, d);
    {
        const std::vector<uint64_t>& gp = host(Table::generator_powers);
        const std::vector<uint64_t>& gip = host(Table::generator_inverse_powers);
        // Pairing equal positions gives a table indexed by the residue itself, with 0 mapped to 0:
        // 0, 1, 3, 2, 4 for p = 5.
        std::vector<uint64_t> inverses(p);
        for (int32_t pos = 0; pos < p; ++pos) inverses[gp[pos]] = gip[pos];
        host(Table::residue_inverses) = std::move(inverses);
    }

    depth_matrix_ = make_depth_matrix(p);
    depth_matrix_inverse_ = invert_complex_matrix(depth_matrix_);

    // Row lengths of the per-prime tables.
    row_lengths_.fill(1);
    // Tables not named below keep length 1. A length set here must equal the number of words
    // appended per prime, or table_row would address the wrong prime.
    row_lengths_[static_cast<int>(Table::width_twiddles)] = w - 1;
    row_lengths_[static_cast<int>(Table::width_inverse_twiddles)] = w - 1;
    row_lengths_[static_cast<int>(Table::height_twiddles)] = h - 1;
    row_lengths_[static_cast<int>(Table::height_inverse_twiddles)] = h - 1;
    row_lengths_[static_cast<int>(Table::depth_twiddles)] = d - 1;
    row_lengths_[static_cast<int>(Table::depth_inverse_twiddles)] = d - 1;
    for (Table t :
         {Table::twist_powers, Table::twist_inverse_powers, Table::twist_cube_powers, Table::twist_cube_inverse_powers})
        row_lengths_[static_cast<int>(t)] = h;
    for (Table t : {Table::rader_kernel, Table::rader_kernel_by_residue, Table::rader_inverse_kernel,
                    Table::rader_inverse_kernel_by_residue})
        row_lengths_[static_cast<int>(t)] = d;
    // These three are single rows shared by the whole chain, so table_row reaches them with first
    // and offset at 0.
    for (Table t : {Table::generator_powers, Table::generator_inverse_powers, Table::residue_inverses})
        row_lengths_[static_cast<int>(t)] = p;

    // Per-prime tables; a prime that occurs twice is built once.
    std::map<uint64_t, NTTModulus4D> built;
    const std::vector<uint64_t>& gip = host(Table::generator_inverse_powers);
    const std::vector<uint64_t>& gp = host(Table::generator_powers);
    for (const uint64_t q : chain) {
        auto it = built.find(q);
        if (it == built.end())
            it = built.emplace(q, NTTModulus4D(q, kR, log_width(), w, log_depth_count(), p, width_order, gip)).first;
        const NTTModulus4D& m = it->second;
        auto append = [this](Table t, const std::vector<uint64_t>& row) {
            auto& v = host(t);
            v.insert(v.end(), row.begin(), row.end());
        };
        host(Table::moduli).push_back(m.q);
        host(Table::montgomery_constants).push_back(m.q_prime);
        host(Table::double_moduli).push_back(m.two_q);
        host(Table::half_moduli).push_back(m.half_q);
        host(Table::r_squared).push_back(m.r_squared);
        host(Table::half_inverses).push_back(m.half_inverse);
        host(Table::width_inverses).push_back(m.width_inverse);
        host(Table::height_inverses).push_back(m.height_inverse);
        host(Table::depth_length_inverses).push_back(m.depth_length_inverse);
        host(Table::depth_count_inverses).push_back(m.depth_count_inverse);
        host(Table::double_depth_length_inverses).push_back(m.double_depth_length_inverse);
        host(Table::height_over_double_depth_length).push_back(m.height_over_double_depth_length);
        host(Table::width_depth_length_inverses).push_back(m.width_depth_length_inverse);
        host(Table::limb_size_inverses).push_back(m.limb_size_inverse);
        host(Table::first_width_twiddles).push_back(m.first_width_twiddle);
        host(Table::last_width_inverse_twiddles).push_back(m.last_width_inverse_twiddle);
        append(Table::width_twiddles, m.width_twiddles);
        append(Table::width_inverse_twiddles, m.width_inverse_twiddles);
        append(Table::height_twiddles, m.height_twiddles);
        append(Table::height_inverse_twiddles, m.height_inverse_twiddles);
        append(Table::depth_twiddles, m.depth_twiddles);
        append(Table::depth_inverse_twiddles, m.depth_inverse_twiddles);
        append(Table::twist_powers, m.twist_powers);
        append(Table::twist_inverse_powers, m.twist_inverse_powers);
        append(Table::twist_cube_powers, m.twist_cube_powers);
        append(Table::twist_cube_inverse_powers, m.twist_cube_inverse_powers);
        // The kernels are in generator-exponent order; the by-residue rows put exponent k at g^k - 1.
        std::vector<uint64_t> by_residue(d);
        std::vector<uint64_t> inverse_by_residue(d);
        // gp[k + 1] is g^k and never 0, so each slot from 0 to d - 1 is written once. With p = 5
        // and g = 2, exponent 3 is residue 3 and goes to slot 2.
        for (int32_t k = 0; k < d; ++k) {
            by_residue[gp[k + 1] - 1] = m.rader_kernel[k];
            inverse_by_residue[gp[k + 1] - 1] = m.rader_inverse_kernel[k];
        }
        append(Table::rader_kernel, m.rader_kernel);
        append(Table::rader_kernel_by_residue, by_residue);
        append(Table::rader_inverse_kernel, m.rader_inverse_kernel);
        append(Table::rader_inverse_kernel_by_residue, inverse_by_residue);
    }

    // Special product residues: R P mod q_i for the non-special primes.
    for (int32_t i = 0; i < top; ++i) {
        const uint64_t q = chain[i];
        // Starting from R instead of 1 leaves the product in Montgomery form, ready for a
        // Montgomery multiplication.
        int64_t v = s64(kR % q);
        for (int32_t j = top; j < n; ++j) v = mul_mod(v, s64(chain[j] % q), s64(q));
        host(Table::special_product_residues).push_back(static_cast<uint64_t>(v));
    }
    // Row 0 belongs to the last prime of the chain, and the rows go backwards to chain[top]. Each
    // holds the inverses modulo all primes before its own: n = 10 and top = 8 give rows of 9 and 8
    // words.
    for (int32_t j = n - 1; j >= top; --j) {
        std::vector<uint64_t> row;
        for (int32_t k = 0; k < j; ++k) row.push_back(montgomery_inverse(chain[j], chain[k], kR));
        special_inverse_rows_.push_back(std::move(row));
    }
    // Here primes leave from the front: row i - 1 holds the inverses of chain[i - 1] modulo
    // chain[i] and its successors. With n = 10 the rows shrink from 9 words to 1.
    for (int32_t i = 1; i < n; ++i) {
        std::vector<uint64_t> row;
        for (int32_t k = i; k < n; ++k) row.push_back(montgomery_inverse(chain[i - 1], chain[k], kR));
        rescale_inverse_rows_.push_back(std::move(row));
    }

    // Moduli id scales: s_0 = Delta^2 / q_0 (double), s_k = s_(k-1)^2 / q_k (extended).
    long double scale = static_cast<long double>(delta * delta / static_cast<double>(chain[0]));
    moduli_id_scales_.push_back(scale);
    for (int32_t k = 1; k < a; ++k) {
        scale = scale * (scale / static_cast<long double>(chain[k]));
        moduli_id_scales_.push_back(scale);
    }

    // Level encoding scales Delta f_l Delta, split into a double mantissa and 2^extra in residues.
    const int32_t b = scale_bit_length();
    const std::vector<long double>& f = level_scale_factors_extended();
    for (int32_t l = 0; l < a; ++l) {
        const long double v = (static_cast<long double>(delta) * f[l]) * static_cast<long double>(delta);
        level_encoding_scales_.push_back(v);
        int e = 0;
        // frexp gives v = mantissa x 2^e with the mantissa in [0.5, 1). From e = b on, mantissa x
        // delta is stored and 2^(e - b) goes to the residues, which multiplies back to v when
        // delta is 2^b. For b = 40 and a factor of 1, v is 2^80, e is 81, the stored part 2^39 and
        // extra 41.
        const long double mantissa = std::frexp(v, &e);
        int32_t extra = 0;
        if (e < b) {
            level_encoding_mantissas_.push_back(static_cast<double>(v));
        } else {
            level_encoding_mantissas_.push_back(static_cast<double>(mantissa) * delta);
            extra = e - b;
        }
        std::vector<uint64_t> row;
        const int32_t id = level_moduli_id(l);
        for (int32_t j = id; j < n; ++j) {
            const uint64_t q = chain[j];
            int64_t r = s64(kR % q);
            // Steps of at most 60 bits keep the shift inside a 64-bit word: 130 is applied as 60,
            // 60 and 10. With extra 0 the residue stays R mod q, the Montgomery form of 1.
            for (int32_t left = extra; left > 0; left -= 60) {
                const int32_t step = left < 60 ? left : 60;
                r = mul_mod(r, s64((uint64_t{1} << step) % q), s64(q));
            }
            row.push_back(static_cast<uint64_t>(r));
        }
        level_power_residues_.push_back(std::move(row));
    }
}

MorvoContext::~MorvoContext() {
    // A destructor is noexcept by default, so an exception that escaped from freeing would end the
    // program.
    try {
        free_device_tables();
    } catch (...) {}
}

// Both first and offset count rows, not words: with 63 words per row, first 2 and offset 1 give
// word 189. Device addresses exist only after to_device.
const uint64_t* MorvoContext::table_row(Table table, int64_t first, int64_t offset, bool on_device) const {
    const int t = static_cast<int>(table);
    const uint64_t* base = on_device ? device_tables_[t] : tables_[t].data();
    return base + (first + offset) * row_lengths_[t];
}

// k starts at 1: row k - 1 holds the inverses of chain[k - 1], and its first word is for the
// modulus chain[k].
const uint64_t* MorvoContext::rescale_inverses(int64_t k, bool dev) const {
    return dev ? device_rescale_inverse_rows_[k - 1] : rescale_inverse_rows_[k - 1].data();
}

// The last prime of the chain comes first. Adding offset makes each row start at the modulus
// chain[offset]; the rows differ in length, so a reader must stop before the row's own prime.
std::vector<const uint64_t*> MorvoContext::special_inverse_rows(int64_t offset, bool dev) const {
    std::vector<const uint64_t*> out;
    for (int32_t i = 0; i < special_prime_count(); ++i)
        out.push_back((dev ? device_special_inverse_rows_[i] : special_inverse_rows_[i].data()) + offset);
    return out;
}

void MorvoContext::to_device(std::shared_ptr<CudaDevice> device) {
    if (device_ != nullptr) throw std::runtime_error("Already allocated on device");
    // Stored before the uploads, because the rollback in the catch block finds the device through
    // this member.
    device_ = std::move(device);
    const CudaDevice& dev = *device_;
    auto upload = [&dev](const std::vector<uint64_t>& host_table) -> uint64_t* {
        if (host_table.empty()) return nullptr;
        uint64_t* slot = dev.allocate<uint64_t>(host_table.size());
        try {
            dev.copy_to_device(host_table.data(), slot, host_table.size());
        } catch (...) {
            // The block is not in a member yet, so free_device_tables could not find it.
            dev.free(slot);
            throw;
        }
        return slot;
    };
    try {
        for (int t = 0; t < table_count; ++t) device_tables_[t] = upload(tables_[t]);
        for (const auto& row : special_inverse_rows_) device_special_inverse_rows_.push_back(upload(row));
        for (const auto& row : rescale_inverse_rows_) device_rescale_inverse_rows_.push_back(upload(row));
    } catch (...) {
        free_device_tables();
        throw;
    }
}

void MorvoContext::free_device_tables() {
    // The local owner keeps the device alive until the last block is released, while device_ is
    // already null. A repeated call, or one without an upload, returns at the null test.
    const std::shared_ptr<CudaDevice> device = std::move(device_);
    device_.reset();
    if (device == nullptr) return;
    auto release = [&device](uint64_t* p) {
        if (p != nullptr) device->free(p);
    };
    for (uint64_t*& p : device_tables_) release(std::exchange(p, nullptr));
    for (uint64_t* p : device_special_inverse_rows_) release(p);
    for (uint64_t* p : device_rescale_inverse_rows_) release(p);
    device_special_inverse_rows_.clear();
    device_rescale_inverse_rows_.clear();
}

// Builds index[j] = j g^-amount mod p. Since g^d is 1, the inverse power is reached by positive
// steps: p = 5, g = 2 and amount 1 take 3 multiplications, giving e = 3 and the index 0, 3, 1, 4,
// 2. An amount below -d leaves a negative remainder, which only adds multiplications: -5 takes
// five, and g^5 equals g.
std::unique_ptr<PermutationParameters4D> MorvoContext::depth_rotation_table(int32_t amount) const {
    const int32_t p = depth_length();
    const int32_t d = p - 1;
    const int64_t reduced = (int64_t{d} + amount) % d;  // the sign of the dividend
    int64_t e = 1;
    for (int64_t i = 0; i < d - reduced; ++i) e = e * generator_ % p;
    std::vector<int32_t> index(p);
    for (int32_t j = 0; j < p; ++j) index[j] = static_cast<int32_t>(j * e % p);
    return std::make_unique<PermutationParameters4D>(std::move(index));
}

std::unique_ptr<PermutationParameters4D> MorvoContext::depth_conjugation_table() const {
    const int32_t p = depth_length();
    std::vector<int32_t> index(p);
    // The outer remainder maps 0 to 0 instead of p, which lies outside the table. p = 5 gives 0,
    // 4, 3, 2, 1.
    for (int32_t j = 0; j < p; ++j) index[j] = (p - j) % p;
    return std::make_unique<PermutationParameters4D>(std::move(index));
}

namespace {

// The pair holds the sign table first and the index table second, the same order as in the height
// methods.
PermutationTablePair automorphism_tables(int32_t n, int32_t amount) {
    std::vector<int32_t> index(n);
    std::vector<int32_t> sign(n);
    make_automorphism_map(index.data(), sign.data(), n, amount);
    return {std::make_unique<PermutationParameters4D>(std::move(sign)),
            std::make_unique<PermutationParameters4D>(std::move(index))};
}

}  // namespace

PermutationTablePair MorvoContext::width_rotation_tables(int32_t amount) const {
    return automorphism_tables(width(), amount);
}

PermutationTablePair MorvoContext::width_conjugation_tables() const { return automorphism_tables(width(), -1); }

// The map is made over 2h positions in one line and then converted to block addresses: with h =
// 32, entry 40 becomes 1024 + 8 = 1032. The signs need no conversion.
PermutationTablePair MorvoContext::height_rotation_tables(int32_t amount) const {
    const int32_t h = height();
    std::vector<int32_t> index(2 * h);
    std::vector<int32_t> sign(2 * h);
    make_automorphism_map(index.data(), sign.data(), 2 * h, amount);
    // Entries of the second half address the same word of the second width half, h x h words on.
    for (int32_t& i : index)
        if (i >= h) i = h * h + i - h;
    return {std::make_unique<PermutationParameters4D>(std::move(sign)),
            std::make_unique<PermutationParameters4D>(std::move(index))};
}

PermutationTablePair MorvoContext::height_conjugation_tables() const {
    const int32_t h = height();
    std::vector<int32_t> index(2 * h);
    std::vector<int32_t> sign(2 * h, 1);
    index[0] = 0;
    // Position i maps to 2h - i in the address layout of height_rotation_tables. With h = 4,
    // positions 1 to 4 become 19, 18, 17, 16, and positions 5 to 7 become 3, 2, 1 with sign -1.
    for (int32_t i = 1; i <= h; ++i) index[i] = h + h * h - i;
    for (int32_t i = h + 1; i < 2 * h; ++i) {
        index[i] = 2 * h - i;
        sign[i] = -1;
    }
    return {std::make_unique<PermutationParameters4D>(std::move(sign)),
            std::make_unique<PermutationParameters4D>(std::move(index))};
}

std::unique_ptr<DecodeParameters4D> MorvoContext::make_decode_parameters(int32_t n, int32_t first) const {
    const std::vector<uint64_t>& chain = prime_chain();
    // The sum is taken in 64 bits so that a large first plus n cannot wrap past the test; the
    // iterators below are formed only from a range that fits.
    if (n < 1 || first < 0 || int64_t{first} + n > static_cast<int64_t>(chain.size()))
        throw std::out_of_range("The given prime range is outside the chain.");
    const std::vector<uint64_t> primes(chain.begin() + first, chain.begin() + first + n);
    const std::vector<uint64_t>& q_primes = tables_[static_cast<int>(Table::montgomery_constants)];
    const std::vector<uint64_t> constants(q_primes.begin() + first, q_primes.begin() + first + n);
    return std::make_unique<DecodeParameters4D>(primes, constants, kR);
}

std::unique_ptr<Multiplier4D> MorvoContext::integer_multiplier(int64_t value, int32_t moduli_id) const {
    const int32_t count = chain_count(moduli_id);
    std::vector<uint64_t> values(count);
    for (int32_t i = 0; i < count; ++i) {
        const int64_t q = s64(prime_chain()[moduli_id + i]);
        values[i] = static_cast<uint64_t>(mul_mod(value, s64(kR), q));
    }
    return std::make_unique<Multiplier4D>(std::move(values));
}

// The scale is that of level in both cases; rescaled only moves the prime range to that of level -
// 1.
std::unique_ptr<Multiplier4D> MorvoContext::real_multiplier(int32_t level, bool rescaled, double x) const {
    const int32_t id = level_moduli_id(rescaled ? level - 1 : level);
    const long double s = moduli_id_scale(level_moduli_id(level));
    const int32_t count = chain_count(id);
    std::vector<uint64_t> values(count);
    scaled_value_to_rns(values.data(), kR, prime_chain().data() + id, count, x, s);
    return std::make_unique<Multiplier4D>(std::move(values));
}

// The constant is round(f[target] / sqrt(f[level - 1]) x Delta), hence Delta rounded when both
// factors are 1. at() throws std::out_of_range for a level outside the table, including level 0,
// whose index would be -1.
std::unique_ptr<Multiplier4D> MorvoContext::level_change_multiplier(int32_t level, int32_t target_level) const {
    const double c =
        std::round(scale_factors_.at(target_level) / std::sqrt(scale_factors_.at(level - 1)) * default_scale());
    const int32_t id = level_moduli_id(target_level);
    const int32_t count = chain_count(id);
    // The product with R may need more than 64 bits, so it is formed once as a wide integer and
    // then reduced by each prime.
    WideUInt wide = WideUInt::from_double(c);
    WideUInt::multiply_in_place(wide, kR);
    std::vector<uint64_t> values(count);
    for (int32_t i = 0; i < count; ++i) values[i] = WideUInt::mod(wide, prime_chain()[id + i]);
    return std::make_unique<Multiplier4D>(std::move(values));
}

// The four tables have one word per prime, so the pointer for at.first can be read on through the
// following primes. Other values give null.
const uint64_t* MorvoContext::basis_table(BasisTable table, BasisRows at, bool device) const {
    switch (table) {
        case BasisTable::moduli:
            return table_row(Table::moduli, at.first, 0, device);
        case BasisTable::twice_moduli:
            return table_row(Table::double_moduli, at.first, 0, device);
        case BasisTable::montgomery_constants:
            return table_row(Table::montgomery_constants, at.first, 0, device);
        case BasisTable::half_moduli:
            return table_row(Table::half_moduli, at.first, 0, device);
        default:
            return nullptr;
    }
    return nullptr;
}

}  // namespace ostrel::fhe
