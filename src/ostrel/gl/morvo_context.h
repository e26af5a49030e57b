// MorvoContext: the table store of the GL engine core. Every constant the GL primitives need per
// prime, per level or per depth position, computed once from the configuration; the per-prime
// tables are flat arrays indexed by chain position (a basis is a contiguous run of rows from the
// position of its first prime), with an optional device copy in the same layout.
//
// Notation: w = width, h = w / 2, p = depth length (5, 17 or 257), d = p - 1, R = 2^62, g the smallest
// quadratic non-residue mod p (a generator, p being a Fermat prime), E = a + 1 the non-special primes.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "ostrel/exec/table_source.h"
#include "ostrel/gl/morvo_parameters.h"

namespace ostrel::fhe {

class CudaDevice;
class DecodeParameters4D;
class Multiplier4D;
class PermutationParameters4D;

using ComplexMatrix = std::vector<std::vector<std::complex<double>>>;

// M[i][j] = exp(2 pi i j e_i / p) for i, j < p - 1, with e_i = g^i mod p.
ComplexMatrix make_depth_matrix(int32_t p);
// Gauss-Jordan with partial pivoting; std::runtime_error "invert: singular matrix (pivot ~ 0)" when a
// pivot's modulus is at most 2^-52.
ComplexMatrix invert_complex_matrix(const ComplexMatrix& a);

// [0, g^0, g^1, ..., g^(count-1)] and [0, g^0, g^-1, ..., g^-(count-1)] mod p, g the generator.
std::vector<uint64_t> generator_power_table(int32_t p, int32_t count);
std::vector<uint64_t> generator_inverse_power_table(int32_t p, int32_t count);

// A pair of permutation tables, returned as (sign table, index table).
using PermutationTablePair =
    std::pair<std::unique_ptr<PermutationParameters4D>, std::unique_ptr<PermutationParameters4D>>;

class MorvoContext : public MorvoParameters, public TableSource {
public:
    // The per-prime tables, in the order of their device copies.
    enum class Table : int {
        moduli,
        montgomery_constants,
        double_moduli,
        half_moduli,
        r_squared,
        half_inverses,
        width_inverses,
        height_inverses,
        depth_length_inverses,
        depth_count_inverses,
        double_depth_length_inverses,
        height_over_double_depth_length,
        width_depth_length_inverses,
        limb_size_inverses,
        first_width_twiddles,
        last_width_inverse_twiddles,
        width_twiddles,
        width_inverse_twiddles,
        height_twiddles,
        height_inverse_twiddles,
        depth_twiddles,
        depth_inverse_twiddles,
        twist_powers,
        twist_inverse_powers,
        twist_cube_powers,
        twist_cube_inverse_powers,
        rader_kernel,
        rader_kernel_by_residue,
        rader_inverse_kernel,
        rader_inverse_kernel_by_residue,
        generator_powers,
        generator_inverse_powers,
        residue_inverses,
        special_product_residues,
        count
    };
    static constexpr int table_count = static_cast<int>(Table::count);

    // May throw what MorvoParameters throws, and "invert: singular matrix (pivot ~ 0)".
    explicit MorvoContext(const MorvoConfig& config);
    MorvoContext(const MorvoContext&) = delete;
    MorvoContext& operator=(const MorvoContext&) = delete;
    // Frees the device tables first. Never throws.
    ~MorvoContext();

    // Copies every per-prime table and row onto the device's stream. std::runtime_error
    // "Already allocated on device" when a device copy exists; a failed upload frees what it made
    // and leaves the host tables intact.
    void to_device(std::shared_ptr<CudaDevice> device);
    void free_device_tables();
    bool has_device_tables() const { return device_ != nullptr; }
    const std::shared_ptr<CudaDevice>& device() const { return device_; }

    // Row first + offset of a table (host or device copy); no bounds tests.
    const uint64_t* table_row(Table table, int64_t first, int64_t offset, bool on_device) const;
    // The tables of a handle from chain position at.first (one chain: at.id is not read); the transforms'
    // twiddles are GL's own (TablesAt), so those and the CKKS tables are null.
    const uint64_t* basis_table(BasisTable table, BasisRows at, bool device) const override;
    int64_t row_length(Table table) const { return row_lengths_[static_cast<int>(table)]; }
    // The whole host table (all rows).
    const std::vector<uint64_t>& host_table(Table table) const { return tables_[static_cast<int>(table)]; }
    int64_t special_inverse_row_count() const { return static_cast<int64_t>(special_inverse_rows_.size()); }
    int64_t rescale_inverse_row_count() const { return static_cast<int64_t>(rescale_inverse_rows_.size()); }

    const uint64_t* moduli(int64_t f, int64_t o, bool dev) const { return table_row(Table::moduli, f, o, dev); }
    const uint64_t* montgomery_constants(int64_t f, int64_t o, bool dev) const {
        return table_row(Table::montgomery_constants, f, o, dev);
    }
    const uint64_t* double_moduli(int64_t f, int64_t o, bool dev) const {
        return table_row(Table::double_moduli, f, o, dev);
    }
    const uint64_t* half_moduli(int64_t f, int64_t o, bool dev) const {
        return table_row(Table::half_moduli, f, o, dev);
    }
    const uint64_t* r_squared(int64_t f, int64_t o, bool dev) const { return table_row(Table::r_squared, f, o, dev); }
    const uint64_t* half_inverses(int64_t f, int64_t o, bool dev) const {
        return table_row(Table::half_inverses, f, o, dev);
    }
    const uint64_t* width_inverses(int64_t f, int64_t o, bool dev) const {
        return table_row(Table::width_inverses, f, o, dev);
    }
    const uint64_t* height_inverses(int64_t f, int64_t o, bool dev) const {
        return table_row(Table::height_inverses, f, o, dev);
    }
    const uint64_t* depth_length_inverses(int64_t f, int64_t o, bool dev) const {
        return table_row(Table::depth_length_inverses, f, o, dev);
    }
    const uint64_t* depth_count_inverses(int64_t f, int64_t o, bool dev) const {
        return table_row(Table::depth_count_inverses, f, o, dev);
    }
    const uint64_t* double_depth_length_inverses(int64_t f, int64_t o, bool dev) const {
        return table_row(Table::double_depth_length_inverses, f, o, dev);
    }
    const uint64_t* height_over_double_depth_length(int64_t f, int64_t o, bool dev) const {
        return table_row(Table::height_over_double_depth_length, f, o, dev);
    }
    const uint64_t* width_depth_length_inverses(int64_t f, int64_t o, bool dev) const {
        return table_row(Table::width_depth_length_inverses, f, o, dev);
    }
    const uint64_t* limb_size_inverses(int64_t f, int64_t o, bool dev) const {
        return table_row(Table::limb_size_inverses, f, o, dev);
    }
    const uint64_t* first_width_twiddles(int64_t f, int64_t o, bool dev) const {
        return table_row(Table::first_width_twiddles, f, o, dev);
    }
    const uint64_t* last_width_inverse_twiddles(int64_t f, int64_t o, bool dev) const {
        return table_row(Table::last_width_inverse_twiddles, f, o, dev);
    }
    const uint64_t* width_twiddles(int64_t f, int64_t o, bool dev) const {
        return table_row(Table::width_twiddles, f, o, dev);
    }
    const uint64_t* width_inverse_twiddles(int64_t f, int64_t o, bool dev) const {
        return table_row(Table::width_inverse_twiddles, f, o, dev);
    }
    const uint64_t* height_twiddles(int64_t f, int64_t o, bool dev) const {
        return table_row(Table::height_twiddles, f, o, dev);
    }
    const uint64_t* height_inverse_twiddles(int64_t f, int64_t o, bool dev) const {
        return table_row(Table::height_inverse_twiddles, f, o, dev);
    }
    const uint64_t* depth_twiddles(int64_t f, int64_t o, bool dev) const {
        return table_row(Table::depth_twiddles, f, o, dev);
    }
    const uint64_t* depth_inverse_twiddles(int64_t f, int64_t o, bool dev) const {
        return table_row(Table::depth_inverse_twiddles, f, o, dev);
    }
    const uint64_t* twist_powers(int64_t f, int64_t o, bool dev) const {
        return table_row(Table::twist_powers, f, o, dev);
    }
    const uint64_t* twist_inverse_powers(int64_t f, int64_t o, bool dev) const {
        return table_row(Table::twist_inverse_powers, f, o, dev);
    }
    const uint64_t* twist_cube_powers(int64_t f, int64_t o, bool dev) const {
        return table_row(Table::twist_cube_powers, f, o, dev);
    }
    const uint64_t* twist_cube_inverse_powers(int64_t f, int64_t o, bool dev) const {
        return table_row(Table::twist_cube_inverse_powers, f, o, dev);
    }
    const uint64_t* rader_kernel(int64_t f, int64_t o, bool dev) const {
        return table_row(Table::rader_kernel, f, o, dev);
    }
    const uint64_t* rader_kernel_by_residue(int64_t f, int64_t o, bool dev) const {
        return table_row(Table::rader_kernel_by_residue, f, o, dev);
    }
    const uint64_t* rader_inverse_kernel(int64_t f, int64_t o, bool dev) const {
        return table_row(Table::rader_inverse_kernel, f, o, dev);
    }
    const uint64_t* rader_inverse_kernel_by_residue(int64_t f, int64_t o, bool dev) const {
        return table_row(Table::rader_inverse_kernel_by_residue, f, o, dev);
    }

    // The p-word depth index tables.
    const uint64_t* generator_powers(bool dev) const { return table_row(Table::generator_powers, 0, 0, dev); }
    const uint64_t* generator_inverse_powers(bool dev) const {
        return table_row(Table::generator_inverse_powers, 0, 0, dev);
    }
    const uint64_t* residue_inverses(bool dev) const { return table_row(Table::residue_inverses, 0, 0, dev); }
    // Montgomery form of P mod q_i, P the product of the special primes, for i < E.
    const uint64_t* special_product_residues(int64_t i, bool dev) const {
        return table_row(Table::special_product_residues, i, 0, dev);
    }
    // Row k - 1: Montgomery forms of q_(k-1)^-1 mod q_j for j = k .. n - 1 (the prime dropped when a
    // text moves from moduli id k - 1 to k).
    const uint64_t* rescale_inverses(int64_t k, bool dev) const;
    // S pointers, pointer i = row i (special prime n - 1 - i: q^-1 mod every earlier prime) + offset.
    std::vector<const uint64_t*> special_inverse_rows(int64_t offset, bool dev) const;

    long double moduli_id_scale(int32_t moduli_id) const { return moduli_id_scales_.at(moduli_id); }
    long double level_encoding_scale(int32_t level) const { return level_encoding_scales_.at(level); }
    double level_encoding_mantissa(int32_t level) const { return level_encoding_mantissas_.at(level); }
    const uint64_t* level_encoding_power_residues(int32_t level) const {
        return level_power_residues_.at(level).data();
    }

    const ComplexMatrix& depth_matrix() const { return depth_matrix_; }
    const ComplexMatrix& depth_matrix_inverse() const { return depth_matrix_inverse_; }
    int32_t generator() const { return generator_; }
    uint64_t montgomery_radix() const { return kR; }

    // Permutation tables of the GL rotations and conjugations (owned by the caller).
    std::unique_ptr<PermutationParameters4D> depth_rotation_table(int32_t amount) const;
    std::unique_ptr<PermutationParameters4D> depth_conjugation_table() const;
    PermutationTablePair width_rotation_tables(int32_t amount) const;
    PermutationTablePair width_conjugation_tables() const;
    PermutationTablePair height_rotation_tables(int32_t amount) const;
    PermutationTablePair height_conjugation_tables() const;

    // Reconstruction tables of prime_chain[first .. first + n - 1].
    std::unique_ptr<DecodeParameters4D> make_decode_parameters(int32_t n, int32_t first) const;
    // (v R) mod q per prime of moduli id m (signed: a negative v gives values in (-q, 0]).
    std::unique_ptr<Multiplier4D> integer_multiplier(int64_t value, int32_t moduli_id) const;
    // Montgomery forms of round(|x| s), negated for x < 0, s the moduli id scale of level l, over the
    // primes of level l (l - 1 for a rescaled text).
    std::unique_ptr<Multiplier4D> real_multiplier(int32_t level, bool rescaled, double x) const;
    // Montgomery forms of round(f_t / sqrt(f_(l-1)) x Delta) over the primes of level t.
    std::unique_ptr<Multiplier4D> level_change_multiplier(int32_t level, int32_t target_level) const;

private:
    static constexpr uint64_t kR = uint64_t{1} << 62;

    std::vector<uint64_t>& host(Table t) { return tables_[static_cast<int>(t)]; }

    int32_t generator_ = 0;
    std::vector<double> scale_factors_;
    ComplexMatrix depth_matrix_;
    ComplexMatrix depth_matrix_inverse_;
    std::array<std::vector<uint64_t>, table_count> tables_;
    std::array<int64_t, table_count> row_lengths_{};
    std::vector<std::vector<uint64_t>> special_inverse_rows_;
    std::vector<std::vector<uint64_t>> rescale_inverse_rows_;
    std::vector<long double> moduli_id_scales_;
    std::vector<long double> level_encoding_scales_;
    std::vector<double> level_encoding_mantissas_;
    std::vector<std::vector<uint64_t>> level_power_residues_;

    std::shared_ptr<CudaDevice> device_;
    std::array<uint64_t*, table_count> device_tables_{};
    std::vector<uint64_t*> device_special_inverse_rows_;
    std::vector<uint64_t*> device_rescale_inverse_rows_;
};

}  // namespace ostrel::fhe
