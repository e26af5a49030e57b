// link: ostrel_cuda
// The device kernels under their own names (named_kernels.cuh), launched on the emulated device in the
// shape each one is named with: every one gives the words of what does the work, its formula's row
// through the family's launch routine, or for the GL axis stages the launch routine whose chain of stages
// they form. One table lists them all.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <complex>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "cuda/device_arena.h"
#include "ostrel/cuda/cuda_memory.h"
#include "ostrel/cuda/kernels/data_movement_kernels.h"
#include "ostrel/cuda/kernels/gather_kernels.cuh"
#include "ostrel/cuda/kernels/gl_kernels.h"
#include "ostrel/cuda/kernels/montgomery_kernels.h"
#include "ostrel/cuda/kernels/named_kernels.cuh"
#include "ostrel/cuda/kernels/power_of_two_kernels.h"
#include "ostrel/cuda/launch_geometry.h"

namespace ostrel::fhe {
namespace {

// The kernels the table must cover.
const std::set<std::string> kNamed{
    "add_scalar_tiled_kernel",
    "add_tiled_kernel",
    "concatenate_tile_unsigned_kernel",
    "copy_tiled_by_height_kernel",
    "fill_complex_double_kernel",
    "fill_double_kernel",
    "get_rounder_kernel",
    "height_intt_cuda_kernel",
    "height_ntt_cuda_kernel",
    "make_signed_kernel",
    "make_unsigned_reduce_2q_to_q_kernel",
    "mont_add_kernel",
    "mont_add_reduce_2q_to_q_kernel",
    "mont_enter_exit_kernel",
    "mont_enter_exit_reduce_2q_to_q_kernel",
    "mont_enter_kernel",
    "mont_enter_tiled_add_kernel",
    "mont_enter_tiled_add_reduce_2q_to_q_kernel",
    "mont_enter_tiled_kernel",
    "mont_mult_add_kernel",
    "mont_mult_kernel",
    "mont_mult_reduce_2q_to_q_kernel",
    "mont_sub_enter_reduce_2q_to_q_kernel",
    "mont_sub_reduce_2q_to_q_kernel",
    "mont_sub_tiled_enter_kernel",
    "negate_make_unsigned_kernel",
    "power_of_two_enter_add_kernel",
    "power_of_two_enter_kernel",
    "power_of_two_get_rounder_kernel",
    "power_of_two_left_shift_kernel",
    "power_of_two_mask_kernel",
    "power_of_two_right_shift_kernel",
    "power_of_two_subtract_kernel",
    "rader_intt_cuda_kernel",
    "rader_ntt_cuda_kernel",
    "reduce_2q_to_q_kernel",
    "reduce_2q_to_q_negate_make_unsigned_kernel",
    "sub_tiled_kernel",
    "tile_unsigned_kernel",
    "tile_unsigned_reduce_2q_to_q_kernel",
    "width_intt_cuda_kernel",
    "width_ntt_cuda_kernel",
};

// -q^-1 mod 2^62 of an odd q.
uint64_t montgomery_q_prime(uint64_t q) {
    // For odd q, q * q is 1 modulo 8, so q is its own inverse to 3 bits (5 * 5 = 25 = 3 * 8 + 1).
    // Each round doubles the correct bits: 3, 6, 12, 24, 48, 96, so 64 are reached after five
    // rounds and the sixth leaves the value unchanged. An even q has no inverse and must not be
    // passed.
    uint64_t inverse = q;  // q^-1 mod 2^64 by Newton's iteration, 3 correct bits to start
    for (int i = 0; i < 6; ++i) inverse *= 2 - q * inverse;
    // Unsigned wraparound negates modulo 2^64, and because 2^62 divides 2^64 the low 62 bits are
    // still right. In a 4-bit model with q = 5 the inverse is 13, its negation is 3, and 5 * 3 =
    // 15 = -1 modulo 16.
    return (0 - inverse) & ((uint64_t{1} << 62) - 1);
}

// One launch configuration (L rows of n words, T threads, grid G) with its moduli, host and device.
struct Env {
    int L, n, T, G;
    // Both are held by reference, so the device and the arena must outlive the Env.
    CudaDevice& device;
    DeviceArena& arena;
    // The fixed seed makes each new Env draw the same sequence, so a mismatch can be reproduced.
    // Adding a draw shifts all the values drawn after it.
    std::mt19937_64 rng{2024};
    // All five are indexed by row; c holds one random constant below that row's q.
    std::vector<uint64_t> q, two_q, half, q_prime, c;
    // Device copies of the vectors above, taken once at the end of the constructor. A later change
    // to a host vector would not reach them.
    const uint64_t *d_q, *d_two_q, *d_half, *d_q_prime, *d_c;

    // Builds the host tables row by row, then uploads them whole, so the device tables have L
    // entries each.
    Env(int rows, int words, int threads, int grid, CudaDevice& d, DeviceArena& a)
        : L(rows), n(words), T(threads), G(grid), device(d), arena(a) {
        // Three odd moduli of very different widths, so a kernel that reads the wrong row's
        // modulus gives visibly different words. Rows take them in turn: L = 2 uses the first two,
        // L = 3 all of them. The largest 2q is still below 2^60 and so fits a signed word.
        const uint64_t primes[] = {(uint64_t{1} << 59) - 55, (uint64_t{1} << 50) - 27, (uint64_t{1} << 30) - 35};
        for (int l = 0; l < L; ++l) {
            q.push_back(primes[l % 3]);
            two_q.push_back(2 * q.back());
            half.push_back(q.back() >> 1);
            q_prime.push_back(montgomery_q_prime(q.back()));
            // This draw advances rng, so the inputs generated later depend on L as well as on the
            // seed.
            c.push_back(uniform_word(q.back()));
        }
        d_q = arena.upload(q);
        d_two_q = arena.upload(two_q);
        d_half = arena.upload(half);
        d_q_prime = arena.upload(q_prime);
        d_c = arena.upload(c);
    }
    // The distribution includes both ends, hence bound - 1. A bound of 0 would wrap to the full
    // 64-bit range, so bound must be at least 1.
    uint64_t uniform_word(uint64_t bound) { return std::uniform_int_distribution<uint64_t>(0, bound - 1)(rng); }
    // q as a signed word for the signed range arithmetic below; the moduli are under 2^59, so
    // nothing is lost.
    int64_t sq(int l) const { return static_cast<int64_t>(q[l]); }
    // The smallest modulus decides what a row shared by all limbs may hold: 2^30 - 35 for L = 3,
    // but 2^50 - 27 for L = 2. It needs at least one row, since the result of min_element is
    // dereferenced.
    int64_t min_q() const { return static_cast<int64_t>(*std::min_element(q.begin(), q.end())); }
    // `rows` rows of `words` words (L and n by default), word of row l in [lo(l), hi(l)).
    Rows random(const std::function<int64_t(int)>& lo, const std::function<int64_t(int)>& hi, int rows = 0,
                int words = 0) {
        // Zero or less for either size means the default, so an empty table cannot be asked for.
        Rows r(rows > 0 ? rows : L, std::vector<int64_t>(words > 0 ? words : n));
        // The bounds are asked for again at each word with the row's index, and hi is made
        // inclusive by subtracting 1; lo(l) < hi(l) must hold. Bounds that look up sq(l) also need
        // the row count to stay within L.
        for (size_t l = 0; l < r.size(); ++l)
            for (int64_t& x : r[l])
                x = std::uniform_int_distribution<int64_t>(lo(static_cast<int>(l)), hi(static_cast<int>(l)) - 1)(rng);
        return r;
    }
    // Rows of words in [0, 2q), n words or `count`.
    Rows lazy(int count = 0) {
        // The row count is left at its default because the bound reads q[l], which exists for L
        // rows only.
        return random([](int) { return 0; }, [&](int l) { return 2 * sq(l); }, 0, count);
    }
    // Words of any size.
    Rows words(int rows = 0, int count = 0) {
        // The bounds do not depend on the row, so any row count works here. INT64_MIN is never
        // drawn, so each word can be negated without overflow.
        return random([](int) { return INT64_MIN + 1; }, [](int) { return INT64_MAX; }, rows, count);
    }
    ModulusTables moduli() const { return {.two_q = d_two_q, .q = d_q, .q_prime = d_q_prime, .half_q = d_half}; }
    // For kernels that work on all L rows; the moduli come separately through moduli().
    RowGridLaunch rows_launch() const { return {.rows = L, .count = n, .threads = T, .grid = G, .device = device}; }
    // For kernels that write row 0 only, hence no row count.
    WordGridLaunch row_0_launch() const { return {.count = n, .threads = T, .grid = G, .device = device}; }
};

// The output rows of the named kernel and of the row it forwards to.
using Words = std::pair<Rows, Rows>;

// One line of the table: a kernel's name and a function that launches both sides in a given Env
// and returns their outputs. No device data is held here, so the table can be built before any Env
// exists and run under several configurations.
struct Form {
    std::string kernel;
    std::function<Words(Env&)> run;
};

// Both sides on their own device copies of the same inputs: named(ins..., out) and row(ins..., out), each
// given device row tables of `inputs` and of `out` (the output's initial words).
template <class Named, class Row>
Words both(Env& e, const std::vector<Rows>& inputs, const Rows& out, Named named, Row row) {
    // Runs one side from fresh uploads of the inputs and of the output's starting words. Without
    // separate copies, the second launch would see what the first had written, and a kernel that
    // adds into its output would add twice.
    auto side = [&](auto&& launch) {
        std::vector<int64_t**> tables;
        // Tables are uploaded in the order of `inputs`, so the first is a (or in) and the second
        // is b.
        for (const Rows& r : inputs) tables.push_back(e.arena.rows(r));
        int64_t** o = e.arena.rows(out);
        // The launch's own signature picks the call at compile time: two tables means one input,
        // otherwise two inputs are expected. A three-table launch therefore needs two entries in
        // `inputs`, or tables[1] reads past the end.
        if constexpr (std::is_invocable_v<decltype(launch), int64_t**, int64_t**>)
            launch(tables[0], o);
        else
            launch(tables[0], tables[1], o);
        // Words that a kernel leaves alone come back with their starting values, so a write in the
        // wrong place on one side shows up as a difference.
        return e.arena.download(o);
    };
    // Braces fix the order of evaluation: the named kernel runs first, then the row.
    return {side(named), side(row)};
}

// Launches of a named kernel in the LG shape over the configuration's rows, and in the G1 shape.
template <class... Params, class... Args>
void lg(Env& e, void (*kernel)(Params...), Args&&... args) {
    // The kernel's parameter types and the argument types are deduced separately, so an argument
    // need not have exactly the parameter's type here. Rows, threads and grid come from the Env,
    // which keeps the shape in step with the tables built for it.
    launch_checked(kernel, shape_lg(e.L, e.T, e.G), e.device, std::forward<Args>(args)...);
}
// The same for kernels that work on one row: L takes no part in the shape. The kernel must name a
// single function, as an overloaded name leaves the parameter types undeducible without a cast.
template <class... Params, class... Args>
void g1(Env& e, void (*kernel)(Params...), Args&&... args) {
    // Only T and G shape this launch; the word count reaches the kernel as an ordinary argument.
    launch_checked(kernel, shape_g1(e.T, e.G), e.device, std::forward<Args>(args)...);
}

// Entries for the modular kernels. The named side spells out each table pointer in the kernel's
// own order, while the row side hands over whole structs. Several of those pointers share one
// type, so a swapped pair would compile and only the comparison would reveal it.
std::vector<Form> montgomery_forms() {
    std::vector<Form> t;
    // Binary rows: inputs a (lazy) and b (lazy, or row 0 for the tiled ones), the output lazy (read by the
    // accumulating ones).
    auto binary = [&](std::string name, auto named, auto row) {
        // The two launches are captured by value because the stored function runs long after this
        // builder has returned.
        t.push_back({std::move(name), [named, row](Env& e) {
                         return both(e, {e.lazy(), e.lazy()}, e.lazy(),
                                     [&](int64_t** a, int64_t** b, int64_t** out) { named(e, a, b, out); },
                                     [&](int64_t** a, int64_t** b, int64_t** out) {
                                         row(e, BinaryRows{.a = a, .b = b, .out = out});
                                     });
                     }});
    };
    // The input is passed as a generator rather than as rows, since its range depends on moduli
    // that are known only once an Env exists.
    auto unary = [&](std::string name, std::function<Rows(Env&)> input, auto named, auto row) {
        // The generator is called once per run, so both sides start from identical input words.
        t.push_back({std::move(name), [input, named, row](Env& e) {
                         return both(e, {input(e)}, e.lazy(),
                                     [&](int64_t** in, int64_t** out) { named(e, in, out); },
                                     [&](int64_t** in, int64_t** out) { row(e, UnaryRows{.in = in, .out = out}); });
                     }});
    };
    // Lazy rows; one row of words below 2 min q (a tiled operand, read for every limb); below q; in (-q, 2q).
    const auto lazy = [](Env& e) { return e.lazy(); };
    // Row 0 is drawn below 2 * q[0] and then folded. With L = 3 that takes it from almost 2^60
    // down to below 2 * (2^30 - 35), which is in the lazy range of each limb that reads it. The
    // words are not negative, so neither are the remainders; the other rows keep their own ranges.
    const auto lazy_row_0 = [](Env& e) {
        Rows r = e.lazy();
        for (int64_t& x : r[0]) x %= 2 * e.min_q();
        return r;
    };
    // Fully reduced words, [0, q) of the row's own modulus.
    const auto reduced = [](Env& e) { return e.random([](int) { return 0; }, [&](int l) { return e.sq(l); }); };
    // Signed words in (-min q, min q). A single row can serve all limbs this way, because adding a
    // limb's q once to a negative word always lands in [1, q).
    const auto signed_row_0 = [](Env& e) {
        return e.random([&](int) { return 1 - e.min_q(); }, [&](int) { return e.min_q(); });
    };
    // From 1 - q to 2q - 1 for the row's own q, so both the negative words and those at or above q
    // occur.
    const auto wide = [](Env& e) {
        return e.random([&](int l) { return 1 - e.sq(l); }, [&](int l) { return 2 * e.sq(l); });
    };
    // The same span measured by the smallest modulus, for a row that is read for each limb.
    const auto wide_row_0 = [](Env& e) {
        return e.random([&](int) { return 1 - e.min_q(); }, [&](int) { return 2 * e.min_q(); });
    };

    // A plain product needs q and q' only, so two_q is not passed, although the row side always
    // receives the full set of tables.
    binary(
        "mont_mult_kernel",
        [](Env& e, int64_t** a, int64_t** b, int64_t** out) {
            lg(e, mont_mult_kernel, a, b, out, e.d_q, e.d_q_prime, e.n);
        },
        [](Env& e, const BinaryRows& r) { launch_mont_mult_kernel(r, e.moduli(), e.rows_launch()); });
    // The arguments are the same as for the unreduced product. The two kernels differ only in the
    // words they give, so each is compared with its own launch routine.
    binary(
        "mont_mult_reduce_2q_to_q_kernel",
        [](Env& e, int64_t** a, int64_t** b, int64_t** out) {
            lg(e, mont_mult_reduce_2q_to_q_kernel, a, b, out, e.d_q, e.d_q_prime, e.n);
        },
        [](Env& e, const BinaryRows& r) { launch_mont_mult_reduce_2q_to_q_kernel(r, e.moduli(), e.rows_launch()); });
    // This one also takes two_q, placed ahead of q. The output's starting words matter here, which
    // is why both sides get the same ones.
    binary(
        "mont_mult_add_kernel",
        [](Env& e, int64_t** a, int64_t** b, int64_t** out) {
            lg(e, mont_mult_add_kernel, a, b, out, e.d_two_q, e.d_q, e.d_q_prime, e.n);
        },
        [](Env& e, const BinaryRows& r) { launch_mont_mult_add_kernel(r, e.moduli(), e.rows_launch()); });
    // c is a table with one constant per limb, not one per word, so each row has a single
    // multiplier.
    unary(
        "mont_enter_kernel", lazy,
        [](Env& e, int64_t** in, int64_t** out) { lg(e, mont_enter_kernel, in, out, e.d_c, e.d_q, e.d_q_prime, e.n); },
        [](Env& e, const UnaryRows& r) { launch_mont_enter_kernel(r, e.d_c, e.moduli(), e.rows_launch()); });
    // The input table still has L rows, but only row 0 has been brought into the range shared by
    // all limbs.
    unary(
        "mont_enter_tiled_kernel", lazy_row_0,
        [](Env& e, int64_t** in, int64_t** out) {
            lg(e, mont_enter_tiled_kernel, in, out, e.d_c, e.d_q, e.d_q_prime, e.n);
        },
        [](Env& e, const UnaryRows& r) { launch_mont_enter_tiled_kernel(r, e.d_c, e.moduli(), e.rows_launch()); });
    unary(
        "mont_enter_tiled_add_kernel", lazy_row_0,
        [](Env& e, int64_t** in, int64_t** out) {
            lg(e, mont_enter_tiled_add_kernel, in, out, e.d_c, e.d_two_q, e.d_q, e.d_q_prime, e.n);
        },
        [](Env& e, const UnaryRows& r) { launch_mont_enter_tiled_add_kernel(r, e.d_c, e.moduli(), e.rows_launch()); });
    // Uses the same operands and tables as the form without the final reduction; only the last
    // step of the formula differs.
    unary(
        "mont_enter_tiled_add_reduce_2q_to_q_kernel", lazy_row_0,
        [](Env& e, int64_t** in, int64_t** out) {
            lg(e, mont_enter_tiled_add_reduce_2q_to_q_kernel, in, out, e.d_c, e.d_two_q, e.d_q, e.d_q_prime, e.n);
        },
        [](Env& e, const UnaryRows& r) {
            launch_mont_enter_tiled_add_reduce_2q_to_q_kernel(r, e.d_c, e.moduli(), e.rows_launch());
        });
    unary(
        "mont_enter_exit_kernel", lazy,
        [](Env& e, int64_t** in, int64_t** out) {
            lg(e, mont_enter_exit_kernel, in, out, e.d_c, e.d_q, e.d_q_prime, e.n);
        },
        [](Env& e, const UnaryRows& r) { launch_mont_enter_exit_kernel(r, e.d_c, e.moduli(), e.rows_launch()); });
    unary(
        "mont_enter_exit_reduce_2q_to_q_kernel", lazy,
        [](Env& e, int64_t** in, int64_t** out) {
            lg(e, mont_enter_exit_reduce_2q_to_q_kernel, in, out, e.d_c, e.d_q, e.d_q_prime, e.n);
        },
        [](Env& e, const UnaryRows& r) {
            launch_mont_enter_exit_reduce_2q_to_q_kernel(r, e.d_c, e.moduli(), e.rows_launch());
        });
    // Two operands and the constant table together, so this kernel takes the longest list: c,
    // two_q, q and q', in that order.
    binary(
        "mont_sub_enter_reduce_2q_to_q_kernel",
        [](Env& e, int64_t** a, int64_t** b, int64_t** out) {
            lg(e, mont_sub_enter_reduce_2q_to_q_kernel, a, b, out, e.d_c, e.d_two_q, e.d_q, e.d_q_prime, e.n);
        },
        [](Env& e, const BinaryRows& r) {
            launch_mont_sub_enter_reduce_2q_to_q_kernel(r, e.d_c, e.moduli(), e.rows_launch());
        });
    binary(
        "mont_sub_tiled_enter_kernel",
        [](Env& e, int64_t** a, int64_t** b, int64_t** out) {
            lg(e, mont_sub_tiled_enter_kernel, a, b, out, e.d_c, e.d_two_q, e.d_q, e.d_q_prime, e.n);
        },
        [](Env& e, const BinaryRows& r) { launch_mont_sub_tiled_enter_kernel(r, e.d_c, e.moduli(), e.rows_launch()); });
    // The unreduced sum takes two_q alone; the reduced one below needs q as well.
    binary(
        "mont_add_kernel",
        [](Env& e, int64_t** a, int64_t** b, int64_t** out) { lg(e, mont_add_kernel, a, b, out, e.d_two_q, e.n); },
        [](Env& e, const BinaryRows& r) { launch_mont_add_kernel(r, e.moduli(), e.rows_launch()); });
    binary(
        "mont_add_reduce_2q_to_q_kernel",
        [](Env& e, int64_t** a, int64_t** b, int64_t** out) {
            lg(e, mont_add_reduce_2q_to_q_kernel, a, b, out, e.d_two_q, e.d_q, e.n);
        },
        [](Env& e, const BinaryRows& r) { launch_mont_add_reduce_2q_to_q_kernel(r, e.moduli(), e.rows_launch()); });
    binary(
        "mont_sub_reduce_2q_to_q_kernel",
        [](Env& e, int64_t** a, int64_t** b, int64_t** out) {
            lg(e, mont_sub_reduce_2q_to_q_kernel, a, b, out, e.d_two_q, e.d_q, e.n);
        },
        [](Env& e, const BinaryRows& r) { launch_mont_sub_reduce_2q_to_q_kernel(r, e.moduli(), e.rows_launch()); });
    // L is passed as an argument in addition to being part of the launch shape, so the two have to
    // agree.
    binary(
        "add_tiled_kernel",
        [](Env& e, int64_t** a, int64_t** b, int64_t** out) {
            lg(e, add_tiled_kernel, a, b, out, e.d_two_q, e.L, e.n);
        },
        [](Env& e, const BinaryRows& r) { launch_add_tiled_kernel(r, e.moduli(), e.rows_launch()); });
    binary(
        "sub_tiled_kernel",
        [](Env& e, int64_t** a, int64_t** b, int64_t** out) {
            lg(e, sub_tiled_kernel, a, b, out, e.d_two_q, e.L, e.n);
        },
        [](Env& e, const BinaryRows& r) { launch_sub_tiled_kernel(r, e.moduli(), e.rows_launch()); });
    unary(
        "reduce_2q_to_q_kernel", lazy,
        [](Env& e, int64_t** in, int64_t** out) { lg(e, reduce_2q_to_q_kernel, in, out, e.d_q, e.n); },
        [](Env& e, const UnaryRows& r) { launch_reduce_2q_to_q_kernel(r, e.moduli(), e.rows_launch()); });
    // The halves table holds q >> 1, which is (q - 1) / 2 for an odd q, for example 3 for q = 7.
    // The input is already in [0, q).
    unary(
        "make_signed_kernel", reduced,
        [](Env& e, int64_t** in, int64_t** out) { lg(e, make_signed_kernel, in, out, e.d_q, e.d_half, e.n); },
        [](Env& e, const UnaryRows& r) { launch_make_signed_kernel(r, e.moduli(), e.rows_launch()); });
    // The input may be negative but stays smaller in size than each limb's q.
    unary(
        "tile_unsigned_kernel", signed_row_0,
        [](Env& e, int64_t** in, int64_t** out) { lg(e, tile_unsigned_kernel, in, out, e.d_q, e.n); },
        [](Env& e, const UnaryRows& r) { launch_tile_unsigned_kernel(r, e.moduli(), e.rows_launch()); });
    // The input reaches up to 2 min q as well as below zero, a wider range than the form without
    // reduction is given.
    unary(
        "tile_unsigned_reduce_2q_to_q_kernel", wide_row_0,
        [](Env& e, int64_t** in, int64_t** out) { lg(e, tile_unsigned_reduce_2q_to_q_kernel, in, out, e.d_q, e.n); },
        [](Env& e, const UnaryRows& r) { launch_tile_unsigned_reduce_2q_to_q_kernel(r, e.moduli(), e.rows_launch()); });
    // Each row is read under its own modulus here, so the range follows that row's q and not the
    // smallest one.
    unary(
        "make_unsigned_reduce_2q_to_q_kernel", wide,
        [](Env& e, int64_t** in, int64_t** out) { lg(e, make_unsigned_reduce_2q_to_q_kernel, in, out, e.d_q, e.n); },
        [](Env& e, const UnaryRows& r) { launch_make_unsigned_reduce_2q_to_q_kernel(r, e.moduli(), e.rows_launch()); });
    // Input words below q, with 0 possible: the one value whose negation is itself and must not
    // turn into q on one side only.
    unary(
        "negate_make_unsigned_kernel", reduced,
        [](Env& e, int64_t** in, int64_t** out) { lg(e, negate_make_unsigned_kernel, in, out, e.d_q, e.n); },
        [](Env& e, const UnaryRows& r) { launch_negate_make_unsigned_kernel(r, e.moduli(), e.rows_launch()); });
    unary(
        "reduce_2q_to_q_negate_make_unsigned_kernel", lazy,
        [](Env& e, int64_t** in, int64_t** out) {
            lg(e, reduce_2q_to_q_negate_make_unsigned_kernel, in, out, e.d_q, e.n);
        },
        [](Env& e, const UnaryRows& r) {
            launch_reduce_2q_to_q_negate_make_unsigned_kernel(r, e.moduli(), e.rows_launch());
        });
    // Written out instead of going through binary, because its operands have ranges of their own:
    // a in [0, 2^14) and b over nearly the whole signed range.
    t.push_back({"concatenate_tile_unsigned_kernel", [](Env& e) {
                     // Drawn once, before both sides are launched, with the same bound for all
                     // rows.
                     Rows high = e.random([](int) { return 0; }, [](int) { return int64_t{1} << 14; });
                     return both(
                         e, {high, e.words()}, e.lazy(),
                         [&](int64_t** a, int64_t** b, int64_t** out) {
                             lg(e, concatenate_tile_unsigned_kernel, a, b, out, e.d_q, e.n);
                         },
                         [&](int64_t** a, int64_t** b, int64_t** out) {
                             launch_concatenate_tile_unsigned_kernel({.a = a, .b = b, .out = out}, e.moduli(),
                                                                     e.rows_launch());
                         });
                 }});
    // Named with the grid (1, G) it writes row 0 from.
    t.push_back({"get_rounder_kernel", [](Env& e) {
                     // The threshold is a host number passed by value, half of the first modulus
                     // rounded down, and not a device table with an entry per limb.
                     const uint64_t threshold = e.q[0] >> 1;
                     return both(
                         e, {e.lazy()}, e.lazy(),
                         [&](int64_t** in, int64_t** out) {
                             launch_checked(get_rounder_kernel, shape_lg(1, e.T, e.G), e.device, in, out, threshold,
                                            e.n);
                         },
                         [&](int64_t** in, int64_t** out) {
                             // The remaining L - 1 output rows keep their starting words on both
                             // sides and so still compare equal.
                             launch_get_rounder_kernel({.in = in, .out = out}, threshold, e.row_0_launch());
                         });
                 }});
    return t;
}

// The power-of-two limb: M = 2^k, row 0 of every table; words of any size.
constexpr int k = 40, shift = 7;
// Written unsigned; the entries below cast M - 1 and M >> 1 to signed where a kernel wants signed
// words.
constexpr uint64_t M = uint64_t{1} << k;

// Entries for the power-of-two kernels. Here the modulus is given by numbers rather than tables:
// some named kernels take a mask or a half worked out by hand, where the launch routine takes k
// and has to arrive at the same value.
std::vector<Form> power_of_two_forms() {
    std::vector<Form> t;
    // Both input and output have a single row, whatever L is, to match the one-row launches.
    auto unary = [&](std::string name, auto named, auto row) {
        t.push_back({std::move(name), [named, row](Env& e) {
                         return both(e, {e.words(1)}, e.words(1),
                                     [&](int64_t** in, int64_t** out) { named(e, in, out); },
                                     [&](int64_t** in, int64_t** out) { row(e, UnaryRows{.in = in, .out = out}); });
                     }});
    };
    // The two operands are drawn separately, so they differ, and exchanging them in a subtraction
    // would be noticed.
    auto binary = [&](std::string name, auto named, auto row) {
        t.push_back({std::move(name), [named, row](Env& e) {
                         return both(e, {e.words(1), e.words(1)}, e.words(1),
                                     [&](int64_t** a, int64_t** b, int64_t** out) { named(e, a, b, out); },
                                     [&](int64_t** a, int64_t** b, int64_t** out) {
                                         row(e, BinaryRows{.a = a, .b = b, .out = out});
                                     });
                     }});
    };
    // Reads the constants as signed words. They are below 2^59, so the sign bit is clear and the
    // values are the same either way.
    const auto c = [](Env& e) { return reinterpret_cast<const int64_t*>(e.d_c); };
    unary(
        "power_of_two_left_shift_kernel",
        [](Env& e, int64_t** in, int64_t** out) {
            // The mask is 2^(40 - 7) - 1 = 2^33 - 1. A word cut to 33 bits and then shifted left
            // by 7 stays below 2^40, so no bits need to be removed after the shift.
            g1(e, power_of_two_left_shift_kernel, in, out, int64_t{(int64_t{1} << (k - shift)) - 1}, shift, e.n);
        },
        [](Env& e, const UnaryRows& r) { launch_power_of_two_left_shift_kernel(r, k, shift, e.row_0_launch()); });
    // No modulus is passed on either side; the shift alone describes the work.
    unary(
        "power_of_two_right_shift_kernel",
        [](Env& e, int64_t** in, int64_t** out) { g1(e, power_of_two_right_shift_kernel, in, out, shift, e.n); },
        [](Env& e, const UnaryRows& r) { launch_power_of_two_right_shift_kernel(r, shift, e.row_0_launch()); });
    // M itself is passed here on both sides, not k and not a mask.
    unary(
        "power_of_two_enter_kernel",
        [c](Env& e, int64_t** in, int64_t** out) { g1(e, power_of_two_enter_kernel, in, out, c(e), M, e.n); },
        [c](Env& e, const UnaryRows& r) { launch_power_of_two_enter_kernel(r, c(e), M, e.row_0_launch()); });
    // The arguments match the plain enter form; both sides again start from equal output words.
    unary(
        "power_of_two_enter_add_kernel",
        [c](Env& e, int64_t** in, int64_t** out) { g1(e, power_of_two_enter_add_kernel, in, out, c(e), M, e.n); },
        [c](Env& e, const UnaryRows& r) { launch_power_of_two_enter_add_kernel(r, c(e), M, e.row_0_launch()); });
    using Subtract = void (*)(int64_t**, int64_t**, int64_t**, uint64_t, uint64_t, int);
    using SubtractEnter = void (*)(int64_t**, int64_t**, int64_t**, const int64_t*, uint64_t, uint64_t, int);
    binary(
        "power_of_two_subtract_kernel",
        [](Env& e, int64_t** a, int64_t** b, int64_t** out) {
            // The kernel name has two overloads, and g1 cannot deduce its parameters from a set of
            // them, so the cast selects the form without constants. 2 * M is 2^41.
            g1(e, static_cast<Subtract>(power_of_two_subtract_kernel), a, b, out, M, 2 * M, e.n);
        },
        [](Env& e, const BinaryRows& r) { launch_power_of_two_subtract_kernel(r, M, 2 * M, e.row_0_launch()); });
    // The name appears twice in the table. The coverage test gathers names in a set, so the repeat
    // does no harm there, and both forms are still run.
    binary(
        "power_of_two_subtract_kernel",  // the enter form
        [c](Env& e, int64_t** a, int64_t** b, int64_t** out) {
            // The constant pointer comes before M, which is what sets this overload apart from the
            // other.
            g1(e, static_cast<SubtractEnter>(power_of_two_subtract_kernel), a, b, out, c(e), M, 2 * M, e.n);
        },
        [c](Env& e, const BinaryRows& r) {
            launch_power_of_two_subtract_enter_kernel(r, c(e), M, 2 * M, e.row_0_launch());
        });
    unary(
        "power_of_two_mask_kernel",
        [](Env& e, int64_t** in, int64_t** out) {
            // M - 1 is 2^40 - 1, the low 40 bits; the routine is given k instead.
            g1(e, power_of_two_mask_kernel, in, out, static_cast<int64_t>(M - 1), e.n);
        },
        [](Env& e, const UnaryRows& r) { launch_power_of_two_mask_kernel(r, k, e.row_0_launch()); });
    unary(
        "power_of_two_get_rounder_kernel",
        [](Env& e, int64_t** in, int64_t** out) {
            // Half of the modulus, M >> 1 = 2^39, again against a routine that is given only k.
            g1(e, power_of_two_get_rounder_kernel, in, out, static_cast<int64_t>(M >> 1), e.n);
        },
        [](Env& e, const UnaryRows& r) { launch_power_of_two_get_rounder_kernel(r, k, e.row_0_launch()); });
    return t;
}

// Doubles (or complex doubles) as words, to compare bit for bit.
template <class T>
Rows as_words(const std::vector<T>& values) {
    // A double takes one word and a complex double two, so 37 complex values give 74 words. T must
    // be trivially copyable, with a size that is a multiple of 8 bytes.
    std::vector<int64_t> words(values.size() * sizeof(T) / sizeof(int64_t));
    // Copying the bytes compares representations: 0.0 and -0.0 count as different, while two
    // identical NaN patterns count as equal.
    std::memcpy(words.data(), values.data(), words.size() * sizeof(int64_t));
    // One row, so that the result has the same type as the outputs of the table-based kernels.
    return {words};
}

// Entries for copies and fills. The copy and the scalar addition go through both(); the fills have
// no input and write a plain array, so they launch their two sides directly.
std::vector<Form> data_movement_forms() {
    std::vector<Form> t;
    t.push_back({"copy_tiled_by_height_kernel", [](Env& e) {
                     // Each input row has (n >> 2) + 1 words, enough for j >> 2 with any j below
                     // n. For n = 37 the largest index is 36 >> 2 = 9 and the row has 10 words;
                     // for n = 64 the last needed index is 15 and the row has 17.
                     const int repeat = 2;
                     return both(
                         e, {e.words(0, (e.n >> repeat) + 1)}, e.words(),
                         [&](int64_t** in, int64_t** out) { lg(e, copy_tiled_by_height_kernel, in, out, e.n, repeat); },
                         [&](int64_t** in, int64_t** out) {
                             // The other side here is the generic gather launch with an operator
                             // type, which takes the repeat as its shift.
                             launch_gather_kernel<CopyTiledByHeightOp>(in, out, {.shift = repeat}, e.rows_launch());
                         });
                 }});
    t.push_back({"add_scalar_tiled_kernel", [](Env& e) {
                     // The per-limb constants serve as the scalars, one for each row.
                     const int64_t* value = reinterpret_cast<const int64_t*>(e.d_c);
                     return both(
                         e, {e.words()}, e.words(),
                         [&](int64_t** in, int64_t** out) {
                             // This shape takes no grid, and the launch struct on the other side
                             // leaves its grid field unset to match.
                             launch_checked(add_scalar_tiled_kernel, shape_l1(e.L, e.T), e.device, in, out, value, e.L,
                                            e.n);
                         },
                         [&](int64_t** in, int64_t** out) {
                             launch_add_scalar_tiled_kernel(
                                 {.in = in, .out = out}, value,
                                 {.rows = e.L, .count = e.n, .threads = e.T, .device = e.device});
                         });
                 }});
    t.push_back({"fill_double_kernel", [](Env& e) {
                     // Two separate arrays, so a fill that did nothing could not pass by reading
                     // the other side's result.
                     double* named = e.arena.allocate<double>(e.n);
                     double* row = e.arena.allocate<double>(e.n);
                     // -2.75 has an exact binary form, so no rounding enters the comparison.
                     launch_checked(fill_double_kernel, shape_one_block(e.T), e.device, named, -2.75, e.n);
                     launch_fill_double_kernel(row, -2.75, {.count = e.n, .threads = e.T, .device = e.device});
                     return Words{as_words(e.arena.download(named, e.n)), as_words(e.arena.download(row, e.n))};
                 }});
    t.push_back({"fill_complex_double_kernel", [](Env& e) {
                     // Both arrays have the device's complex type; only the launch routine sees
                     // its array as std::complex.
                     DeviceComplex* named = e.arena.allocate<DeviceComplex>(e.n);
                     DeviceComplex* row = e.arena.allocate<DeviceComplex>(e.n);
                     launch_checked(fill_complex_double_kernel, shape_one_block(e.T), e.device, named,
                                    DeviceComplex{0.5, -3.0}, e.n);
                     // The cast relies on both complex types being two adjacent doubles, real part
                     // first. The value is passed as two numbers here and as one DeviceComplex
                     // above.
                     launch_fill_complex_double_kernel(reinterpret_cast<std::complex<double>*>(row), 0.5, -3.0,
                                                       {.count = e.n, .threads = e.T, .device = e.device});
                     return Words{as_words(e.arena.download(named, e.n)), as_words(e.arena.download(row, e.n))};
                 }});
    return t;
}

// ---- the GL axis stages: the launch routines' chains written with the named kernels ----

// An axis (a, b, d) over rows of d 2^(a+b) words, with per-limb twiddle tables of 2^len - 1 random words
// below q and per-limb twists of 2^b words.
struct Axis {
    // The fields below are derived from this one by hand, so a change here has to be carried over
    // to them.
    GlAxis axis;
    // Row length, d * 2^(a+b).
    int words;
    // Half the row length, since each butterfly takes two words.
    int butterflies;
};

// Builds one flat table with the limbs back to back: limb l starts at l * words_per_limb, so with
// 7 words each limb 2 starts at 14. The words are random and not roots of unity, so the chains
// compute no real transform; both sides only need to use the same numbers.
const uint64_t* per_limb_table(Env& e, int words_per_limb) {
    std::vector<uint64_t> table;
    for (int l = 0; l < e.L; ++l)
        for (int i = 0; i < words_per_limb; ++i) table.push_back(e.uniform_word(e.q[l]));
    return e.arena.upload(table);
}

// Holds no word count, because the routines that take it are also given the axis.
RowGrid row_grid(const Env& e) { return {.rows = e.L, .threads = e.T, .grid = e.G, .device = e.device}; }

std::vector<Form> gl_forms() {
    // a = 3, b = 2, d = 3 gives rows of 3 * 32 = 96 words and 48 butterflies per stage. The Env's
    // n plays no part in these entries.
    const Axis shape{{.a = 3, .b = 2, .d = 3}, 3 << 5, (3 << 5) / 2};
    std::vector<Form> t;
    t.push_back({"width_ntt_cuda_kernel", [shape](Env& e) {
                     const auto [a, b, d] = shape.axis;
                     const int length = 1 << a;
                     // Drawn once and shared by both sides; 2^3 - 1 = 7 words per limb cover the
                     // stages' 1 + 2 + 4.
                     const uint64_t* twiddles = per_limb_table(e, length - 1);
                     return both(
                         e, {e.lazy(shape.words)}, e.lazy(shape.words),
                         [&](int64_t** in, int64_t** out) {
                             // The stages run in a fixed order, with m doubling and h halving: (m,
                             // h, offset) is (1, 16, 0), then (2, 8, 1), then (4, 4, 3). The
                             // offset m - 1 is the number of twiddles used by the earlier stages.
                             for (int i = 0; i < a; ++i) {
                                 const int m = 1 << i, log_h = a + b - 1 - i;
                                 // Only the first stage reads the input; the later ones work in
                                 // place on out, so the input table is left unchanged.
                                 lg(e, width_ntt_cuda_kernel, i == 0 ? in : out, out, twiddles + (m - 1), e.d_two_q,
                                    e.d_q, e.d_q_prime, 1 << log_h, log_h, m, length, shape.butterflies);
                             }
                         },
                         [&](int64_t** in, int64_t** out) {
                             launch_width_ntt_kernel({.in = in, .out = out}, twiddles, e.moduli(), shape.axis,
                                                     row_grid(e));
                         });
                 }});
    t.push_back({"width_intt_cuda_kernel", [shape](Env& e) {
                     const auto [a, b, d] = shape.axis;
                     const int length = 1 << a;
                     const uint64_t* twiddles = per_limb_table(e, length - 1);
                     return both(
                         e, {e.lazy(shape.words)}, e.lazy(shape.words),
                         [&](int64_t** in, int64_t** out) {
                             // The stages go the other way: (m, h, offset) is (4, 4, 0), then (2,
                             // 8, 4), then (1, 16, 6). The largest block of twiddles now comes
                             // first, so the offset is length - 2m and not m - 1.
                             for (int i = 0; i < a; ++i) {
                                 const int m = 1 << (a - 1 - i), log_h = b + i;
                                 lg(e, width_intt_cuda_kernel, i == 0 ? in : out, out, twiddles + (length - 2 * m),
                                    e.d_two_q, e.d_q, e.d_q_prime, 1 << log_h, log_h, m, length, shape.butterflies);
                             }
                         },
                         [&](int64_t** in, int64_t** out) {
                             launch_width_intt_kernel({.in = in, .out = out}, twiddles, e.moduli(), shape.axis,
                                                      row_grid(e));
                         });
                 }});
    // The twist (its own kernel) first, then the stages in place.
    t.push_back({"height_ntt_cuda_kernel", [shape](Env& e) {
                     const auto [a, b, d] = shape.axis;
                     const int length = 1 << b;
                     const uint64_t* twiddles = per_limb_table(e, length - 1);
                     // The twist comes as two tables of 2^b = 4 words per limb, and each is drawn
                     // separately.
                     const uint64_t* twist_a = per_limb_table(e, length);
                     const uint64_t* twist_b = per_limb_table(e, length);
                     return both(
                         e, {e.lazy(shape.words)}, e.lazy(shape.words),
                         [&](int64_t** in, int64_t** out) {
                             // This step moves the data from in to out, which is why all the
                             // stages after it read out. The kernel gets the axis as the three
                             // sizes 2^a, 2^b and d.
                             launch_checked(mont_mult_complex_kernel, shape_l1(e.L, e.T), e.device, in, out, twist_a,
                                            twist_b, e.d_q, e.d_q_prime, 1 << a, length, d);
                             // For b = 2 the stages are h = 2 at offset 0, then h = 1 at offset 2,
                             // which uses the 3 twiddles per limb.
                             for (int log_h = b - 1; log_h >= 0; --log_h) {
                                 const int h = 1 << log_h;
                                 // The argument that carries m in the width stages is 0 here; h
                                 // and log_h describe the stage.
                                 lg(e, height_ntt_cuda_kernel, out, out, twiddles + (length - 2 * h), e.d_two_q, e.d_q,
                                    e.d_q_prime, h, log_h, 0, length, shape.butterflies);
                             }
                         },
                         [&](int64_t** in, int64_t** out) {
                             launch_height_ntt_kernels({.in = in, .out = out}, twiddles, twist_a, twist_b, e.moduli(),
                                                       shape.axis, row_grid(e));
                         });
                 }});
    t.push_back({"height_intt_cuda_kernel", [shape](Env& e) {
                     const auto [a, b, d] = shape.axis;
                     const int length = 1 << b;
                     const uint64_t* twiddles = per_limb_table(e, length - 1);
                     const uint64_t* twist_a = per_limb_table(e, length);
                     const uint64_t* twist_b = per_limb_table(e, length);
                     return both(
                         e, {e.lazy(shape.words)}, e.lazy(shape.words),
                         [&](int64_t** in, int64_t** out) {
                             // Here h grows: h = 1 at offset 0, then h = 2 at offset 1. The first
                             // stage moves the data to out, since no twist has run before it.
                             for (int log_h = 0; log_h < b; ++log_h) {
                                 const int h = 1 << log_h;
                                 lg(e, height_intt_cuda_kernel, log_h == 0 ? in : out, out, twiddles + (h - 1),
                                    e.d_two_q, e.d_q, e.d_q_prime, h, log_h, 0, length, shape.butterflies);
                             }
                             // The twist comes last, in place, the reverse of the forward chain.
                             // Exchanging it with the stages would give different words.
                             launch_checked(mont_mult_complex_kernel, shape_l1(e.L, e.T), e.device, out, out, twist_a,
                                            twist_b, e.d_q, e.d_q_prime, 1 << a, length, d);
                         },
                         [&](int64_t** in, int64_t** out) {
                             launch_height_intt_kernels({.in = in, .out = out}, twiddles, twist_a, twist_b, e.moduli(),
                                                        shape.axis, row_grid(e));
                         });
                 }});
    // The depth chain of launch_depth_transform_kernels, k = 2 (5 slices of S = 2^(a+b) words): Rader's
    // slices in the order of the powers of 2 modulo 5, the output slices permuted.
    auto rader = [](std::string name) {
        // The name is only a label: the same chain runs under either name, so a fault in a shared
        // step shows up in both entries.
        return Form{std::move(name), [](Env& e) {
                        // e is 2^k + 1 = 5, which leaves 2^k = 4 slices for the stages next to
                        // slice 0.
                        const RaderAxis axis{.a = 2, .b = 1, .k = 2, .e = 5};
                        // These come to sl = 3, S = 8 words per slice, length = 4 and words = 40
                        // for all five slices.
                        const int sl = axis.a + axis.b, S = 1 << sl, length = 1 << axis.k, words = axis.e * S;
                        // Butterflies per stage: 4 slices of 8 words are 32 words, so 16 pairs.
                        // Slice 0 is not counted.
                        const int count = (length << sl) / 2;
                        // The first four tables are per limb, while index and permutation are
                        // shared by all limbs. After the entry for slice 0, index lists 1, 2, 4,
                        // 3, because 2^3 = 8 is 3 modulo 5. The permutation must hold each of 0 to
                        // 4 once, or an output slice would be lost.
                        const RaderTables tables{.twiddles = per_limb_table(e, length - 1),
                                                 .inverse_twiddles = per_limb_table(e, length - 1),
                                                 .scale = per_limb_table(e, 1),
                                                 .kernel = per_limb_table(e, length),
                                                 .index = e.arena.upload(std::vector<uint64_t>{0, 1, 2, 4, 3}),
                                                 .permutation = e.arena.upload(std::vector<uint64_t>{2, 0, 4, 1, 3})};
                        // Zero rows, used as the starting words of both the output and the scratch
                        // table.
                        const Rows blank(e.L, std::vector<int64_t>(words));
                        return both(
                            e, {e.lazy(words)}, blank,
                            [&](int64_t** in, int64_t** out) {
                                // Each side uploads its own scratch table, so the routine cannot
                                // pick up values that the named chain left behind.
                                int64_t** work = e.arena.rows(blank);
                                int64_t** src = in;
                                // Stages h = 2 at offset 0, then h = 1 at offset 2. The first
                                // reads in and the second works in place on the scratch rows.
                                for (int log_h = axis.k - 1; log_h >= 0; --log_h) {
                                    const int h = 1 << log_h;
                                    lg(e, rader_ntt_cuda_kernel, src, work, tables.twiddles + (length - 2 * h),
                                       tables.index, e.d_two_q, e.d_q, e.d_q_prime, h, log_h, 0, length, S, sl, count);
                                    // From here on the stages read the scratch rows; in must stay
                                    // intact because the constant-term steps read it again.
                                    src = work;
                                }
                                const LaunchShape l1 = shape_l1(e.L, e.T);
                                // Multiplies the transformed slices by the kernel table between
                                // the two transforms; it covers length * S = 32 words, not all 40.
                                launch_checked(depth_mont_mult_cuda_kernel, l1, e.device, work, work, tables.kernel,
                                               e.d_q, e.d_q_prime, length, S, sl, length * S);
                                // The inverse stages mirror the forward ones, h = 1 at offset 0
                                // and then h = 2 at offset 1, with their own twiddle table.
                                for (int log_h = 0; log_h < axis.k; ++log_h) {
                                    const int h = 1 << log_h;
                                    lg(e, rader_intt_cuda_kernel, work, work, tables.inverse_twiddles + (h - 1),
                                       tables.index, e.d_two_q, e.d_q, e.d_q_prime, h, log_h, 0, length, S, sl, count);
                                }
                                // The ordinary enter kernel does the scaling, with one factor per
                                // limb, over all 40 words of the row.
                                lg(e, mont_enter_kernel, work, work, tables.scale, e.d_q, e.d_q_prime, words);
                                // The two constant-term steps take the original input along with
                                // the scratch rows. They follow the scaling, so what they
                                // contribute is not multiplied by the scale factor.
                                launch_checked(depth_add_constant_term_cuda_kernel, l1, e.device, in, work, e.d_two_q,
                                               S, words);
                                launch_checked(depth_get_constant_term_cuda_kernel, l1, e.device, in, work, e.d_two_q,
                                               1 << axis.a, 1 << axis.b, axis.e, S);
                                // Reordering slices goes from work to a separate table, since
                                // doing it in place would overwrite slices not yet moved. This is
                                // the only step that writes out.
                                launch_checked(depth_permute_cuda_kernel, l1, e.device, work, out, tables.permutation,
                                               S, sl, words);
                            },
                            [&](int64_t** in, int64_t** out) {
                                // The routine is given a new zeroed scratch table of the same size
                                // as the one the named chain uses.
                                launch_depth_transform_kernels({.in = in, .out = out}, e.arena.rows(blank), tables,
                                                               e.moduli(), axis, row_grid(e));
                            });
                    }};
    };
    // One chain runs both stage kernels: the transform's stages and its inverse's.
    t.push_back(rader("rader_ntt_cuda_kernel"));
    t.push_back(rader("rader_intt_cuda_kernel"));
    return t;
}

// Joins the four groups into one table. It is rebuilt at each call, which is cheap because nothing
// is uploaded until an entry is run.
std::vector<Form> all_forms() {
    std::vector<Form> all;
    for (auto part : {montgomery_forms(), power_of_two_forms(), data_movement_forms(), gl_forms()})
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

class NamedKernels : public ::testing::Test {
protected:
    // The device chosen here and the `device` member below must carry the same number, since
    // launches go through the member.
    void SetUp() override { set_cuda_device(0); }
    // Reading the last error also resets it, so a failed launch in one test is not reported in the
    // next.
    void TearDown() override { (void)cudaGetLastError(); }
    CudaDevice device{0};
};

TEST_F(NamedKernels, TheTableListsEveryNamedKernel) {
    // A set, because some names are listed more than once.
    std::set<std::string> listed;
    for (const Form& f : all_forms()) listed.insert(f.kernel);
    // Equality works in both directions: a kernel missing from the table fails, and so does an
    // entry whose name is not in kNamed. Nothing is launched here.
    EXPECT_EQ(listed, kNamed);
}

TEST_F(NamedKernels, EachGivesTheWordsOfWhatItForwardsTo) {
    struct Config {
        int L, n, T, G;
    };
    // The first configuration has 37 words, not a multiple of T = 8 or of T * G = 16, so the last
    // pass is partly filled. The second has T * G = 96 for only 64 words, and with L = 2 its
    // smallest modulus is 2^50 - 27 rather than 2^30 - 35.
    for (const Config c : {Config{3, 37, 8, 2}, Config{2, 64, 32, 3}}) {
        for (const Form& f : all_forms()) {
            // Names the entry and its configuration in a failure message, as all entries share the
            // same two checks.
            SCOPED_TRACE(f.kernel + ": L=" + std::to_string(c.L) + " n=" + std::to_string(c.n) +
                         " T=" + std::to_string(c.T) + " G=" + std::to_string(c.G));
            // A new arena for each entry keeps its tables apart from the others'. It is declared
            // before the Env that refers to it, so it is also destroyed after it.
            DeviceArena arena(device);
            Env e(c.L, c.n, c.T, c.G, device, arena);
            const auto [named, row] = f.run(e);
            // Two empty results would be equal and prove nothing. This check ends the whole test,
            // while a mismatch below lets the remaining entries run.
            ASSERT_FALSE(named.empty());
            // The words must be identical, not just congruent: x and x + q stand for the same
            // residue, yet count as a failure here.
            EXPECT_EQ(named, row);
        }
    }
}

}  // namespace
}  // namespace ostrel::fhe
