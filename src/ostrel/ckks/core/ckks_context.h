// CKKSContext: the read-only tables of one CKKS engine core: the per-modulus constants and NTT
// twiddles, the mod-down and rescale constants, the encoding index maps and FFT roots, and the
// scale of every level, with a device copy of all but the scales in the GPU modes.
#pragma once

#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "ostrel/ckks/core/level_scales.h"
#include "ostrel/exec/table_source.h"
#include "ostrel/params/ckks_config.h"
#include "ostrel/params/ckks_parameters.h"

namespace ostrel::fhe {

class CudaDevice;
class DecodeParameters2D;
class Multiplier2D;
class PermutationParameters2D;

// The device copies of a context's tables; every pointer is null until uploaded. Destroying
// the record frees every array it holds on its device (stream-ordered); it never throws.
struct CKKSContextDeviceTables {
    std::shared_ptr<CudaDevice> device;
    uint64_t* slot_to_position = nullptr;
    uint64_t* position_to_slot = nullptr;
    std::complex<double>* fft_roots = nullptr;
    std::complex<double>* inverse_fft_roots = nullptr;
    // CKKSContext::conversion_scratch_words() words of 128 bits, uninitialised: the work area of the
    // device conversions between doubles and residues.
    unsigned __int128* conversion_scratch = nullptr;
    bool compact = false;
    // Flat layout: copies of the host tables of the same names.
    uint64_t* moduli = nullptr;
    uint64_t* montgomery_constants = nullptr;
    uint64_t* twice_moduli = nullptr;
    uint64_t* half_moduli = nullptr;
    uint64_t* montgomery_squares = nullptr;
    uint64_t* inverse_degree_factors = nullptr;
    uint64_t* forward_twiddles = nullptr;
    uint64_t* inverse_twiddles = nullptr;
    uint64_t* extension_products = nullptr;
    uint64_t* division_factors = nullptr;
    int64_t* division_shifts = nullptr;
    std::vector<uint64_t*> mod_down_inverses;
    std::vector<uint64_t*> rescale_inverses;
    // Compact layout: the device copy of every per-basis table, by the address of its host vector's data.
    std::map<const uint64_t*, uint64_t*> compact_tables;

    CKKSContextDeviceTables() = default;
    CKKSContextDeviceTables(const CKKSContextDeviceTables&) = delete;
    CKKSContextDeviceTables& operator=(const CKKSContextDeviceTables&) = delete;
    ~CKKSContextDeviceTables();
};

// The sign and index tables of one ring automorphism, in that order.
struct AutomorphismTables {
    std::unique_ptr<PermutationParameters2D> sign;
    std::unique_ptr<PermutationParameters2D> index;
};

// Built once per engine core and read-only afterwards (the device upload aside), so any number
// of threads may read it. Row accessors take a moduli id, a flag choosing the device copy, and
// a row of that basis; they return the address of that row's entry. A device copy that has not
// been uploaded reads as null.
//
// Flat layout: one table per quantity over the rows of moduli id 0 followed by the special primes
// (C rows); a basis is the run of rows that starts at CKKSParameters::chain_offset(0, id), and
// in this layout a level basis's moduli id is that row.
// Compact layout: one vector per basis and quantity, power-of-two moduli included (their
// constants are plain values: no Montgomery form), plus the conversion constants between bases
// (transition factors) and the CRT constants that rebuild a power-of-two row from its extension
// primes. In the compact layout every table has its device copy too, found by its host vector.
class CKKSContext final : public TableSource {
public:
    // Throws what the parameters throw for the configuration ("CKKS Parameters: unsupported
    // config.", "map::at"). Nothing of a failed construction survives.
    explicit CKKSContext(const CKKSConfig& config);
    ~CKKSContext();
    CKKSContext(const CKKSContext&) = delete;
    CKKSContext& operator=(const CKKSContext&) = delete;

    const CKKSParameters& parameters() const { return parameters_; }
    int32_t log_coeff_count() const { return log_coeff_count_; }
    int32_t coeff_count() const { return coeff_count_; }
    int32_t log_slot_count() const { return log_slot_count_; }
    int32_t slot_count() const { return slot_count_; }
    int32_t log_fft_length() const { return log_fft_length_; }
    int32_t fft_length() const { return fft_length_; }  // M = 2 x slot count
    int32_t montgomery_bits() const { return montgomery_bits_; }
    int32_t scale_bit_length() const { return scale_bit_length_; }
    int32_t top_chain_count() const { return top_chain_count_; }
    int32_t top_key_chain_count() const { return top_key_chain_count_; }  // C
    int32_t special_prime_count() const { return special_prime_count_; }
    bool compact() const { return compact_; }
    bool multiparty() const { return multiparty_; }
    bool one_more_level() const { return one_more_level_; }
    bool small_ring() const { return small_ring_; }
    double default_scale() const { return default_scale_; }
    uint64_t montgomery_radix() const { return montgomery_radix_; }  // R = 2^62

    // Per-row constants of basis `id`, from row `index` on.
    // The tables of a handle: the accessors below of `table`, at (id, first).
    const uint64_t* basis_table(BasisTable table, BasisRows at, bool device) const override;
    const uint64_t* moduli(int32_t id, bool device, int32_t index = 0) const;
    const uint64_t* montgomery_constants(int32_t id, bool device, int32_t index = 0) const;  // q'
    const uint64_t* twice_moduli(int32_t id, bool device, int32_t index = 0) const;
    const uint64_t* half_moduli(int32_t id, bool device, int32_t index = 0) const;             // q >> 1
    const uint64_t* montgomery_squares(int32_t id, bool device, int32_t index = 0) const;      // R^2 mod q
    const uint64_t* inverse_degree_factors(int32_t id, bool device, int32_t index = 0) const;  // N^-1 R
    // N - 1 twiddles per row, rows one after the other.
    const uint64_t* forward_twiddles(int32_t id, bool device, int32_t index = 0) const;
    const uint64_t* inverse_twiddles(int32_t id, bool device, int32_t index = 0) const;

    // R P mod q_j for the rows of basis `id` (P = the product of the special primes).
    const uint64_t* extension_products(int32_t id, bool device) const;
    // The constants of the division by the special primes on the device, per row of basis `id`: the plain
    // N^-1 mod q, and the multiple q (floor(2^61 / q) + 1) of q in [2^61, 2^61 + q) that keeps a difference
    // of signed words non-negative. A compact basis holds 0 on its power-of-two rows, which only the
    // compact division reads, with constants of its own.
    const uint64_t* division_factors(int32_t id, bool device) const;
    const int64_t* division_shifts(int32_t id, bool device) const;
    // One pointer per special prime, the last special prime first: q_i^-1 R mod q_j for the rows
    // of basis `id`.
    std::vector<const uint64_t*> mod_down_inverses(int32_t id, bool device) const;
    // q_(index - 1)^-1 R mod q_j for the rows j = index .. C - 1 (index >= 1); throws
    // std::out_of_range outside 1 .. C - 1.
    const uint64_t* rescale_inverses(int32_t index, bool device) const;

    // Compact layout. The per-row factors of one rescale or level-down step from basis `from` to
    // basis `to`, one per row of `to` (plain for its power-of-two row); "map::at" when absent.
    const uint64_t* transition_factors(int32_t from, int32_t to, bool device) const;
    // Builds the factors of (from, to) unless the pair has them already (the first vector is
    // kept, so pointers handed out stay valid).
    void build_transition_factors(int32_t from, int32_t to);
    // The CRT constants of the extension primes that carry the power-of-two modulus 2^exponent:
    // two primes q0, q1: [q1^-1 R mod q0] and [q1 mod 2^k]; three primes q0, q1, q2:
    // [q2^-1 R mod q1, q2^-1 R mod q0, q1^-1 R mod q0] and [q1 q2 mod 2^k, q2 mod 2^k].
    // "map::at" for an exponent without such a group.
    const uint64_t* flex_crt_inverses(int32_t exponent, bool device) const;
    const uint64_t* flex_crt_residues(int32_t exponent, bool device) const;

    // The scale of a text at `level` not flagged rescaled / flagged rescaled; throws
    // std::out_of_range outside 0 .. computed max level.
    long double level_scale(int32_t level) const { return level_scales_.at(level); }
    long double rescaled_level_scale(int32_t level) const { return rescaled_level_scales_.at(level); }

    // Encoding index maps (M entries each) and FFT roots (M complex values).
    const uint64_t* slot_to_position(bool device) const;
    const uint64_t* position_to_slot(bool device) const;
    const std::complex<double>* fft_roots(bool device) const;
    const std::complex<double>* inverse_fft_roots(bool device) const;
    unsigned __int128* conversion_scratch() const { return device_tables_.conversion_scratch; }
    // Its size in 128-bit words: thread count x (C + 1) x max(C, 3), the larger of the conversion of
    // doubles (C + 1 digits per row and thread) and the reconstruction of decoding (3 (C + 1) per thread).
    int64_t conversion_scratch_words() const;
    const CKKSContextDeviceTables& device_tables() const { return device_tables_; }

    // ---- Constant multipliers ----
    // Each builder turns its value into an exact integer (rounded in extended precision, halves
    // away from zero) and reduces it modulo the rows of a basis: Montgomery residues (V R mod q) for
    // odd moduli, V mod q for power-of-two moduli, unless a builder says otherwise. The caller owns
    // the result.

    // k for the chain-count rows of `id`, the special primes' rows after them `with_special`: (k R)
    // mod q for odd q, k itself for a power-of-two q.
    std::unique_ptr<Multiplier2D> integer_multiplier(uint64_t k, int32_t id, bool with_special = false) const;
    // round(v x S(level)) over the basis of level - 1 when `rescaled`, else of `level`; a negative v
    // gives q minus the residue of the rounded magnitude.
    std::unique_ptr<Multiplier2D> scalar_multiplier(int32_t level, bool rescaled, double v) const;
    // The addend of v for a text at `level`: round(v x S(level)) when `rescaled`, else
    // round(v x U(level)), over the text's basis; plain residues in coefficient form, Montgomery
    // residues in NTT form.
    std::unique_ptr<Multiplier2D> scalar_addend(int32_t level, bool rescaled, bool ntt, double v) const;
    // 2^100 for the chain-count rows of `id`.
    std::unique_ptr<Multiplier2D> noise_scale_multiplier(int32_t id) const;
    // Level downs from source level b to target level a. round(U(a) / S(b)) for the rows of level a's
    // basis (with the special primes when `extended`).
    std::unique_ptr<Multiplier2D> level_down_multiplier(int32_t source_level, int32_t target_level,
                                                        bool extended) const;
    // For the rows of level a + 1's basis: round(S(a + 1)) when b = a + 1, else
    // round(U(a + 1) / U(b) x S(a + 1)).
    std::unique_ptr<Multiplier2D> unrescaled_level_down_multiplier(int32_t source_level, int32_t target_level) const;
    // Compact layouts, for the chain-count rows of the step basis of a level down (with the special
    // primes when `extended` for the direct one); E is a power of two, p the prime the step divides by,
    // flex(x) the power-of-two exponent of level x's basis. Products with E are exact, so each V with an
    // E factor is a multiple of E.
    // Direct level down of a rescaled text of level b (the source basis) to level a (the target basis):
    // V = E x round(U(a) / (E x S(b)) x p), E = 2^(flex of the target basis - flex of the source basis).
    std::unique_ptr<Multiplier2D> direct_level_down_multiplier(int32_t source_level, int32_t source_basis,
                                                               int32_t target_level, int32_t target_basis,
                                                               int32_t step_basis, bool extended) const;
    // Level downs of an unrescaled text of level b to level a:
    // V = round(U(a) / U(b) x p);
    std::unique_ptr<Multiplier2D> flex_prime_multiplier(int32_t source_level, int32_t target_level,
                                                        int32_t step_basis) const;
    // V = round(U(a) / U(b) x E), E = 2^(flex(b) - flex(a));
    std::unique_ptr<Multiplier2D> flex_shift_multiplier(int32_t source_level, int32_t target_level,
                                                        int32_t step_basis) const;
    // V = E x round(U(a) / (E x U(b)) x p), E = 2^(flex(a) - flex(b));
    std::unique_ptr<Multiplier2D> flex_prime_shift_multiplier(int32_t source_level, int32_t target_level,
                                                              int32_t step_basis) const;
    // V = E x round(U(a) / (E x U(b)) x q1 x q2), E as above, q1 and q2 the moduli of rows 1 and 2 of the
    // step basis.
    std::unique_ptr<Multiplier2D> flex_two_primes_multiplier(int32_t source_level, int32_t target_level,
                                                             int32_t step_basis) const;

    // The reconstruction tables of decoding for the first `count` rows of basis `id`, from the host
    // moduli and Montgomery constants; the caller owns them.
    std::unique_ptr<DecodeParameters2D> new_decode_parameters(int32_t count, int32_t id) const;

    // The coefficient tables of the automorphism of rotation amount k (k = -1: conjugation), on
    // the host, N entries each.
    AutomorphismTables new_automorphism_tables(int32_t k) const;
    // The gather table of the same automorphism on NTT-form rows, on the host.
    std::unique_ptr<PermutationParameters2D> new_ntt_rotation_table(int32_t k) const;

    // Copies every table but the scales to `device`, stream-ordered, once; a second call throws
    // std::logic_error. Failures are the device layer's "CUDA Error: ..." runtime errors; what was
    // uploaded before a failure is freed with the context.
    void to_device(std::shared_ptr<CudaDevice> device);

private:
    // The device copy of a compact table at the entry `host` points into (null before to_device).
    const uint64_t* compact_on_device(const std::vector<uint64_t>& table, const uint64_t* host) const;
    void upload_compact(const std::vector<uint64_t>& table);
    // Address of row `index` of basis `id` in a flat table of `stride` words per row.
    const uint64_t* row(const std::vector<uint64_t>& host, const uint64_t* device_copy, bool device, int32_t id,
                        int32_t index, int64_t stride) const;
    void build_encoding_tables();
    void build_flat_tables();
    class CompactTableBuilder;  // the steps of build_compact_tables
    void build_compact_tables();
    void build_flex_crt_tables(int32_t id);

    CKKSParameters parameters_;
    int32_t log_coeff_count_ = 0;
    int32_t coeff_count_ = 0;
    int32_t log_slot_count_ = 0;
    int32_t slot_count_ = 0;
    int32_t log_fft_length_ = 0;
    int32_t fft_length_ = 0;
    int32_t montgomery_bits_ = 62;
    int32_t scale_bit_length_ = 0;
    int32_t top_chain_count_ = 0;
    int32_t top_key_chain_count_ = 0;
    int32_t special_prime_count_ = 0;
    bool compact_ = false;
    bool multiparty_ = false;
    bool one_more_level_ = false;
    bool small_ring_ = false;
    double default_scale_ = 0;
    uint64_t montgomery_radix_ = uint64_t{1} << 62;
    std::vector<uint64_t> slot_to_position_;
    std::vector<uint64_t> position_to_slot_;
    std::vector<std::complex<double>> fft_roots_;
    std::vector<std::complex<double>> inverse_fft_roots_;
    CKKSContextDeviceTables device_tables_;
    // The plain N^-1 mod q and the multiple q (floor(2^61 / q) + 1) of q, for an odd prime q.
    struct DivisionConstants {
        uint64_t factor;
        uint64_t shift;
    };
    static DivisionConstants division_constants(uint64_t q, int32_t coeff_count);
    // Flat layout.
    std::vector<uint64_t> moduli_;
    std::vector<uint64_t> montgomery_constants_;
    std::vector<uint64_t> twice_moduli_;
    std::vector<uint64_t> half_moduli_;
    std::vector<uint64_t> montgomery_squares_;
    std::vector<uint64_t> inverse_degree_factors_;
    std::vector<uint64_t> forward_twiddles_;
    std::vector<uint64_t> inverse_twiddles_;
    std::vector<uint64_t> extension_products_;
    std::vector<uint64_t> division_factors_;
    std::vector<int64_t> division_shifts_;
    std::vector<std::vector<uint64_t>> mod_down_inverses_;
    std::vector<std::vector<uint64_t>> rescale_inverses_;
    // Compact layout, index = moduli id (twiddles only for a basis that is its own NTT form).
    std::vector<std::vector<uint64_t>> basis_moduli_;
    std::vector<std::vector<uint64_t>> basis_montgomery_constants_;
    std::vector<std::vector<uint64_t>> basis_twice_moduli_;
    std::vector<std::vector<uint64_t>> basis_half_moduli_;
    std::vector<std::vector<uint64_t>> basis_montgomery_squares_;
    std::vector<std::vector<uint64_t>> basis_inverse_degree_factors_;
    std::vector<std::vector<uint64_t>> basis_forward_twiddles_;
    std::vector<std::vector<uint64_t>> basis_inverse_twiddles_;
    std::vector<std::vector<uint64_t>> basis_division_factors_;  // 0 on power-of-two rows
    std::vector<std::vector<uint64_t>> basis_division_shifts_;   // 0 on power-of-two rows
    // A basis whose rows are the tail of an earlier basis with twiddles reads that basis's copy:
    // (owner id, row offset) per id, the owner -1 for a basis without twiddles.
    std::vector<std::pair<int32_t, int32_t>> twiddle_homes_;
    std::map<int32_t, std::vector<uint64_t>> basis_extension_products_;
    std::map<int32_t, std::vector<std::vector<uint64_t>>> basis_mod_down_inverses_;
    std::map<std::pair<int32_t, int32_t>, std::vector<uint64_t>> transition_factors_;
    std::map<int32_t, std::vector<uint64_t>> flex_crt_inverses_;
    std::map<int32_t, std::vector<uint64_t>> flex_crt_residues_;
    // Index = level.
    std::vector<long double> level_scales_;
    std::vector<long double> rescaled_level_scales_;
};

}  // namespace ostrel::fhe
