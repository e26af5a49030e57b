// The butterfly factors of the bootstrap transforms, their merging into stages, and the constant
// tables of modular reduction.
#include "ostrel/ckks/engine/bootstrap_matrices.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <numbers>

namespace ostrel::fhe {

namespace {

using Complex = std::complex<double>;

// Builds the CoeffToSlot and SlotToCoeff matrices as complex diagonals, then packs and rotates
// them. The level-factor functions turn a table of 4n-th roots into three diagonals per butterfly
// level; merge_levels multiplies a run of levels into one stage, and scale_stages spreads the
// overall constant over the stages. Strides and diagonals both read their split from the
// stage_levels functions, so a stage matches its stride only when both come from the same log_n
// and stage_count. compact_diagonal keeps one period of a repeating diagonal, and
// rotate_compact_into rebuilds the rotated full diagonal from it. The constant tables stand apart
// from this path.
ComplexVector roots(int m, double sign) {
    ComplexVector out(m > 0 ? static_cast<size_t>(m) : 0);
    for (int k = 0; k < m; ++k) {
        // Each angle is formed from k directly, so rounding errors do not add up along the table
        // as they would in a running sum. With sign 2.0 and m = 8, k = 2 gives pi / 2, the root i
        // up to rounding.
        const double theta = static_cast<double>(k) * ((std::numbers::pi / m) * sign);
        out[static_cast<size_t>(k)] = {std::cos(theta), std::sin(theta)};
    }
    return out;
}

// The zeros matter beyond initialization: callers fill main completely, but plus only in the first
// half of each butterfly block and minus only in the second. The zeros left over keep a level from
// taking in slots outside the block.
TransformLevelFactors zero_levels(int n, int log_n) {
    TransformLevelFactors f;
    const ComplexVector zero(static_cast<size_t>(n));
    f.main_diagonals.assign(static_cast<size_t>(log_n), zero);
    f.plus_diagonals.assign(static_cast<size_t>(log_n), zero);
    f.minus_diagonals.assign(static_cast<size_t>(log_n), zero);
    return f;
}

// The remainder of a negative k is negative or 0 in C++, so m is added and the remainder taken
// again. For k = -3 and m = 7: -3 + 7 = 4.
int positive_index(long k, int m) { return static_cast<int>(((k % m) + m) % m); }

// How a transform's levels sit in a stage: `span(t)` is level t's span in slots, `spacing(l, h)` the
// spacing of the offsets already filled before position l (SlotToCoeff 1, CoeffToSlot 2^(h - l)),
// `reach(l, h)` the level's span in offsets.
template <class Span, class Spacing, class Reach>
struct LevelShape {
    Span span;
    Spacing spacing;
    Reach reach;
};

// The levels [first, first + h) of a transform.
struct LevelRange {
    int first = 0;
    int h = 0;
};

// The levels `range` of `f` merged into one stage. `spare` is working storage, passed from one stage to
// the next: it comes back holding the other set of diagonals, of no particular value.
template <class Span, class Spacing, class Reach>
StageDiagonals merge_levels(const TransformLevelFactors& f, int n, LevelRange range,
                            const LevelShape<Span, Spacing, Reach>& shape, StageDiagonals& spare) {
    // The product starts as the identity and takes in one level per pass, each multiplied on the
    // left of what is there. With h = 0 no pass runs and the stage stays the identity, a single
    // diagonal of ones.
    const int first = range.first, h = range.h;
    const auto& [span, spacing, reach] = shape;
    // The reaches of h levels add up to 2^h - 1, so the offsets run from -(2^h - 1) to 2^h - 1 and
    // stay distinct modulo m. For h = 3: 1 + 2 + 4 = 7, and -7 .. 7 makes m = 15.
    const int m = (1 << (h + 1)) - 1;
    // Two sets of m diagonals serve every level, each level's zeroed in place: a fresh set per level cost
    // more in allocation and first-touch page faults than the products themselves.
    StageDiagonals a(static_cast<size_t>(m));
    for (auto& diagonal : a) diagonal.resize(static_cast<size_t>(n));
    // The first stage gets an empty spare and allocates here; later ones reuse its storage,
    // resized because stages can differ in h and so in m.
    StageDiagonals b = std::move(spare);
    b.resize(static_cast<size_t>(m));
    for (auto& diagonal : b) diagonal.resize(static_cast<size_t>(n));
    for (auto& value : a[0]) value = 1.0;
    // The diagonals each set may hold nonzero values in: only those need zeroing before a level writes
    // (all of the spare's, which may come from an earlier stage).
    std::vector<char> live_a(static_cast<size_t>(m), 0), live_b(static_cast<size_t>(m), 1);
    live_a[0] = 1;
    // On entry to pass l, `a` holds the product of the stage's first l levels, nonzero only at
    // offsets j x step with |j| <= 2^l - 1. Traced for CoeffToSlot with h = 3: the reaches 4, 2, 1
    // turn offset 0 into {-4, 0, 4}, then -6 .. 6 in steps of 2, then -7 .. 7.
    for (int l = 0; l < h; ++l) {
        const int t = first + l;
        const int s = span(t);
        const int e = reach(l, h);
        const int step = spacing(l, h);
        const ComplexVector& main = f.main_diagonals[static_cast<size_t>(t)];
        const ComplexVector& plus = f.plus_diagonals[static_cast<size_t>(t)];
        const ComplexVector& minus = f.minus_diagonals[static_cast<size_t>(t)];
        const int j_max = (1 << l) - 1;
        // The targets are collected before anything is cleared or added, because several j can add
        // into one diagonal. With step 1 and e = 2, offset 1 gets both the `same` term of j = 1
        // and the `upper` term of j = -1, so clearing inside the product loop would lose one of
        // them.
        std::vector<char> written(static_cast<size_t>(m), 0);
        for (int j = -j_max; j <= j_max; ++j) {
            const long k = static_cast<long>(j) * step;
            for (const long d : {k, k - e, k + e}) written[static_cast<size_t>(positive_index(d, m))] = 1;
        }
        for (size_t i = 0; i < b.size(); ++i)
            if (live_b[i] != 0 || written[i] != 0) std::fill(b[i].begin(), b[i].end(), Complex{});
        for (int j = -j_max; j <= j_max; ++j) {
            const long k = static_cast<long>(j) * step;
            const Complex* x = a[static_cast<size_t>(positive_index(k, m))].data();
            Complex* same = b[static_cast<size_t>(positive_index(k, m))].data();
            Complex* lower = b[static_cast<size_t>(positive_index(k - e, m))].data();
            Complex* upper = b[static_cast<size_t>(positive_index(k + e, m))].data();
            // r + s and r - s taken modulo n by one comparison each (0 < s < n): a division per value
            // cost several times the products.
            const int shift = positive_index(s, n);
            int ahead = shift;          // r + s mod n
            int behind = n - shift;     // r - s mod n
            // A shift of 0 makes n - shift equal n, one past the last slot.
            if (behind == n) behind = 0;
            for (int r = 0; r < n; ++r) {
                same[r] += main[static_cast<size_t>(r)] * x[r];
                // The plus term reads the earlier product at slot r + s, where diagonal k reaches
                // slot r + s - k x stride of the stage's input. Since s = e x stride, that is
                // offset k - e as seen from r, hence `lower`; the minus term moves to k + e in the
                // same way.
                lower[r] += plus[static_cast<size_t>(r)] * x[ahead];
                upper[r] += minus[static_cast<size_t>(r)] * x[behind];
                if (++ahead == n) ahead = 0;
                if (++behind == n) behind = 0;
            }
        }
        a.swap(b);
        // The flags must follow the buffers they describe: `b` is now the old product with its old
        // live set, and `a` is nonzero at most where this level wrote. Stale flags would leave old
        // values under the next level's sums.
        live_b.swap(live_a);
        live_a = std::move(written);
    }
    spare = std::move(b);
    return a;
}

// A factor on every entry of every stage multiplies the composed transform by phi^c for c stages,
// so callers pass the c-th root of the constant they want. A total of 8 over 3 stages means 2 per
// stage.
void scale_stages(std::vector<StageDiagonals>& stages, double phi) {
    for (auto& stage : stages)
        for (auto& diagonal : stage)
            for (auto& value : diagonal) value *= phi;
}

}  // namespace

ComplexVector roots_of_unity(int m) { return roots(m, 2.0); }
// The negative sign gives the conjugates of roots_of_unity, which on the unit circle are the
// inverses, index by index.
ComplexVector inverse_roots_of_unity(int m) { return roots(m, -2.0); }

// Level t combines slots in blocks of 2s: out[r] = u[r] + w u[r + s] and out[r + s] = u[r] - w u[r
// + s]. n must equal 2^log_n, since the blocks and the root indices are both cut by powers of two.
TransformLevelFactors slot_to_coeff_level_factors(int n, int log_n) {
    const ComplexVector rho = roots_of_unity(4 * n);
    TransformLevelFactors f = zero_levels(n, log_n);
    for (int t = 0; t < log_n; ++t) {
        const int s = 1 << t;
        auto& main = f.main_diagonals[static_cast<size_t>(t)];
        auto& plus = f.plus_diagonals[static_cast<size_t>(t)];
        auto& minus = f.minus_diagonals[static_cast<size_t>(t)];
        int e = 1;
        for (int j = 0; j < s; ++j) {
            // e stays below 8s = 2^(t + 3), so the shifted index stays below 4n, the table's
            // length. For n = 8 and t = 1, e takes the values 1 and 5 and the indices are 2 and 10
            // out of 32.
            const Complex w = rho[static_cast<size_t>(e) << (log_n - 1 - t)];
            for (int beta = 0; beta < n / (2 * s); ++beta) {
                const size_t r = static_cast<size_t>(2 * s * beta + j);
                main[r] = 1.0;
                main[r + s] = -w;
                plus[r] = w;
                minus[r + s] = 1.0;
            }
            // e runs through 5^j mod 8s; the mask is that modulus, as 8s is a power of two.
            e = (5 * e) & (8 * s - 1);
        }
    }
    return f;
}

// Here the twiddle follows the difference: out[r] = u[r] + u[r + s] and out[r + s] = w (u[r] - u[r
// + s]), with w the conjugate of the SlotToCoeff one for the same span and j. A level here
// followed by its SlotToCoeff partner gives 2u, so all log_n pairs together leave a factor n.
TransformLevelFactors coeff_to_slot_level_factors(int n, int log_n) {
    const ComplexVector rho = inverse_roots_of_unity(4 * n);
    TransformLevelFactors f = zero_levels(n, log_n);
    for (int t = 0; t < log_n; ++t) {
        const int s = n >> (t + 1);
        auto& main = f.main_diagonals[static_cast<size_t>(t)];
        auto& plus = f.plus_diagonals[static_cast<size_t>(t)];
        auto& minus = f.minus_diagonals[static_cast<size_t>(t)];
        int e = 1;
        for (int j = 0; j < s; ++j) {
            // As the span halves with t, e < 8s still gives an index below 4n: 8s x 2^t = 4n.
            const Complex w = rho[static_cast<size_t>(e) << t];
            for (int beta = 0; beta < (1 << t); ++beta) {
                const size_t r = static_cast<size_t>(2 * s * beta + j);
                main[r] = 1.0;
                main[r + s] = -w;
                plus[r] = 1.0;
                minus[r + s] = w;
            }
            e = (5 * e) & (8 * s - 1);
        }
    }
    return f;
}

std::vector<int> slot_to_coeff_stage_levels(int log_n, int stage_count) {
    std::vector<int> levels(static_cast<size_t>(stage_count));
    // The comparison adds 1 to the first log_n mod stage_count stages. For 14 levels in 3 stages
    // the result is 5, 5, 4.
    for (int i = 0; i < stage_count; ++i)
        levels[static_cast<size_t>(i)] = log_n / stage_count + (i < log_n % stage_count);
    return levels;
}

std::vector<int> coeff_to_slot_stage_levels(int log_n, int stage_count) {
    std::vector<int> levels(static_cast<size_t>(stage_count));
    // The extra levels go to the end instead: 14 levels in 3 stages give 4, 5, 5.
    for (int i = 0; i < stage_count; ++i)
        levels[static_cast<size_t>(i)] = log_n / stage_count + (i >= stage_count - log_n % stage_count);
    return levels;
}

std::vector<int> slot_to_coeff_stage_strides(int, int log_n, int stage_count) {
    std::vector<int> strides;
    int before = 0;
    for (int h : slot_to_coeff_stage_levels(log_n, stage_count)) {
        // The stride is taken before h is added, so it is the span of the stage's first level, the
        // smallest one in it. Levels 5, 5, 4 give strides 1, 32, 1024.
        strides.push_back(1 << before);
        before += h;
    }
    return strides;
}

std::vector<int> coeff_to_slot_stage_strides(int n, int log_n, int stage_count) {
    std::vector<int> strides;
    int through = 0;
    for (int h : coeff_to_slot_stage_levels(log_n, stage_count)) {
        // Spans shrink here, so h is added first and the stride is the span of the stage's last
        // level. For n = 16384, levels 4, 5, 5 give 1024, 32, 1.
        through += h;
        strides.push_back(n >> through);
    }
    return strides;
}

std::vector<StageDiagonals> slot_to_coeff_stage_diagonals(int n, int log_n, int stage_count, double base_factor) {
    const TransformLevelFactors f = slot_to_coeff_level_factors(n, log_n);
    std::vector<StageDiagonals> stages;
    StageDiagonals spare;
    int first = 0;
    for (int h : slot_to_coeff_stage_levels(log_n, stage_count)) {
        stages.push_back(merge_levels(f, n, {.first = first, .h = h},
                                      LevelShape{.span = [](int t) { return 1 << t; },
                                                 .spacing = [](int, int) { return 1; },
                                                 .reach = [](int l, int) { return 1 << l; }},
                                      spare));
        first += h;
    }
    // The root is taken by pow, which gives NaN for a negative base and a fractional exponent, so
    // base_factor must not be negative when there is more than one stage.
    scale_stages(stages, std::pow(base_factor, 1.0 / stage_count));
    return stages;
}

std::vector<StageDiagonals> coeff_to_slot_stage_diagonals(int n, int log_n, int stage_count, double factor) {
    const TransformLevelFactors f = coeff_to_slot_level_factors(n, log_n);
    std::vector<StageDiagonals> stages;
    StageDiagonals spare;
    int first = 0;
    for (int h : coeff_to_slot_stage_levels(log_n, stage_count)) {
        stages.push_back(merge_levels(f, n, {.first = first, .h = h},
                                      LevelShape{.span = [n](int t) { return n >> (t + 1); },
                                                 .spacing = [](int l, int hh) { return 1 << (hh - l); },
                                                 .reach = [](int l, int hh) { return 1 << (hh - 1 - l); }},
                                      spare));
        first += h;
    }
    // Dividing by n cancels the factor n that the unscaled levels leave. The same sign rule holds
    // for `factor` as in SlotToCoeff.
    scale_stages(stages, std::pow(factor / (56.0 * n), 1.0 / stage_count));
    return stages;
}

// v and w must be different vectors: with a nonzero shift, the first copy would overwrite values
// the second still has to read. For four slots and a = 1, (p, q, r, s) becomes (s, p, q, r).
void rotate_complex_vector_into(const ComplexVector& v, int a, ComplexVector& w) {
    const int n = static_cast<int>(v.size());
    w.resize(v.size());
    // An empty vector has to leave before positive_index, which would divide by zero.
    if (n == 0) return;
    const int i0 = positive_index(a, n);
    // w[(i0 + k) mod n] = v[k]: two runs of copies.
    std::copy(v.begin(), v.end() - i0, w.begin() + i0);
    std::copy(v.end() - i0, v.end(), w.begin());
}

ComplexVector rotate_complex_vector(const ComplexVector& v, int a) {
    ComplexVector w;
    rotate_complex_vector_into(v, a, w);
    return w;
}

CompactDiagonal compact_diagonal(const ComplexVector& v) {
    CompactDiagonal d;
    d.size = v.size();
    const size_t n = v.size();
    // Only power-of-two lengths are searched, since then each candidate p divides n and j & (p -
    // 1) is j mod p. Other lengths keep period 0 and all their values.
    if (n > 1 && (n & (n - 1)) == 0) {
        for (size_t p = 1; p < n; p *= 2) {
            size_t j = p;
            while (j < n && v[j] == v[j & (p - 1)]) ++j;
            // Candidates grow from 1, so the first that holds for all j is the smallest; p = 1
            // means a constant diagonal.
            if (j == n) {
                d.period = static_cast<int>(p);
                break;
            }
        }
    }
    // Equal values may still differ in their bits (0 and -0): such a diagonal keeps all of them.
    const auto p = static_cast<size_t>(d.period);
    // `period` reports equality of values and `values` depends on equality of bits, so a diagonal
    // can have a nonzero period and still be stored whole.
    bool repeats = p != 0;
    for (size_t j = p; repeats && j < n; j += p)
        repeats = std::memcmp(v.data() + j, v.data(), p * sizeof(Complex)) == 0;
    if (repeats)
        d.values.assign(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(p));
    else
        d.values = v;
    return d;
}

CompactStage compact_stage(const StageDiagonals& diagonals) {
    CompactStage stage;
    stage.reserve(diagonals.size());
    for (const ComplexVector& v : diagonals) stage.push_back(compact_diagonal(v));
    return stage;
}

size_t compact_stages_bytes(const std::vector<CompactStage>& stages) {
    size_t bytes = 0;
    for (const CompactStage& stage : stages)
        for (const CompactDiagonal& d : stage) bytes += d.values.size() * sizeof(Complex);
    return bytes;
}

void rotate_compact_into(const CompactDiagonal& d, int a, ComplexVector& out) {
    // The sizes decide, not `period`, because a diagonal with a period may be stored whole.
    if (d.values.size() == d.size) {
        rotate_complex_vector_into(d.values, a, out);
        return;
    }
    // w[j] = v[(j - a) mod size] = values[(j - a) mod p]: one rotated period, then copies of it.
    const size_t p = d.values.size();
    out.resize(d.size);
    // The shift can be reduced modulo p because p divides the full size: with size 8, p = 2 and a
    // = 5, a shift of 1 gives the same result.
    const auto shift = static_cast<size_t>(positive_index(a, static_cast<int>(p)));
    std::copy(d.values.end() - static_cast<std::ptrdiff_t>(shift), d.values.end(), out.begin());
    std::copy(d.values.begin(), d.values.end() - static_cast<std::ptrdiff_t>(shift),
              out.begin() + static_cast<std::ptrdiff_t>(shift));
    // The filled prefix is a whole number of periods, so appending a copy of it continues the
    // pattern. From p = 2 to size 16 takes three copies, of 2, 4 and 8 values.
    for (size_t filled = p; filled < d.size; filled *= 2)
        std::copy_n(out.begin(), std::min(filled, d.size - filled), out.begin() + static_cast<std::ptrdiff_t>(filled));
}

// The table is a function-local static: it is initialized once, even with concurrent first
// callers, and the returned reference stays valid for the rest of the program. The braces fill v,
// a and c by position, so rows and columns cannot be reordered without changing the polynomial.
const CosinePolynomialTables& cosine_polynomial_tables() {
    static const CosinePolynomialTables tables{
        {-0.4674215360340989, -0.24807246365084598, -0.03360736343811264, 0.10485552200765141, 0.012171628025753911,
         -0.031034212401993305, -0.003985828764410408, 0.0},
        {{-0.7500012154934053, 4.148627473785995e-06, 2.707983311367457e-07, -4.324538856989888e-07,
          -2.648274421485692e-08, 3.9515438249932484e-08, 2.4720260690299275e-09, 0.0},
         {-6.511205244110998e-09, -7.076428529570776e-10, 1.0183620860162692e-09, 0.0, 0.0, 0.0, 0.0, 4.0},
         {0.007868944223231958, 0.0014193060148561195, -0.003081157124604844, -0.00025275745577540515,
          0.0005030348400875631, 3.734766164626263e-05, -7.780382338014487e-05, 1.0}},
        {{-1.1324455480972702, -0.8116709016985189, -0.20294197180913795, 0.5290215620326779, -0.32084902738708476,
          0.43458317383580536, -0.06303880005650665, 0.0},
         {0.23316927298939902, 0.12938749185636858, -0.3042902283756468, -0.008967445477730096, -0.6955791340472846,
          -0.07562064123442451, 1.2510854562849574, 2.0},
         {0.1429148264191405, 0.4544397978460022, -0.8401926425765848, -0.4292803758141986, -1.495563076527614,
          0.3580084476476745, 1.7971594278092713, 1.0}},
    };
    return tables;
}

const QuarticPolynomialTables& lossy_polynomial_tables() {
    static const QuarticPolynomialTables tables{
        {-0.10756179785223685, -0.0112355337023932, 0.05257783291418828, 0.00258644083907353, -0.009023440558511517},
        {{-0.5000522620470861, -2.89807360517136e-06, 7.824890902624578e-06, 2.0710671131442656e-07,
          -4.817097060371833e-07},
         {-2.1638459175835843e-24, -4.384045337357213e-08, 9.855880180762925e-08, 2.103149167425734e-09, 4.0},
         {9.634189627242122e-07, -0.0006458434289811137, 0.0022001826416359247, 7.490295703926458e-05,
          -5.763379003924722e-17}},
        {{50.91046436886132, 0.0, 286.9583788759563, -29.734704692781477, 1.2948782847602753},
         {-0.3913024733658626, -0.11316805974794532, 0.8891544795942787, 0.09261302369465717, -1.2164464409182305e-18},
         {-106.1243544436991, 21.90080086019082, 65.01063301741594, 3.693322748370861e-15, -129.7225500574325}},
    };
    return tables;
}

// The v row is the lossy one times about -1.12, which is -(2 pi)^(1/16), but one factor does not
// relate the whole tables: the last entry of a's second row is 4 in both.
const QuarticPolynomialTables& sign_polynomial_tables() {
    static const QuarticPolynomialTables tables{
        {0.12065470730082613, 0.012603174022467849, -0.05897784772798582, -0.0029012742875852674, 0.010121815192660977},
        {{-0.49994137637670066, 3.250840402178351e-06, -8.777372539229773e-06, -2.3231669096021255e-07,
          5.403456240965489e-07},
         {2.815376247424998e-23, 4.917691433736981e-08, -1.1055583187514748e-07, -2.3591544069687864e-09, 4.0},
         {-1.0806918135951445e-06, 0.0007244584531031119, -0.0024679989672355264, -8.402048798503161e-05,
          -2.3227578625897597e-17}},
        {{124.02575509423697, 0.0, 286.96225723862824, -29.735078512021968, 1.2948361835336006},
         {0.4389301539729857, 0.12694308981662575, -0.9973859682890345, -0.1038862864985544, 5.407942538041633e-18},
         {86.9516649291552, -33.84842247283156, -2.3281998518906174e-15, 7.595615309049169, 143.39296735582215}},
    };
    return tables;
}

}  // namespace ostrel::fhe
