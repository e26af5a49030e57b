// CKKSCoreCodec: encoding and decoding in the CKKS core (ckks_engine_core.h): slot values to plaintexts
// and back, with the pipeline steps between them.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include "ostrel/ckks/core/ckks_core_primitives.h"
#include "ostrel/ckks/core/slot_padding.h"

namespace ostrel::fhe {

class CKKSCoreCodec : public CKKSCorePrimitives {
public:
    // Initial flag word of an encoded unit: complex for complex encoders, empty for real ones.
    static constexpr DataFlags complex_encoding_flags() { return data_flag::complex; }
    static constexpr DataFlags real_encoding_flags() { return 0; }

    // n = slot count, M = 2n, N = ring degree. A plaintext of `level` lives in the basis of level - 1 with
    // `key_basis` (its key basis) or `rescaled`, else of `level`; its scale is the level's rescaled or
    // unrescaled scale. Encoded plaintexts are in coefficient form. The pointer forms read exactly n
    // values, from host memory, or with `on_device` from device memory of the current lane (a
    // SlotArray the core made); the vector forms pad a shorter vector with zeros.
    std::unique_ptr<UnitPlaintext> encode(const double* values, int32_t level, bool extended, bool rescaled,
                                          bool on_device = false);
    std::unique_ptr<UnitPlaintext> encode(const std::vector<double>& values, int32_t level, bool extended,
                                          bool rescaled);
    std::unique_ptr<UnitPlaintext> encode_complex(const std::complex<double>* values, int32_t level, bool extended,
                                                  bool rescaled, bool on_device = false);
    std::unique_ptr<UnitPlaintext> encode_complex(const std::vector<std::complex<double>>& values, int32_t level,
                                                  bool extended, bool rescaled);
    // One diagonal of a plain matrix: extended, rescaled, in the key basis, at the rescaled scale.
    std::unique_ptr<UnitPlaintext> encode_diagonal(const double* values, int32_t level, bool on_device = false);
    std::unique_ptr<UnitPlaintext> encode_complex_diagonal(const std::complex<double>* values, int32_t level,
                                                           bool on_device = false);
    std::unique_ptr<UnitPlaintext> encode_complex_diagonal(const std::vector<std::complex<double>>& values,
                                                           int32_t level);
    std::unique_ptr<UnitPlaintext> encode_complex_at_scale(const std::vector<std::complex<double>>& values,
                                                           int32_t level, bool extended, bool rescaled, bool key_basis,
                                                           long double scale);
    // encode_complex_at_scale of slots with the given power-of-two period (below the slot count), straight
    // into NTT form: the coefficients between the 2 x period ones the period allows are taken as zero, and
    // the transform runs on those alone. Host modes on bases of odd primes (encodes_periodic_on_host).
    bool encodes_periodic_on_host() const;
    std::unique_ptr<UnitPlaintext> encode_periodic_ntt(const std::vector<std::complex<double>>& values, int32_t period,
                                                       int32_t level, bool extended, bool rescaled, bool key_basis,
                                                       long double scale);
    // The coefficients that encoding makes of each slot vector (of n values, zero-padded) before any scaling, all
    // in one run: the transforms of different vectors share its stages rather than taking a run each.
    std::vector<std::unique_ptr<DoublePolynomial>> batch_slots_to_coefficients(
        const std::vector<const std::vector<std::complex<double>>*>& values);
    // Plaintexts from such coefficients, one each in the given order: for a period, the NTT form that
    // encode_periodic_ntt makes (under its conditions); for period 0, the coefficient form that
    // encode_complex_at_scale makes. The rows are staged, not yet made.
    struct CoefficientsToEncode {
        const DoublePolynomial* coefficients = nullptr;
        int32_t period = 0;
    };
    std::vector<std::unique_ptr<UnitPlaintext>> encode_coefficients(const std::vector<CoefficientsToEncode>& batch,
                                                                    int32_t level, bool extended, bool rescaled,
                                                                    bool key_basis, long double scale);
    // One row of signed integers in the basis of level - 1 at the rescaled scale (flags 0x44, 0x45).
    std::unique_ptr<UnitLightPlaintext> encode_light(const double* values, int32_t level, bool on_device = false);
    std::unique_ptr<UnitLightPlaintext> encode_complex_light(const std::complex<double>* values, int32_t level,
                                                             bool on_device = false);
    // i x value in every slot, unscaled: value X^(N / 2) in every residue row. value must lie in (-q, 2q)
    // for every prime q of the basis.
    std::unique_ptr<UnitPlaintext> imaginary_integer_plaintext(int64_t value, int32_t level, bool rescaled);

    // Pipeline steps. The slot polynomial through the slot-to-position map: M complex values.
    std::unique_ptr<DoublePolynomial> pre_permute(const RealPolynomial* slots);
    std::unique_ptr<DoublePolynomial> pre_permute(const PolynomialBaseInterface<std::complex<double>>* slots);
    // The M real message coefficients whose values at the slot roots are the slots (ends the operation).
    std::unique_ptr<DoublePolynomial> slots_to_coefficients(const RealPolynomial* slots);
    std::unique_ptr<DoublePolynomial> slots_to_coefficients(const PolynomialBaseInterface<std::complex<double>>* slots);
    // The coefficients times `scale`, truncated, as residues of the plaintext's basis.
    std::unique_ptr<UnitPlaintext> coefficients_to_plaintext(const RealPolynomial* slots, int32_t level, bool extended,
                                                             bool rescaled, bool key_basis, long double scale);
    std::unique_ptr<UnitPlaintext> coefficients_to_plaintext(const PolynomialBaseInterface<std::complex<double>>* slots,
                                                             int32_t level, bool extended, bool rescaled,
                                                             bool key_basis, long double scale);
    std::unique_ptr<UnitLightPlaintext> coefficients_to_light_plaintext(const RealPolynomial* slots, int32_t level);
    std::unique_ptr<UnitLightPlaintext> coefficients_to_light_plaintext(
        const PolynomialBaseInterface<std::complex<double>>* slots, int32_t level);

    // n values: the caller's array when count >= n, else a new array of the count values (read from
    // the caller's host array) and zeros. In the GPU modes the new array is on the current lane's
    // device, its zeros written by a queued fill: the caller finishes the operation before the array
    // is read.
    PaddedSlots<double> pad_to_slot_count(const double* values, int64_t count);
    PaddedSlots<std::complex<double>> pad_to_slot_count(const std::complex<double>* values, int64_t count);
    // The giants x babies pre-rotated generalized diagonals of a row-major square host matrix of side
    // S = giants x babies (a power of two): S x S values, row g babies + b holding
    // X[(k + d_g) mod S][(k - b) mod S] for k < S, d_g = (g - giants / 2) babies. A host array in the
    // host modes; in the GPU modes a device array of the current lane, extracted by a queued job from a
    // device copy of the matrix: the caller finishes the operation before the array is read.
    SlotArray<double> matrix_to_diagonals(const double* matrix, int32_t giants, int32_t babies);
    SlotArray<std::complex<double>> complex_matrix_to_diagonals(const std::complex<double>* matrix, int32_t giants,
                                                                int32_t babies);

    // One signed row written into rows out_row .. out_row + count - 1 as residues of the rows first ..
    // of `id`: tile_unsigned takes values in (-q, q), tile_unsigned_reduce values in (-q, 2q) over
    // `length` words. Leading power-of-two rows keep the low bits of the row.
    void tile_unsigned(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id, int32_t first, int32_t count,
                       int32_t in_row, int32_t out_row);
    void tile_unsigned(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id, int32_t count);
    void tile_unsigned(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id);
    void tile_unsigned_reduce(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id, int32_t first,
                              int32_t count, int32_t length, int32_t in_row, int32_t out_row);
    void tile_unsigned_reduce(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id, int32_t count);
    void tile_unsigned_reduce(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id);
    // Row 0 of `in`, signed words of any size, written into rows 0 .. chain_count(id) - 1 of `out` as
    // residues in [0, q): a value centred modulo one prime can exceed a smaller prime many times over.
    void tile_reduce_signed(const ResiduePolynomial* in, ResiduePolynomial* out, int32_t id);

    // Decoding: the scale of the plaintext's level and its M coefficients as doubles. A plaintext whose
    // basis has no chain throws std::runtime_error "A plaintext needs at least one chain to be decoded.";
    // a scale above the product of its moduli std::invalid_argument "Overflow due to large ckks_scale and
    // small unit plaintext modulus.". Light plaintexts are not checked.
    struct PreparedDecode {
        long double scale = 0;
        std::unique_ptr<DoublePolynomial> coefficients;
    };
    PreparedDecode prepare_decode(const UnitPlaintext& plaintext);
    PreparedDecode prepare_decode_light(const UnitLightPlaintext& plaintext);
    // The n slot values of M coefficients, divided by `scale`, into `out` (n values).
    void coefficients_to_slots(const DoublePolynomial* coefficients, double* out, long double scale);
    void coefficients_to_slots(const DoublePolynomial* coefficients, std::complex<double>* out, long double scale);
    // The centred integers of the first g rows as doubles (M positions), after the rows' first m
    // coefficients are brought into [0, q) in place (make_unsigned_reduce).
    void rns_to_double(ResiduePolynomial* rows, DoublePolynomial* coefficients, const DecodeParameters2D& parameters,
                       int32_t id, int32_t g, int32_t m);
    // out[position_to_slot[t]] = values_t / scale for the positions of the n slots.
    void permute_after_ifft(const DoublePolynomial* values, double* out, long double scale);
    void permute_after_ifft(const DoublePolynomial* values, std::complex<double>* out, long double scale);
    // Decoded slot values, into a caller buffer of n values or a new vector; each ends the operation.
    void decode_into(const UnitPlaintext& plaintext, double* out);
    void decode_complex_into(const UnitPlaintext& plaintext, std::complex<double>* out);
    void decode_light_into(const UnitLightPlaintext& plaintext, double* out);
    void decode_complex_light_into(const UnitLightPlaintext& plaintext, std::complex<double>* out);
    std::vector<double> decode(const UnitPlaintext& plaintext);
    std::vector<std::complex<double>> decode_complex(const UnitPlaintext& plaintext);
    std::vector<double> decode_light(const UnitLightPlaintext& plaintext);
    std::vector<std::complex<double>> decode_complex_light(const UnitLightPlaintext& plaintext);

protected:
    using CKKSCorePrimitives::CKKSCorePrimitives;
};

}  // namespace ostrel::fhe
