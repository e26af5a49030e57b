// The CoeffToSlot and SlotToCoeff transforms of bootstrapping with a rotation key: each stage matrix
// applied by baby steps (one batch rotation) and giant steps, CoeffToSlot ending in the split into
// real and imaginary parts and SlotToCoeff starting from their join. Every intermediate is owned
// here until it is deleted, so a nested operation that throws leaves nothing behind.
#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/bootstrap_matrices.h"
#include "ostrel/ckks/engine/ckks_engine.h"
#include "ostrel/ckks/engine/operation_frame.h"
#include "ostrel/ckks/engine/operation_names.h"
#include "ostrel/data/bsgs_index.h"
#include "ostrel/data/key_switcher.h"
#include "ostrel/data/permutation_parameters_2d.h"
#include "ostrel/data/rotation_key.h"

namespace ostrel::fhe {

namespace {

using R = InputRequirement;
using Owned = std::unique_ptr<UnitCiphertext>;

// The deferred diagonals' scale: the stages' products wait for one rescale at the end.
constexpr long double kDeferredDiagonalScale = 1073741824.0L;  // 2^30
// A diagonal is encoded as multiply_unit encodes a vector factor: flagged rescaled, the default scale
// of a rescaled text at the baby's level.
constexpr DataFlags kFactorFlags = data_flag::rescaled;

// Texts waiting for a rotation, keyed by the amount each still owes (0: none).
using OwedRotations = std::map<int, Owned>;

// Adds `text` to `into`. Two texts in different forms meet out of NTT form: a rotation starts cheaper
// from coefficient form, and so does what follows a stage.
void add_owed(CKKSEngine& engine, Owned& into, Owned& text) {
    const bool into_ntt = is_ntt(into->flags()) != 0;
    const bool text_ntt = is_ntt(text->flags()) != 0;
    if (into_ntt && !text_ntt) into.reset(engine.intt_unit(into.get()));
    if (text_ntt && !into_ntt) text.reset(engine.intt_unit(text.get()));
    engine.add_unit_inplace(into.get(), text.get());
}

// Adds `text` to the texts owing `amount`.
void owe(CKKSEngine& engine, OwedRotations& owed, int amount, Owned text) {
    Owned& slot = owed[amount];
    if (slot)
        add_owed(engine, slot, text);
    else
        slot = std::move(text);
}

// The key of the rotation key that rotates by exactly `step` (a power of two), or null.
FixedRotationKey* power_key(const RotationKey& key, int step) {
    for (FixedRotationKey* fixed : key.fixed_keys())
        if (fixed->delta() == step) return fixed;
    return nullptr;
}

// The sum of the owed texts, each rotated by its amount (below the slot count) with the rotation
// key's power-of-two keys. A rotation by d is a chain of one key per set bit of d, in any order.
// The amounts of a stage's giants share most of their bits (a negative giant is n - |J| nb stride),
// so rather than one chain per text, each step takes the bit that the fewest texts still owe: texts
// that come to owe the same amount are added and go on as one, and the bits every text owes run
// once, on the sum. The sum is the same as rotating each text on its own; only the rounding of the
// key switches differs. `none` stands for no text; `check(bit)` refuses a bit that no key rotates,
// before any work; `rotate(text, bit)` gives the text rotated by the bit and `add(into, text)` adds a
// text to another.
template <class Text, class Check, class Rotate, class Add>
Text sum_rotated(std::map<int, Text> owed, Text none, Check check, Rotate rotate, Add add) {
    for (const auto& [amount, text] : owed)
        for (int rest = amount; rest != 0; rest &= rest - 1) check(rest & -rest);
    for (;;) {
        int bit = -1;
        int fewest = 0;
        for (int b = 0; b < 31; ++b) {
            int count = 0;
            for (const auto& [amount, text] : owed) count += (amount >> b) & 1;
            if (count > 0 && (bit < 0 || count < fewest)) {
                bit = b;
                fewest = count;
            }
        }
        if (bit < 0) break;
        const int step = 1 << bit;
        std::vector<std::pair<int, Text>> moving;
        for (auto it = owed.begin(); it != owed.end();) {
            if ((it->first & step) != 0) {
                moving.emplace_back(it->first, std::move(it->second));
                it = owed.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& [amount, text] : moving) {
            Text rotated = rotate(text, step);
            text.reset();
            const int rest = amount - step;
            if (auto slot = owed.find(rest); slot != owed.end())
                add(slot->second, rotated);
            else
                owed.emplace(rest, std::move(rotated));
        }
    }
    const auto done = owed.find(0);
    if (done == owed.end()) return none;
    return std::move(done->second);
}

// sum_rotated of texts in the engine's own forms, with the rotation key's power-of-two keys.
Owned rotate_and_sum(CKKSEngine& engine, OwedRotations owed, RotationKey* key) {
    Owned total = sum_rotated(
        std::move(owed), Owned(),
        [&](int bit) {
            if (power_key(*key, bit) == nullptr)
                throw std::runtime_error(std::string(op_name::rotate_unit_ciphertext_with_rotation_key) +
                                         ": the input rotation key cannot compose the requested rotation.");
        },
        [&](Owned& text, int bit) { return Owned(engine.rotate_unit(text.get(), power_key(*key, bit))); },
        [&](Owned& into, Owned& text) { add_owed(engine, into, text); });
    if (total && is_ntt(total->flags()) != 0) total.reset(engine.intt_unit(total.get()));
    return total;
}

// A text whose slots, rotated by `owed` (below the slot count), are the value it stands for.
struct Owing {
    Owned text;
    int owed = 0;
};

int wrap(long long amount, int n) { return static_cast<int>(((amount % n) + n) % n); }

// How one stage rotates: the rotation its input still owes, the slot step between its diagonals, and
// whether it settles every rotation itself (the last stage) or passes a debt on.
struct StageRotation {
    int owed = 0;
    int stride = 0;
    bool settle = false;
};

// The smallest power-of-two period of the diagonal's slots below the slot count (a rotation keeps it), when
// the engine encodes periodic slots on the host; otherwise 0. All stages of a transform but one have
// periodic diagonals (each merges FFT levels of short blocks), whose encodings take a fraction of the
// transform work (encode_periodic_ntt).
int host_period(CKKSEngine& engine, const CompactDiagonal& d) {
    if (d.size != static_cast<size_t>(engine.slot_count()) || !engine.core().encodes_periodic_on_host()) return 0;
    return d.period;
}

// Sum over the stage's offsets k of D_k x (x rotated by k stride), where x is c rotated by `owed`.
// `product(nullptr, baby, v, period)` makes one baby's product with the rotated diagonal v (of that host_period),
// `product(sum, baby, v, period)` adds it to the giant's sum without storing it; the babies come in NTT form. Each
// giant sum S_J is made with its diagonals rotated back by J nb stride + owed, so that the value is the sum of S_J
// rotated by J nb stride + owed.
// With `settle` those rotations are made; otherwise every giant is rotated by (J + floor(ng / 2)) nb stride >= 0 only
// and the result owes owed - floor(ng / 2) nb stride: the next stage takes the debt into its diagonals for free, and
// the last one settles it with its own giants.
template <class Product>
Owing stage_product(CKKSEngine& engine, UnitCiphertext* c, const CompactStage& diagonals, RotationKey* key,
                    const StageRotation& rotation, Product product) {
    const int owed = rotation.owed, stride = rotation.stride;
    const bool settle = rotation.settle;
    const int n = engine.slot_count();
    const int m = static_cast<int>(diagonals.size());
    const auto [nb, ng] = baby_giant_split(m, 0);
    std::vector<int> amounts;
    for (int i = 0; i < nb; ++i) amounts.push_back(i * stride);
    std::vector<Owned> babies;
    {
        // Adopted one by one, so a later failure frees every baby.
        const std::vector<UnitCiphertext*> raw = engine.rotate_batch_unit(c, key, amounts);
        for (UnitCiphertext* baby : raw) babies.emplace_back(baby);
    }
    // Every product takes its baby in NTT form: transformed once here rather than once per diagonal.
    for (Owned& baby : babies) baby.reset(engine.ntt_unit(baby.get()));
    const int f = ng / 2;
    const long long step = static_cast<long long>(nb) * stride;
    OwedRotations giants;
    ComplexVector v;  // one diagonal at a time, in storage kept from one to the next
    for (int g = 0; g < ng; ++g) {
        const int j = g - f;
        const long long shift = j * step + owed;
        Owned sum;
        int terms = 0;
        for (int i = g == 0 ? 1 : 0; i < nb; ++i, ++terms) {
            const int k = j * nb + i;
            const CompactDiagonal& d = diagonals[static_cast<size_t>(((k % m) + m) % m)];
            rotate_compact_into(d, wrap(-shift, n), v);
            const int period = host_period(engine, d);
            if (sum)
                product(sum.get(), babies[static_cast<size_t>(i)].get(), v, period);
            else
                sum.reset(product(nullptr, babies[static_cast<size_t>(i)].get(), v, period));
        }
        if (terms > 1) {
            // The products were added lazily; the sum now takes the words that in-place additions leave.
            OperationFrame frame(engine, op_name::add_inplace_unit_ciphertexts);
            engine.core().reduce_sum(*sum);
            frame.finish();
        }
        if (sum) owe(engine, giants, wrap(settle ? shift : (j + f) * step, n), std::move(sum));
    }
    babies.clear();
    Owing out;
    out.text = rotate_and_sum(engine, std::move(giants), key);
    out.owed = settle ? 0 : wrap(owed - f * step, n);
    return out;
}

// ---- Stages in the key basis ----
// On flat layouts a stage keeps its babies and giant sums in the key basis: P times their value over the
// level and special primes, in NTT form. The babies then need no division by P and no transform back,
// the products are summed there, and each rotation of a giant sum switches from its NTT rows; one
// division at the end brings the stage back. Only the rounding of the key switches differs from
// dividing every rotation on its own.

using UnitScratch = Scratch<UnitCiphertext, CKKSEngineCore>;
using TableScratch = Scratch<PermutationParameters2D, CKKSEngineCore>;
using PlainScratch = Scratch<UnitPlaintext, CKKSEngineCore>;
using CoefficientScratch = Scratch<DoublePolynomial, CKKSEngineCore>;

bool stage_in_key_basis(CKKSEngine& engine, const UnitCiphertext& c) {
    const CKKSParameters& p = engine.parameters();
    const int32_t id = c.moduli_id();
    return !p.compact() && p.key_moduli_id(id) == id && !(p.one_more_level() && id == 0) && c.polynomial_count() == 2 &&
           is_ntt(c.flags()) == 0 && is_extended(c.flags()) == 0;
}

// The NTT-domain rotation table of each power-of-two step, made once for all the stages of a transform:
// a table depends on the step alone, and making one is host work that no worker shares.
using RotationTables = std::map<int, TableScratch>;

// Frees the tables once the transform is done (every stage has run its work).
void release_tables(CKKSEngine& engine, RotationTables& tables) {
    if (tables.empty()) return;
    tables.clear();
    engine.core().finish_operation();
}

// The power-of-two rotations of key-basis texts, each step's table taken from `tables`.
class KeyBasisRotator {
public:
    KeyBasisRotator(CKKSEngine& engine, RotationKey* key, const UnitCiphertext& c, RotationTables& tables)
        : engine_(engine), key_(key), c_(c), tables_(tables) {}

    FixedRotationKey* fixed(int step) {
        FixedRotationKey* k = power_key(*key_, step);
        if (k == nullptr)
            throw std::runtime_error(std::string(op_name::rotate_unit_ciphertext_with_rotation_key) +
                                     ": the input rotation key cannot compose the requested rotation.");
        if (checked_.insert(step).second) {
            // The checks that rotating the text with this key on its own would make.
            engine_.check_key_compatibility(op_name::rotate_unit_ciphertext_with_fixed_rotation_key, k);
            engine_.check_input_level_against_key(op_name::rotate_unit_ciphertext_with_fixed_rotation_key, &c_, k);
        }
        return k;
    }

    // x rotated by `step` in the key basis; `decomposition` (null: made here from x's NTT rows) is x's.
    UnitScratch rotate(const UnitCiphertext& x, int step, const DecomposedUnitCiphertext* decomposition) {
        CKKSEngineCore& core = engine_.core();
        FixedRotationKey* k = fixed(step);
        auto table = tables_.find(step);
        if (table == tables_.end())
            table = tables_.emplace(step, core.scratch(core.new_permutation_parameters(step))).first;
        auto split = core.scratch(std::unique_ptr<DecomposedUnitCiphertext>());
        if (decomposition == nullptr) {
            split = core.scratch(core.decompose_ntt(x));
            core.finish_operation();
        }
        UnitScratch r =
            core.scratch(core.rotate_ntt_decomposed(x, decomposition ? *decomposition : *split, *k, *table->second));
        core.finish_operation();
        return r;
    }

private:
    CKKSEngine& engine_;
    RotationKey* key_;
    const UnitCiphertext& c_;
    std::set<int> checked_;
    RotationTables& tables_;
};

// A diagonal to encode: its coefficients and its host_period.
using DiagonalCoefficients = CKKSCoreCodec::CoefficientsToEncode;

// stage_product with the babies and giant sums in the key basis (stage_in_key_basis(c)). `encode(diagonals,
// level)` gives the diagonals (each of its host_period) as NTT-form plaintexts over the key basis of c's level, in
// their order. The transforms of the diagonals of several giants run together, then a giant's diagonals are
// encoded and its products made in one run: a diagonal at a time, the waits between the encoding's many short
// steps took more than the steps.
template <class Encode>
Owing key_basis_stage_product(CKKSEngine& engine, UnitCiphertext* c, const CompactStage& diagonals, RotationKey* key,
                              const StageRotation& rotation, RotationTables& tables, Encode encode) {
    const int owed = rotation.owed, stride = rotation.stride;
    const bool settle = rotation.settle;
    OperationFrame frame(engine, op_name::batch_rotate_unit_ciphertext_with_rotation_key);
    engine.move_operands_to_device({c, key});
    CKKSEngineCore& core = engine.core();
    const int n = engine.slot_count();
    const int m = static_cast<int>(diagonals.size());
    const auto [nb, ng] = baby_giant_split(m, 0);
    KeyBasisRotator rotator(engine, key, *c, tables);

    // Baby i is c rotated by i stride, each amount built from a made prefix by one power-of-two key (as
    // rotate_batch_unit builds them); the prefix 0 is decomposed from c's coefficients.
    std::map<int, UnitScratch> made;
    made.emplace(0, core.scratch(core.scale_up_to_key_basis(*c)));
    core.finish_operation();
    {
        std::map<int, Scratch<DecomposedUnitCiphertext, CKKSEngineCore>> decompositions;
        for (int i = 1; i < nb; ++i) {
            const int amount = wrap(static_cast<long long>(i) * stride, n);
            for (int step = 1; step < n && made.count(amount) == 0; step *= 2) {
                if ((amount & step) == 0) continue;
                const int prefix = amount & (step - 1);
                if (made.count(prefix + step) != 0) continue;
                auto d = decompositions.find(prefix);
                if (d == decompositions.end()) {
                    d = decompositions
                            .emplace(prefix, core.scratch(prefix == 0 ? core.decompose(*c)
                                                                      : core.decompose_ntt(*made.at(prefix))))
                            .first;
                    core.finish_operation();
                }
                made.emplace(prefix + step, rotator.rotate(*made.at(prefix), step, d->second.get()));
            }
        }
    }
    const int level = c->level();
    const int f = ng / 2;
    const long long step = static_cast<long long>(nb) * stride;
    std::map<int, UnitScratch> giants;
    // Giant g's diagonal i (from 1 in the first giant), rotated back by the giant's shift: its coefficients and
    // period at g nb + i - 1. The coefficients are made for a run of giants at a time, up to kTransformBatch
    // diagonals (or one whole giant), which bounds what they hold.
    constexpr size_t kTransformBatch = 64;
    const auto index = [nb](int g, int i) { return static_cast<size_t>(g * nb + i - 1); };
    const size_t count = static_cast<size_t>(ng) * static_cast<size_t>(nb) - 1;
    std::vector<CoefficientScratch> coefficients;
    coefficients.reserve(count);
    for (size_t k = 0; k < count; ++k) coefficients.push_back(core.scratch(std::unique_ptr<DoublePolynomial>()));
    std::vector<int> periods(count);
    int transformed = 0;  // the giants whose coefficients are made
    const auto transform_from = [&](int from) {
        std::vector<ComplexVector> rotated;
        std::vector<size_t> at;
        int g = from;
        for (; g < ng && (g == from || rotated.size() + static_cast<size_t>(nb) <= kTransformBatch); ++g) {
            const int j = g - f;
            const long long shift = j * step + owed;
            for (int i = g == 0 ? 1 : 0; i < nb; ++i) {
                const int k = j * nb + i;
                const CompactDiagonal& d = diagonals[static_cast<size_t>(((k % m) + m) % m)];
                rotate_compact_into(d, wrap(-shift, n), rotated.emplace_back());
                at.push_back(index(g, i));
                periods[at.back()] = host_period(engine, d);
            }
        }
        transformed = g;
        std::vector<const ComplexVector*> slots;
        for (const ComplexVector& v : rotated) slots.push_back(&v);
        auto made_coefficients = core.batch_slots_to_coefficients(slots);
        for (size_t k = 0; k < at.size(); ++k) coefficients[at[k]] = core.scratch(std::move(made_coefficients[k]));
    };
    for (int g = 0; g < ng; ++g) {
        const int j = g - f;
        const long long shift = j * step + owed;
        const int first = g == 0 ? 1 : 0;
        if (first >= nb) continue;
        if (g >= transformed) transform_from(g);
        std::vector<DiagonalCoefficients> batch;
        for (int i = first; i < nb; ++i)
            batch.push_back({.coefficients = coefficients[index(g, i)].get(), .period = periods[index(g, i)]});
        std::vector<PlainScratch> pts;
        for (auto& pt : encode(batch, level)) pts.push_back(core.scratch(std::move(pt)));
        UnitScratch sum = core.scratch(std::unique_ptr<UnitCiphertext>());
        for (int i = first; i < nb; ++i) {
            const UnitCiphertext& baby = *made.at(wrap(static_cast<long long>(i) * stride, n));
            const UnitPlaintext& pt = *pts[static_cast<size_t>(i - first)];
            if (pt.moduli_id() != baby.moduli_id())
                throw std::logic_error("key_basis_stage_product: a diagonal off the baby's basis");
            if (sum)
                core.multiply_plaintext_accumulate(*sum, baby, pt);
            else
                sum = core.scratch(core.multiply_plaintext(baby, pt, false));
        }
        // The products were added lazily; the sum now takes the words that in-place additions leave.
        if (nb - first > 1) core.reduce_sum(*sum);
        core.finish_operation();
        // Every product that reads them has run.
        for (PlainScratch& pt : pts) pt.take().reset();
        for (int i = first; i < nb; ++i) coefficients[index(g, i)].take().reset();
        const int amount = wrap(settle ? shift : (j + f) * step, n);
        if (auto slot = giants.find(amount); slot != giants.end()) {
            core.add_in_place(*slot->second, *sum);
            core.finish_operation();
        } else {
            giants.emplace(amount, std::move(sum));
        }
    }
    made.clear();
    UnitScratch total = sum_rotated(
        std::move(giants), core.scratch(std::unique_ptr<UnitCiphertext>()), [&](int bit) { rotator.fixed(bit); },
        [&](UnitScratch& text, int bit) { return rotator.rotate(*text, bit, nullptr); },
        [&](UnitScratch& into, UnitScratch& text) {
            core.add_in_place(*into, *text);
            core.finish_operation();
        });
    Owing out;
    if (total) {
        auto reduced = core.scratch(core.reduce_from_key_basis(*total));
        core.finish_operation();
        total.reset();
        out.text.reset(reduced.take().release());
    }
    out.owed = settle ? 0 : wrap(owed - f * step, n);
    frame.finish();
    return out;
}

// The diagonals over the key basis of a text at `level`, in NTT form, in their order: `extended` encoding's
// arguments otherwise.
std::vector<std::unique_ptr<UnitPlaintext>> key_basis_diagonals(CKKSEngine& engine,
                                                                const std::vector<DiagonalCoefficients>& diagonals,
                                                                int level, bool rescaled, long double scale) {
    CKKSEngineCore& core = engine.core();
    std::vector<std::unique_ptr<UnitPlaintext>> out =
        core.encode_coefficients(diagonals, level, true, rescaled, false, scale);
    // The full-period diagonals come in coefficient form; each is transformed as ntt_unit would, the forms kept until
    // every transform is staged.
    std::vector<PlainScratch> coefficient_forms;
    for (std::unique_ptr<UnitPlaintext>& pt : out) {
        if (is_ntt(pt->flags()) != 0) continue;
        coefficient_forms.push_back(core.scratch(std::move(pt)));
        pt = core.ntt_plaintext(*coefficient_forms.back());
    }
    return out;
}

Owing plain_stage(CKKSEngine& engine, UnitCiphertext* c, const CompactStage& diagonals, RotationKey* key,
                  const StageRotation& rotation, RotationTables& tables) {
    if (stage_in_key_basis(engine, *c))
        return key_basis_stage_product(
            engine, c, diagonals, key, rotation, tables,
            [&engine](const std::vector<DiagonalCoefficients>& batch, int level) {
                return key_basis_diagonals(engine, batch, level, true,
                                           engine.core().context().rescaled_level_scale(level));
            });
    return stage_product(
        engine, c, diagonals, key, rotation,
        [&engine](UnitCiphertext* sum, UnitCiphertext* baby, const ComplexVector& v, int period) -> UnitCiphertext* {
            if (sum == nullptr && period == 0) return engine.multiply_unit(baby, v);
            // The steps of multiply_unit with a vector, the product added as it is made.
            OperationFrame frame(engine, op_name::multiply_unit_ciphertext_and_complex_double_vector);
            if (sum == nullptr) engine.check_multiply_ciphertext_and_vector(frame.name(), baby, v);
            const std::unique_ptr<UnitPlaintext> pt(
                period == 0 ? engine.encode_to_unit_plaintext(v, baby->level(), kFactorFlags, false)
                            : engine.core()
                                  .encode_periodic_ntt(v, period, baby->level(), false, true, false,
                                                       engine.core().context().rescaled_level_scale(baby->level()))
                                  .release());
            if (sum == nullptr) return engine.multiply_unit(baby, pt.get());
            const int level = std::min(baby->level(), pt->level());
            UnitCiphertext* x = engine.prepare_for_multiply(baby, level);
            UnitPlaintext* y = engine.prepare_for_multiply(pt.get(), level);
            engine.core().multiply_plaintext_accumulate(*sum, *x, *y);
            frame.finish();
            return nullptr;
        });
}

Owing deferred_stage(CKKSEngine& engine, UnitCiphertext* c, const CompactStage& diagonals, RotationKey* key,
                     const StageRotation& rotation, RotationTables& tables) {
    if (stage_in_key_basis(engine, *c))
        return key_basis_stage_product(
            engine, c, diagonals, key, rotation, tables,
            [&engine](const std::vector<DiagonalCoefficients>& batch, int level) {
                return key_basis_diagonals(engine, batch, level, false, kDeferredDiagonalScale);
            });
    return stage_product(
        engine, c, diagonals, key, rotation,
        [&engine](UnitCiphertext* sum, UnitCiphertext* baby, const ComplexVector& v, int period) -> UnitCiphertext* {
            // The diagonals go to the babies' basis: rotating a text on the top basis first moves it down.
            const int level = baby->level();
            std::unique_ptr<UnitPlaintext> pt_ntt;
            if (period != 0) {
                pt_ntt =
                    engine.core().encode_periodic_ntt(v, period, level, false, false, false, kDeferredDiagonalScale);
            } else {
                std::unique_ptr<UnitPlaintext> pt(
                    engine.core()
                        .encode_complex_at_scale(v, level, false, false, false, kDeferredDiagonalScale)
                        .release());
                engine.core().finish_operation();
                pt_ntt.reset(engine.ntt_unit(pt.get()));
            }
            if (sum == nullptr) return engine.multiply_plaintext_unrescaled(baby, pt_ntt.get());
            engine.move_operands_to_device({baby, pt_ntt.get()});
            engine.core().multiply_plaintext_accumulate(*sum, *baby, *pt_ntt);
            engine.core().finish_operation();
            return nullptr;
        });
}

// Each stage after a rescale of the text before it; the debt passes from stage to stage, `owed` at the
// start, and the last stage settles it.
Owned rescaled_stages(CKKSEngine& engine, UnitCiphertext* ciphertext, int owed, const std::vector<CompactStage>& stages,
                      const std::vector<int>& strides, RotationKey* rotation_key) {
    Owing cur;
    cur.owed = owed;
    RotationTables tables;
    const auto count = static_cast<int>(stages.size());
    for (int i = 0; i < count; ++i) {
        const Owned r(engine.rescale_unit(cur.text ? cur.text.get() : ciphertext));
        cur = plain_stage(engine, r.get(), stages[static_cast<size_t>(i)], rotation_key,
                          {.owed = cur.owed, .stride = strides[static_cast<size_t>(i)], .settle = i == count - 1},
                          tables);
    }
    release_tables(engine, tables);
    return std::move(cur.text);
}

// (c + conj(c), -i (c - conj(c))): twice the real and twice the imaginary parts of the slots. Both
// commute with rotations, so a debt of c passes to both parts unchanged.
std::pair<UnitCiphertext*, UnitCiphertext*> split_parts(CKKSEngine& engine, UnitCiphertext* c,
                                                        ConjugationKey* conjugation_key, bool in_place) {
    Owned cj(engine.conjugate(c, conjugation_key));
    Owned re(engine.add_unit(c, cj.get()));
    Owned im;
    if (in_place) {
        engine.subtract_unit_inplace(c, cj.get());
        im.reset(engine.multiply_unit_imaginary_integer(c, -1));
    } else {
        Owned d(engine.subtract_unit(c, cj.get()));
        im.reset(engine.multiply_unit_imaginary_integer(d.get(), -1));
    }
    return {re.release(), im.release()};
}

// CoeffToSlot, settled in its last stage unless `owed` takes the debt of the parts.
// `stages` are the transform's (CKKSEngine::transform_stages), one per stage.
std::pair<UnitCiphertext*, UnitCiphertext*> coeff_to_slot_with(CKKSEngine& engine, UnitCiphertext* ciphertext,
                                                               ConjugationKey* conjugation_key,
                                                               RotationKey* rotation_key,
                                                               const std::vector<CompactStage>& stages, bool deferred,
                                                               int* owed) {
    const int stage_count = static_cast<int>(stages.size());
    const int n = engine.slot_count();
    const int log_n = engine.parameters().log_slot_count();
    const auto strides = coeff_to_slot_stage_strides(n, log_n, stage_count);
    Owing cur;
    RotationTables tables;
    for (int i = 0; i < stage_count; ++i) {
        const auto& diagonals = stages[static_cast<size_t>(i)];
        const int stride = strides[static_cast<size_t>(i)];
        const bool settle = owed == nullptr && i == stage_count - 1;
        UnitCiphertext* input = cur.text ? cur.text.get() : ciphertext;
        Owing next;
        if (deferred) {
            next = deferred_stage(engine, input, diagonals, rotation_key,
                                  {.owed = cur.owed, .stride = stride, .settle = settle}, tables);
            next.text->set_flags(flags_or(next.text->flags(), data_flag::multiplied));
        } else {
            const Owned r(engine.rescale_unit(input));
            next = plain_stage(engine, r.get(), diagonals, rotation_key,
                               {.owed = cur.owed, .stride = stride, .settle = settle}, tables);
        }
        cur = std::move(next);
    }
    release_tables(engine, tables);
    if (owed != nullptr) *owed = cur.owed;
    if (!deferred) return split_parts(engine, cur.text.get(), conjugation_key, true);
    const Owned r(engine.rescale_after_multiply(cur.text.get()));
    cur.text.reset();
    return split_parts(engine, r.get(), conjugation_key, false);
}

}  // namespace

// The merged stages kept by shape. An entry holds about one full stage (the others are periodic): at 2^15
// slots and three stages some 32 MB a transform. The budget bounds what unusual shapes can pin.
struct TransformStageCache {
    static constexpr size_t kBudgetBytes = size_t{256} << 20;
    std::map<std::tuple<bool, int, uint64_t>, std::shared_ptr<const std::vector<CompactStage>>> entries;
    size_t bytes = 0;
};

std::shared_ptr<const std::vector<CompactStage>> CKKSEngine::transform_stages(bool coeff_to_slot, int stage_count,
                                                                             double factor) {
    if (!transform_stage_cache_) transform_stage_cache_ = std::make_shared<TransformStageCache>();
    TransformStageCache& cache = *transform_stage_cache_;
    const auto key = std::make_tuple(coeff_to_slot, stage_count, std::bit_cast<uint64_t>(factor));
    if (const auto found = cache.entries.find(key); found != cache.entries.end()) return found->second;
    const int n = slot_count();
    const int log_n = parameters().log_slot_count();
    auto stages = std::make_shared<std::vector<CompactStage>>();
    {
        const std::vector<StageDiagonals> merged = coeff_to_slot
                                                       ? coeff_to_slot_stage_diagonals(n, log_n, stage_count, factor)
                                                       : slot_to_coeff_stage_diagonals(n, log_n, stage_count, factor);
        stages->reserve(merged.size());
        for (const StageDiagonals& stage : merged) stages->push_back(compact_stage(stage));
    }
    const size_t bytes = compact_stages_bytes(*stages);
    if (bytes > TransformStageCache::kBudgetBytes) return stages;
    if (cache.bytes + bytes > TransformStageCache::kBudgetBytes) {
        cache.entries.clear();
        cache.bytes = 0;
    }
    cache.entries.emplace(key, stages);
    cache.bytes += bytes;
    return stages;
}

UnitCiphertext* CKKSEngine::apply_stage_matrix(UnitCiphertext* ciphertext, const StageDiagonals& diagonals,
                                               RotationKey* rotation_key, int stride) {
    RotationTables tables;
    Owned out = std::move(
        plain_stage(*this, ciphertext, compact_stage(diagonals), rotation_key,
                    {.owed = 0, .stride = stride, .settle = true}, tables)
            .text);
    release_tables(*this, tables);
    return out.release();
}

UnitCiphertext* CKKSEngine::apply_stage_matrix_deferred(UnitCiphertext* ciphertext, const StageDiagonals& diagonals,
                                                        RotationKey* rotation_key, int stride) {
    RotationTables tables;
    Owned out = std::move(deferred_stage(*this, ciphertext, compact_stage(diagonals), rotation_key,
                                         {.owed = 0, .stride = stride, .settle = true}, tables)
                              .text);
    release_tables(*this, tables);
    return out.release();
}

std::pair<UnitCiphertext*, UnitCiphertext*> CKKSEngine::coeff_to_slot(UnitCiphertext* ciphertext,
                                                                      ConjugationKey* conjugation_key,
                                                                      RotationKey* rotation_key, int stage_count) {
    const auto stages = transform_stages(true, stage_count, core().deferred_rescale_correction());
    return coeff_to_slot_with(*this, ciphertext, conjugation_key, rotation_key, *stages, false, nullptr);
}

std::pair<UnitCiphertext*, UnitCiphertext*> CKKSEngine::coeff_to_slot_deferred(UnitCiphertext* ciphertext,
                                                                               ConjugationKey* conjugation_key,
                                                                               RotationKey* rotation_key,
                                                                               int stage_count) {
    const auto stages = transform_stages(true, stage_count, core().deferred_rescale_correction());
    return coeff_to_slot_with(*this, ciphertext, conjugation_key, rotation_key, *stages, true, nullptr);
}

std::pair<UnitCiphertext*, UnitCiphertext*> CKKSEngine::coeff_to_slot_owing(UnitCiphertext* ciphertext,
                                                                            ConjugationKey* conjugation_key,
                                                                            RotationKey* rotation_key, int stage_count,
                                                                            int* owed) {
    const auto stages = transform_stages(true, stage_count, core().deferred_rescale_correction());
    return coeff_to_slot_with(*this, ciphertext, conjugation_key, rotation_key, *stages,
                              parameters().deferred_rescale(), owed);
}

UnitCiphertext* CKKSEngine::slot_to_coeff(UnitCiphertext* real, UnitCiphertext* imaginary, ConjugationKey*,
                                          RotationKey* rotation_key, int stage_count, bool halve) {
    return slot_to_coeff_owed(real, imaginary, rotation_key, stage_count, halve, 0);
}

UnitCiphertext* CKKSEngine::slot_to_coeff_owed(UnitCiphertext* real, UnitCiphertext* imaginary,
                                               RotationKey* rotation_key, int stage_count, bool halve, int owed) {
    Owned joined;
    {
        const Owned t(multiply_unit_imaginary_integer(imaginary, 1));
        joined.reset(add_unit(real, t.get()));
    }
    const int n = slot_count();
    const int log_n = parameters().log_slot_count();
    double b = core().base_prime_scale_ratio();
    if (halve) b *= 0.5;
    const auto stages = transform_stages(false, stage_count, b);
    const auto strides = slot_to_coeff_stage_strides(n, log_n, stage_count);
    return rescaled_stages(*this, joined.get(), owed, *stages, strides, rotation_key).release();
}

UnitCiphertext* CKKSEngine::apply_stage_matrices(UnitCiphertext* ciphertext, const std::vector<StageDiagonals>& stages,
                                                 const std::vector<int>& strides, RotationKey* rotation_key) {
    std::vector<CompactStage> compact;
    compact.reserve(stages.size());
    for (const StageDiagonals& stage : stages) compact.push_back(compact_stage(stage));
    return rescaled_stages(*this, ciphertext, 0, compact, strides, rotation_key).release();
}

UnitCiphertext* CKKSEngine::multiply_plaintext_unrescaled(UnitCiphertext* ciphertext, UnitPlaintext* plaintext) {
    move_operands_to_device({ciphertext, plaintext});
    auto product = core().multiply_plaintext(*ciphertext, *plaintext, false);
    core().finish_operation();
    return product.release();
}

UnitCiphertext* CKKSEngine::rescale_after_multiply(UnitCiphertext* ciphertext) {
    OperationFrame frame(*this, op_name::rescale_after_multiply_unit_ciphertext);
    check_requirements(frame.name(), ciphertext, {R::multiplied});
    move_operands_to_device({ciphertext});
    UnitCiphertext* source = leave_ntt_form(ciphertext, true);
    auto r = core().rescale_multiplied(*source);
    frame.finish();
    return r.release();
}

}  // namespace ostrel::fhe
