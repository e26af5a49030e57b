// Element formulas of the element-wise primitives, written once for the host and the device: each is a
// functor whose apply() gives one output word from the words of its inputs at one position (and the
// output's old word, for the accumulating ones) with its limb's constants. The host's generic row loop
// (element_row below), the tasks and jobs of exec/limb_jobs.h and the generic device kernel
// (cuda/kernels/element_kernels.h) are all instantiated from the same functor, so every mode computes
// the same words; a formula with a vector body runs it on the host instead (OSTREL_ELEMENT_FORMULAS
// below), which the kernel twin tests hold to the formula's words.
//
// Device code: no std::, no long double, nothing that throws.
#pragma once

#include <stdint.h>

#include "ostrel/kernels/host_device.h"

namespace ostrel::fhe {

// The per-limb values a residue task or device thread carries (those its formula does not read stay 0).
struct LimbConstants {
    int64_t c = 0;  // the caller's per-limb multiplier or addend
    int64_t two_q = 0;
    int64_t q = 0;
    int64_t q_prime = 0;
    int64_t half_q = 0;  // q >> 1, or the job's threshold (the rounder's, the fused rescale's)
    // The job's scalars, the same for every limb: a power-of-two modulus m, the addend that keeps a
    // difference non-negative, a bit count and a shift.
    int64_t modulus = 0;
    int64_t addend = 0;
    int32_t bits = 0;
    int32_t shift = 0;
};

// The per-limb tables and the job's scalars an element formula reads (its `tables` mask): a maker checks
// that each table is given and each scalar lies in its range.
enum LimbTable : unsigned {
    reads_c = 1u << 0,
    reads_two_q = 1u << 1,
    reads_q = 1u << 2,
    reads_q_prime = 1u << 3,
    reads_half_q = 1u << 4,
    reads_modulus = 1u << 5,  // a power of two, at least 2
    reads_addend = 1u << 6,
    reads_bits = 1u << 7,   // 0 .. 64
    reads_shift = 1u << 8,  // 0 .. 63
};

// The per-limb tables of a primitive from the work's first row (host tables for the CPU executors, device
// tables for the GPU queue); those its formula does not read may stay null, and read as 0. The scalars
// travel by value.
struct LimbTables {
    const uint64_t* c = nullptr;
    const uint64_t* two_q = nullptr;
    const uint64_t* q = nullptr;
    const uint64_t* q_prime = nullptr;  // -q^-1 mod 2^62
    const uint64_t* half_q = nullptr;   // q >> 1
    int64_t threshold = 0;              // read as half_q where no half_q table is given: one for every limb
    int64_t modulus = 0;
    int64_t addend = 0;
    int32_t bits = 0;
    int32_t shift = 0;

    // Limb l's constants.
    OSTREL_HOST_DEVICE LimbConstants at(int32_t l) const {
        LimbConstants k;
        k.c = c != nullptr ? static_cast<int64_t>(c[l]) : 0;
        k.two_q = two_q != nullptr ? static_cast<int64_t>(two_q[l]) : 0;
        k.q = q != nullptr ? static_cast<int64_t>(q[l]) : 0;
        k.q_prime = q_prime != nullptr ? static_cast<int64_t>(q_prime[l]) : 0;
        k.half_q = half_q != nullptr ? static_cast<int64_t>(half_q[l]) : threshold;
        k.modulus = modulus, k.addend = addend, k.bits = bits, k.shift = shift;
        return k;
    }
    // The tables and scalars of a `tables` mask (LimbTable bits), the others null or 0: a kernel reads no
    // table its formula does not.
    OSTREL_HOST_DEVICE LimbTables only(unsigned mask) const {
        LimbTables t;
        t.c = (mask & reads_c) != 0 ? c : nullptr;
        t.two_q = (mask & reads_two_q) != 0 ? two_q : nullptr;
        t.q = (mask & reads_q) != 0 ? q : nullptr;
        t.q_prime = (mask & reads_q_prime) != 0 ? q_prime : nullptr;
        t.half_q = (mask & reads_half_q) != 0 ? half_q : nullptr;
        t.threshold = (mask & reads_half_q) != 0 ? threshold : 0;
        t.modulus = (mask & reads_modulus) != 0 ? modulus : 0;
        t.addend = (mask & reads_addend) != 0 ? addend : 0;
        t.bits = (mask & reads_bits) != 0 ? bits : 0;
        t.shift = (mask & reads_shift) != 0 ? shift : 0;
        return t;
    }
    // Whether every table of a `tables` mask (LimbTable bits) is given and every scalar in its range.
    OSTREL_HOST_DEVICE bool has(unsigned mask) const {
        return ((mask & reads_c) == 0 || c != nullptr) && ((mask & reads_two_q) == 0 || two_q != nullptr) &&
               ((mask & reads_q) == 0 || q != nullptr) && ((mask & reads_q_prime) == 0 || q_prime != nullptr) &&
               ((mask & reads_half_q) == 0 || half_q != nullptr || threshold > 0) &&
               ((mask & reads_modulus) == 0 || (modulus > 1 && (modulus & (modulus - 1)) == 0)) &&
               ((mask & reads_bits) == 0 || (bits >= 0 && bits <= 64)) &&
               ((mask & reads_shift) == 0 || (shift >= 0 && shift <= 63));
    }
};

// Word arithmetic of the formulas (R = 2^62 Montgomery reduction, conditional subtraction), the same
// words as the host kernels of montgomery.h; every device kernel uses it (device_arithmetic.h).
namespace element {

OSTREL_HOST_DEVICE int64_t sub_if_ge(int64_t v, int64_t b) { return v >= b ? v - b : v; }

// MR(x) = (x + m q) >> 62 with m = (low word of x) q' mod 2^62; below 2q for x < q 2^62.
OSTREL_HOST_DEVICE int64_t mont_reduce(unsigned __int128 x, int64_t q, int64_t q_prime) {
    const uint64_t m = (static_cast<uint64_t>(x) * static_cast<uint64_t>(q_prime)) & ((uint64_t{1} << 62) - 1);
    return static_cast<int64_t>((x + static_cast<unsigned __int128>(m) * static_cast<uint64_t>(q)) >> 62);
}

// MR(a b), the product taken as a signed 128-bit value.
OSTREL_HOST_DEVICE int64_t mont_product(int64_t a, int64_t b, int64_t q, int64_t q_prime) {
    return mont_reduce(static_cast<unsigned __int128>(static_cast<__int128>(a) * b), q, q_prime);
}

// MR(v) of one word, sign-extended to 128 bits.
OSTREL_HOST_DEVICE int64_t mont_reduce_word(int64_t v, int64_t q, int64_t q_prime) {
    return mont_reduce(static_cast<unsigned __int128>(static_cast<__int128>(v)), q, q_prime);
}

// The two's-complement sum, as the vector bodies add: words outside the lazy range (which callers never give)
// wrap the same way on every path.
OSTREL_HOST_DEVICE int64_t wrapping_add(int64_t x, int64_t y) {
    return static_cast<int64_t>(static_cast<uint64_t>(x) + static_cast<uint64_t>(y));
}

// x > h, both taken as unsigned.
OSTREL_HOST_DEVICE bool above(int64_t x, int64_t h) { return static_cast<uint64_t>(x) > static_cast<uint64_t>(h); }

// The power-of-two words: wrapping 64-bit arithmetic, masked. low_mask(b) = 2^b - 1 for b in 0 .. 64 (0 below).
OSTREL_HOST_DEVICE uint64_t low_mask(int32_t b) {
    return b <= 0 ? 0 : (b >= 64 ? ~uint64_t{0} : (uint64_t{1} << b) - 1);
}
OSTREL_HOST_DEVICE uint64_t u64(int64_t x) { return static_cast<uint64_t>(x); }
OSTREL_HOST_DEVICE int64_t s64(uint64_t x) { return static_cast<int64_t>(x); }

}  // namespace element

// An element formula is a struct with
//   static constexpr int inputs;          1 or 2 (b is 0 for one input)
//   static constexpr bool reads_output;   true when apply() reads the output's old word (an accumulation)
//   static constexpr unsigned tables;     the LimbTable bits of the per-limb tables apply() reads
//   OSTREL_HOST_DEVICE static int64_t apply(int64_t a, int64_t b, int64_t old, const LimbConstants& k);
//
// The formulas of the element-wise kernels (montgomery.h, limb_kernels.h and their device kernels). MR is
// the Montgomery reduction, sub(v, m) = v - m when v >= m, else v.
#define OSTREL_ELEMENT_OP(Name, inputs_, reads_output_, tables_, ...)                                         \
    struct Name {                                                                                            \
        static constexpr int inputs = inputs_;                                                               \
        static constexpr bool reads_output = reads_output_;                                                  \
        static constexpr unsigned tables = tables_;                                                          \
        OSTREL_HOST_DEVICE static int64_t apply([[maybe_unused]] int64_t a, [[maybe_unused]] int64_t b,      \
                                                [[maybe_unused]] int64_t old, const LimbConstants& k) {      \
            return __VA_ARGS__;                                                                              \
        }                                                                                                    \
    };

// out = MR(a b)
OSTREL_ELEMENT_OP(MontMultOp, 2, false, reads_q | reads_q_prime, element::mont_product(a, b, k.q, k.q_prime))
// out = sub(MR(a b), q)
OSTREL_ELEMENT_OP(MontMultReduce2QToQOp, 2, false, reads_q | reads_q_prime,
                  element::sub_if_ge(element::mont_product(a, b, k.q, k.q_prime), k.q))
// out = sub(MR(a b) + out, 2q)
OSTREL_ELEMENT_OP(MontMultAddOp, 2, true, reads_two_q | reads_q | reads_q_prime,
                  element::sub_if_ge(element::wrapping_add(element::mont_product(a, b, k.q, k.q_prime), old), k.two_q))
// out = MR(a c)
OSTREL_ELEMENT_OP(MontEnterOp, 1, false, reads_c | reads_q | reads_q_prime,
                  element::mont_product(a, k.c, k.q, k.q_prime))
// out = sub(MR(a c) + out, 2q)
OSTREL_ELEMENT_OP(MontEnterAddOp, 1, true, reads_c | reads_two_q | reads_q | reads_q_prime,
                  element::sub_if_ge(element::wrapping_add(element::mont_product(a, k.c, k.q, k.q_prime), old),
                                     k.two_q))
// out = sub(sub(MR(a c) + out, 2q), q)
OSTREL_ELEMENT_OP(MontEnterAddReduce2QToQOp, 1, true, reads_c | reads_two_q | reads_q | reads_q_prime,
                  element::sub_if_ge(element::sub_if_ge(element::wrapping_add(
                                                            element::mont_product(a, k.c, k.q, k.q_prime), old),
                                                        k.two_q),
                                     k.q))
// out = MR(MR(a c)), in [0, q]
OSTREL_ELEMENT_OP(MontEnterExitOp, 1, false, reads_c | reads_q | reads_q_prime,
                  element::mont_reduce_word(element::mont_product(a, k.c, k.q, k.q_prime), k.q, k.q_prime))
// out = sub(MR(MR(a c)), q)
OSTREL_ELEMENT_OP(MontEnterExitReduce2QToQOp, 1, false, reads_c | reads_q | reads_q_prime,
                  element::sub_if_ge(element::mont_reduce_word(element::mont_product(a, k.c, k.q, k.q_prime), k.q,
                                                               k.q_prime),
                                     k.q))
// out = MR(sub(a + 2q - b, 2q) c)
OSTREL_ELEMENT_OP(MontSubEnterOp, 2, false, reads_c | reads_two_q | reads_q | reads_q_prime,
                  element::mont_product(element::sub_if_ge(a + k.two_q - b, k.two_q), k.c, k.q, k.q_prime))
// out = sub(MR(sub(a + 2q - b, 2q) c), q)
OSTREL_ELEMENT_OP(MontSubEnterReduce2QToQOp, 2, false, reads_c | reads_two_q | reads_q | reads_q_prime,
                  element::sub_if_ge(element::mont_product(element::sub_if_ge(a + k.two_q - b, k.two_q), k.c, k.q,
                                                           k.q_prime),
                                     k.q))
// out = sub(a + b, 2q)
OSTREL_ELEMENT_OP(MontAddOp, 2, false, reads_two_q, element::sub_if_ge(a + b, k.two_q))
// out = a - b, plus 2q when negative
OSTREL_ELEMENT_OP(MontSubtractOp, 2, false, reads_two_q, a - b < 0 ? a - b + k.two_q : a - b)
// out = sub(sub(a + b, 2q), q)
OSTREL_ELEMENT_OP(MontAddReduce2QToQOp, 2, false, reads_two_q | reads_q,
                  element::sub_if_ge(element::sub_if_ge(a + b, k.two_q), k.q))
// out = sub(sub(a + 2q - b, 2q), q)
OSTREL_ELEMENT_OP(MontSubReduce2QToQOp, 2, false, reads_two_q | reads_q,
                  element::sub_if_ge(element::sub_if_ge(a + k.two_q - b, k.two_q), k.q))
// out = sub(a, q)
OSTREL_ELEMENT_OP(Reduce2QToQOp, 1, false, reads_q, element::sub_if_ge(a, k.q))
// out = a + q for a negative a, else a
OSTREL_ELEMENT_OP(MakeUnsignedOp, 1, false, reads_q, a < 0 ? a + k.q : a)
// out = a + q for a negative a, else sub(a, q): (-q, 2q) to [0, q)
OSTREL_ELEMENT_OP(MakeUnsignedReduce2QToQOp, 1, false, reads_q, a < 0 ? a + k.q : element::sub_if_ge(a, k.q))
// out = a - q when a > q/2 (unsigned), else a
OSTREL_ELEMENT_OP(MakeSignedOp, 1, false, reads_q | reads_half_q, element::above(a, k.half_q) ? a - k.q : a)
// out = q - a
OSTREL_ELEMENT_OP(NegateMakeUnsignedOp, 1, false, reads_q, k.q - a)
// out = q - sub(a, q)
OSTREL_ELEMENT_OP(Reduce2QToQNegateMakeUnsignedOp, 1, false, reads_q, k.q - element::sub_if_ge(a, k.q))
// out = 1 when a > half_q (unsigned), else 0
OSTREL_ELEMENT_OP(GetRounderOp, 1, false, reads_half_q, element::above(a, k.half_q) ? 1 : 0)
// out = a + c, wrapping, without reduction
OSTREL_ELEMENT_OP(AddScalarTiledOp, 1, false, reads_c, element::wrapping_add(a, k.c))
// out = a rem q brought to [0, q), for signed words of any size
OSTREL_ELEMENT_OP(ReduceSignedOp, 1, false, reads_q, a % k.q < 0 ? a % k.q + k.q : a % k.q)

// The rescale of a kept prime's row a by the removed prime's row b (its words below that prime, half of it
// the threshold), c the removed prime's inverse modulo q in Montgomery form, the rounder r = 1 where b lies
// above the threshold (unsigned), else 0: the words of the separate steps, fused.
// A removed prime of at most 2q: out = sub(sub(MR(sub(a - b, plus 2q when negative; q) c) + r, 2q), q)
OSTREL_ELEMENT_OP(RescaleNarrowOp, 2, false, reads_c | reads_two_q | reads_q | reads_q_prime | reads_half_q,
                  element::sub_if_ge(
                      element::sub_if_ge(element::mont_product(element::sub_if_ge(a - b < 0 ? a - b + k.two_q : a - b,
                                                                                  k.q),
                                                               k.c, k.q, k.q_prime) +
                                             (element::above(b, k.half_q) ? 1 : 0),
                                         k.two_q),
                      k.q))
// Any removed prime: out = sub(sub(sub(MR(b (q - c)) + MR(a c), 2q) + r, 2q), q)
OSTREL_ELEMENT_OP(RescaleWideOp, 2, false, reads_c | reads_two_q | reads_q | reads_q_prime | reads_half_q,
                  element::sub_if_ge(
                      element::sub_if_ge(
                          element::sub_if_ge(element::wrapping_add(element::mont_product(b, k.q - k.c, k.q, k.q_prime),
                                                                   element::mont_product(a, k.c, k.q, k.q_prime)),
                                             k.two_q) +
                              (element::above(b, k.half_q) ? 1 : 0),
                          k.two_q),
                      k.q))

// The power-of-two row of a compact basis, modulus m = 2^bits, M = m - 1; the multiplier is the limb's c.
// out = (a c) AND M
OSTREL_ELEMENT_OP(PowerOfTwoEnterOp, 1, false, reads_c | reads_modulus,
                  element::s64((element::u64(a) * element::u64(k.c)) & (element::u64(k.modulus) - 1)))
// out = (out + ((a c) AND M)) AND M
OSTREL_ELEMENT_OP(PowerOfTwoEnterAddOp, 1, true, reads_c | reads_modulus,
                  element::s64((element::u64(old) +
                                ((element::u64(a) * element::u64(k.c)) & (element::u64(k.modulus) - 1))) &
                               (element::u64(k.modulus) - 1)))
// out = (a + addend - (b AND M)) AND M; callers pass addend = 2m
OSTREL_ELEMENT_OP(PowerOfTwoSubtractOp, 2, false, reads_modulus | reads_addend,
                  element::s64((element::u64(a) + element::u64(k.addend) -
                                (element::u64(b) & (element::u64(k.modulus) - 1))) &
                               (element::u64(k.modulus) - 1)))
// out = (((a + addend - b) AND M) c) AND M
OSTREL_ELEMENT_OP(PowerOfTwoSubtractEnterOp, 2, false, reads_c | reads_modulus | reads_addend,
                  element::s64((((element::u64(a) + element::u64(k.addend) - element::u64(b)) &
                                 (element::u64(k.modulus) - 1)) *
                                element::u64(k.c)) &
                               (element::u64(k.modulus) - 1)))
// out = a AND (2^bits - 1)
OSTREL_ELEMENT_OP(PowerOfTwoMaskOp, 1, false, reads_bits, element::s64(element::u64(a) & element::low_mask(k.bits)))
// out = bit (bits - 1) of a
OSTREL_ELEMENT_OP(PowerOfTwoGetRounderOp, 1, false, reads_bits,
                  element::s64((element::u64(a) >> ((k.bits - 1) & 63)) & 1))
// out = (a AND (2^(bits - shift) - 1)) << shift: the top shift of the bits are dropped (shift < bits)
OSTREL_ELEMENT_OP(PowerOfTwoLeftShiftOp, 1, false, reads_bits | reads_shift,
                  element::s64((element::u64(a) & element::low_mask(k.bits - k.shift)) << (k.shift & 63)))
// out = a >> shift, sign-propagating
OSTREL_ELEMENT_OP(PowerOfTwoRightShiftOp, 1, false, reads_shift, a >> (k.shift & 63))

// The signed value v = b + (a AND 0x1FFF) 2^63 (a the high words, b the low ones), bit 13 of a its sign:
// q - r or q + r with r = v rem q (truncated).
struct ConcatenateMakeUnsignedOp {
    static constexpr int inputs = 2;
    static constexpr bool reads_output = false;
    static constexpr unsigned tables = reads_q;
    OSTREL_HOST_DEVICE static int64_t apply(int64_t a, int64_t b, int64_t, const LimbConstants& k) {
        const __int128 v = static_cast<__int128>(a & 0x1FFF) * (static_cast<__int128>(1) << 63) + b;
        const int64_t r = static_cast<int64_t>(v % k.q);
        return (a & 0x2000) != 0 ? k.q - r : k.q + r;
    }
};

// The generic host row loop of a formula: out[j] for j < n. In-place use is allowed (each word is read
// before it is written, at the same position).
template <class Op>
void element_row(const int64_t* a, const int64_t* b, int64_t* out, const LimbConstants& k, int64_t n) {
    for (int64_t j = 0; j < n; ++j) {
        const int64_t y = Op::inputs > 1 ? b[j] : 0;
        if constexpr (Op::reads_output)
            out[j] = Op::apply(a[j], y, out[j], k);
        else
            out[j] = Op::apply(a[j], y, 0, k);
    }
}

// The table-generated element-wise primitives.
//
// The formulas the library's rows use, one row each: X(formula, task class, host row body over in0, in1,
// out, k, n). The host body is what "cpu" and "parallel" run over a piece of a row: the dispatching kernel
// of montgomery.h or limb_kernels.h (AVX-512, AVX2 or portable by the machine, the same words) where the
// formula has a vector body (the fused rescale's: those of its steps over cache-sized pieces, rescale_rows.h),
// else the generic loop element_row. Only the host expands this table (the device runs the generic kernel
// of the formula); a formula without a row here gets ElementTask<Op>.
#define OSTREL_ELEMENT_FORMULAS(X)                                                                             \
    X(MontMultOp, MontMultTask, mont_mult(in0, in1, out, k.q, k.q_prime, n))                                   \
    X(MontMultReduce2QToQOp, MontMultReduce2QToQTask, element_row<MontMultReduce2QToQOp>(in0, in1, out, k, n)) \
    X(MontMultAddOp, MontMultAddTask, mont_mult_add(in0, in1, out, k.two_q, k.q, k.q_prime, n))                \
    X(MontEnterOp, MontEnterTask, mont_enter(in0, out, k.c, k.q, k.q_prime, n))                                \
    X(MontEnterAddOp, MontEnterAddTask, mont_enter_add(in0, out, k.c, k.two_q, k.q, k.q_prime, n))             \
    X(MontEnterAddReduce2QToQOp, MontEnterAddReduce2QToQTask,                                                  \
      mont_enter_add_reduce_2q_to_q(in0, out, k.c, k.two_q, k.q, k.q_prime, n))                                \
    X(MontEnterExitOp, MontEnterExitTask, mont_enter_exit(in0, out, k.c, k.q, k.q_prime, n))                   \
    X(MontEnterExitReduce2QToQOp, MontEnterExitReduce2QToQTask,                                                \
      mont_enter_exit_reduce_2q_to_q(in0, out, k.c, k.q, k.q_prime, n))                                        \
    X(MontSubEnterOp, MontSubEnterTask, mont_sub_enter(in0, in1, out, k.c, k.two_q, k.q, k.q_prime, n))        \
    X(MontSubEnterReduce2QToQOp, MontSubEnterReduce2QToQTask,                                                  \
      mont_sub_enter_reduce_2q_to_q(in0, in1, out, k.c, k.two_q, k.q, k.q_prime, n))                           \
    X(MontAddOp, MontAddTask, mont_add(in0, in1, out, k.two_q, n))                                             \
    X(MontSubtractOp, MontSubtractTask, mont_subtract(in0, in1, out, k.two_q, n))                              \
    X(MontAddReduce2QToQOp, MontAddReduce2QToQTask, mont_add_reduce_2q_to_q(in0, in1, out, k.two_q, k.q, n))   \
    X(MontSubReduce2QToQOp, MontSubReduce2QToQTask, mont_sub_reduce_2q_to_q(in0, in1, out, k.two_q, k.q, n))   \
    X(Reduce2QToQOp, Reduce2QToQTask, reduce_2q_to_q(in0, out, k.q, n))                                        \
    X(MakeUnsignedOp, MakeUnsignedTask, element_row<MakeUnsignedOp>(in0, in1, out, k, n))                      \
    X(MakeUnsignedReduce2QToQOp, MakeUnsignedReduce2QToQTask, make_unsigned_reduce_2q_to_q(in0, out, k.q, n))  \
    X(MakeSignedOp, MakeSignedTask, element_row<MakeSignedOp>(in0, in1, out, k, n))                            \
    X(ReduceSignedOp, ReduceSignedTask, element_row<ReduceSignedOp>(in0, in1, out, k, n))                      \
    X(NegateMakeUnsignedOp, NegateMakeUnsignedTask, element_row<NegateMakeUnsignedOp>(in0, in1, out, k, n))    \
    X(Reduce2QToQNegateMakeUnsignedOp, Reduce2QToQNegateMakeUnsignedTask,                                      \
      element_row<Reduce2QToQNegateMakeUnsignedOp>(in0, in1, out, k, n))                                       \
    X(ConcatenateMakeUnsignedOp, ConcatenateMakeUnsignedTask,                                                  \
      element_row<ConcatenateMakeUnsignedOp>(in0, in1, out, k, n))                                             \
    X(GetRounderOp, GetRounderTask, element_row<GetRounderOp>(in0, in1, out, k, n))                            \
    X(AddScalarTiledOp, AddScalarTiledTask, element_row<AddScalarTiledOp>(in0, in1, out, k, n))                \
    X(PowerOfTwoEnterOp, PowerOfTwoEnterTask, element_row<PowerOfTwoEnterOp>(in0, in1, out, k, n))             \
    X(PowerOfTwoEnterAddOp, PowerOfTwoEnterAddTask, element_row<PowerOfTwoEnterAddOp>(in0, in1, out, k, n))    \
    X(PowerOfTwoSubtractOp, PowerOfTwoSubtractTask, element_row<PowerOfTwoSubtractOp>(in0, in1, out, k, n))    \
    X(PowerOfTwoSubtractEnterOp, PowerOfTwoSubtractEnterTask,                                                  \
      element_row<PowerOfTwoSubtractEnterOp>(in0, in1, out, k, n))                                             \
    X(PowerOfTwoMaskOp, PowerOfTwoMaskTask, element_row<PowerOfTwoMaskOp>(in0, in1, out, k, n))                \
    X(PowerOfTwoGetRounderOp, PowerOfTwoGetRounderTask,                                                        \
      element_row<PowerOfTwoGetRounderOp>(in0, in1, out, k, n))                                                \
    X(PowerOfTwoLeftShiftOp, PowerOfTwoLeftShiftTask, element_row<PowerOfTwoLeftShiftOp>(in0, in1, out, k, n)) \
    X(PowerOfTwoRightShiftOp, PowerOfTwoRightShiftTask,                                                        \
      element_row<PowerOfTwoRightShiftOp>(in0, in1, out, k, n))                                                \
    X(RescaleNarrowOp, RescaleNarrowTask, rescale_row_narrow(in0, in1, out, removed_prime(k), row_modulus(k), n)) \
    X(RescaleWideOp, RescaleWideTask, rescale_row_wide(in0, in1, out, removed_prime(k), row_modulus(k), n))

// The primitives, one row each: X(job class, formula, input 0 row, input 1 row, output row), the rows
// named as LimbRow (exec/limb_jobs.h) does. From a row come the job class and its task (exec/limb_jobs.h),
// its device launch (cuda/kernels/element_kernels.cu, exec/jobs_cuda.cpp) and its maker,
// LimbExecutor::add_element<Job>; exec/README.md says how to add one.
#define OSTREL_ELEMENT_JOBS(X)                                                                              \
    X(MontMultJob, MontMultOp, input_offset_0, input_offset_1, limb)                                        \
    X(MontMultReduce2QToQJob, MontMultReduce2QToQOp, limb, limb, limb)                                      \
    X(MontMultAddJob, MontMultAddOp, input_offset_0, input_offset_1, limb)                                  \
    X(MontEnterJob, MontEnterOp, input_offset_0, limb, output_offset)                                       \
    X(MontEnterTiledJob, MontEnterOp, source_row, limb, output_offset)                                      \
    X(MontEnterAddJob, MontEnterAddOp, limb, limb, limb)                                                    \
    X(MontEnterTiledAddJob, MontEnterAddOp, source_row, limb, output_offset)                                \
    X(MontEnterTiledAddReduce2QToQJob, MontEnterAddReduce2QToQOp, source_row, limb, output_offset)          \
    X(MontEnterExitJob, MontEnterExitOp, input_offset_0, limb, output_offset)                               \
    X(MontEnterExitReduce2QToQJob, MontEnterExitReduce2QToQOp, limb, limb, limb)                            \
    X(MontSubEnterReduce2QToQJob, MontSubEnterReduce2QToQOp, input_offset_0, input_offset_1, output_offset) \
    X(MontSubTiledEnterJob, MontSubEnterOp, input_offset_0, source_row, output_offset)                      \
    X(MontAddJob, MontAddOp, limb, limb, limb)                                                              \
    X(AddTiledJob, MontAddOp, limb, zero, limb)                                                             \
    X(AddScalarTiledJob, AddScalarTiledOp, limb, limb, limb)                                                \
    X(SubTiledJob, MontSubtractOp, input_offset_0, source_row, output_offset)                               \
    X(MontAddReduce2QToQJob, MontAddReduce2QToQOp, input_offset_0, input_offset_1, output_offset)           \
    X(MontSubReduce2QToQJob, MontSubReduce2QToQOp, limb, limb, limb)                                        \
    X(Reduce2QToQJob, Reduce2QToQOp, input_offset_0, limb, output_offset)                                   \
    X(MakeUnsignedReduce2QToQJob, MakeUnsignedReduce2QToQOp, limb, limb, limb)                              \
    X(TileUnsignedJob, MakeUnsignedOp, source_row, limb, output_offset)                                     \
    X(TileUnsignedReduce2QToQJob, MakeUnsignedReduce2QToQOp, source_row, limb, output_offset)               \
    X(TileReduceSignedJob, ReduceSignedOp, source_row, limb, output_offset)                                 \
    X(MakeSignedJob, MakeSignedOp, limb, limb, limb)                                                        \
    X(GetRounderJob, GetRounderOp, input_offset_0, limb, limb)                                              \
    X(NegateMakeUnsignedJob, NegateMakeUnsignedOp, limb, limb, limb)                                        \
    X(Reduce2QToQNegateMakeUnsignedJob, Reduce2QToQNegateMakeUnsignedOp, limb, limb, limb)                  \
    X(ConcatenateTileUnsignedJob, ConcatenateMakeUnsignedOp, zero, zero, limb)                              \
    X(PowerOfTwoEnterJob, PowerOfTwoEnterOp, input_offset_0, limb, output_offset)                           \
    X(PowerOfTwoEnterAddJob, PowerOfTwoEnterAddOp, input_offset_0, limb, output_offset)                     \
    X(PowerOfTwoSubtractJob, PowerOfTwoSubtractOp, limb, input_offset_1, limb)                              \
    X(PowerOfTwoSubtractEnterJob, PowerOfTwoSubtractEnterOp, input_offset_0, input_offset_1, output_offset) \
    X(PowerOfTwoMaskJob, PowerOfTwoMaskOp, input_offset_0, limb, output_offset)                             \
    X(PowerOfTwoGetRounderJob, PowerOfTwoGetRounderOp, limb, limb, limb)                                    \
    X(PowerOfTwoLeftShiftJob, PowerOfTwoLeftShiftOp, limb, limb, limb)                                      \
    X(PowerOfTwoRightShiftJob, PowerOfTwoRightShiftOp, limb, limb, limb)                                    \
    X(RescaleNarrowRowsJob, RescaleNarrowOp, input_offset_0, source_row, limb)                              \
    X(RescaleWideRowsJob, RescaleWideOp, input_offset_0, source_row, limb)

}  // namespace ostrel::fhe
