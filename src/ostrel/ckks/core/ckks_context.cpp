/*
 * Derives from one configuration the tables that transforms, modular reductions, base conversions
 * and encoding read, and hands them out as raw pointers into host or device memory. The
 * constructor fills either flat tables, with one row per prime of the key chain, or compact ones
 * kept per basis. The accessors turn a basis id into an offset or a vector, so callers need not
 * know the layout. to_device copies the finished tables once, and before that device queries yield
 * null. Host vectors must stay unchanged after the upload, because compact copies are found by
 * host address.
 */
#include "ostrel/ckks/core/ckks_context.h"

#include <algorithm>

#include <cmath>
#include <map>
#include <numbers>
#include <stdexcept>
#include <utility>

#include "ostrel/cuda/cuda_device.h"
#include "ostrel/data/permutation_parameters_2d.h"
#include "ostrel/kernels/automorphism.h"
#include "ostrel/params/modular.h"
#include "ostrel/kernels/ntt.h"
#include "ostrel/kernels/simd_level.h"
#include "ostrel/kernels/slot_permutation.h"
#include "ostrel/params/modular.h"
#include "ostrel/params/ntt_modulus.h"
#include "ostrel/params/wide_uint.h"

namespace ostrel::fhe {

namespace {

using u128 = unsigned __int128;

// The product is formed in 128 bits, where two 64-bit factors cannot overflow, and the remainder
// is below q, so the cast back loses nothing.
uint64_t mul_mod_u64(uint64_t a, uint64_t b, uint64_t q) { return static_cast<uint64_t>(static_cast<u128>(a) * b % q); }

// (a^-1 mod q) x R mod q; 0 when a has no inverse modulo q (a repeated prime of the chain).
uint64_t montgomery_inverse(uint64_t a, uint64_t q, uint64_t R) {
    // `a` may exceed q and is reduced first. With a = 3, q = 7 and R = 16 the inverse is 5, R mod
    // q is 2, and the result is 10 mod 7 = 3. The signed casts need q below 2^63.
    const auto inverse = static_cast<uint64_t>(mod_inverse(static_cast<int64_t>(a % q), static_cast<int64_t>(q)));
    return mul_mod_u64(inverse, R % q, q);
}

// Allocates into `slot` before copying, so that the record frees the array if the copy fails.
// An empty table stays null.
template <class T>
void upload(const CudaDevice& device, const std::vector<T>& host, T*& slot) {
    if (host.empty()) return;
    slot = device.allocate<T>(host.size());
    device.copy_to_device(host.data(), slot, host.size());
}

}  // namespace

// A null device means that nothing was uploaded. Otherwise the shared pointer keeps the device
// alive through the body, as members are destroyed after it. Pointers still null are skipped, so a
// partly finished upload is released as well.
CKKSContextDeviceTables::~CKKSContextDeviceTables() {
    if (!device) return;
    auto release = [this](auto* p) {
        if (p == nullptr) return;
        try {
            device->free(p);
        } catch (...) {
            // A release that the runtime refuses is dropped: destruction never throws.
        }
    };
    release(slot_to_position);
    release(position_to_slot);
    release(fft_roots);
    release(inverse_fft_roots);
    release(conversion_scratch);
    for (uint64_t* p : {moduli, montgomery_constants, twice_moduli, half_moduli, montgomery_squares,
                        inverse_degree_factors, forward_twiddles, inverse_twiddles, extension_products}) {
        release(p);
    }
    release(division_factors);
    release(division_shifts);
    for (uint64_t* p : mod_down_inverses) release(p);
    // The map's key is an address inside a host vector and does not belong to this record; just
    // the device copy is freed.
    for (const auto& [host, copy] : compact_tables) release(copy);
    for (uint64_t* p : rescale_inverses) release(p);
}

// Copies the scalar parameters first because the table builders read them from the members: the
// encoding tables use the FFT length, the flat tables the coefficient count and the chain counts.
CKKSContext::CKKSContext(const CKKSConfig& config) : parameters_(config) {
    // A refused OSTREL_SIMD stops the engine here, before any kernel runs on a worker.
    supported_simd_level();
    const CKKSParameters& p = parameters_;
    log_coeff_count_ = p.log_coeff_count();
    coeff_count_ = static_cast<int32_t>(p.coeff_count());
    log_slot_count_ = p.log_slot_count();
    slot_count_ = static_cast<int32_t>(p.slot_count());
    // The FFT runs over twice the slot count: 8 slots have logarithm 3, which gives a length
    // logarithm of 4 and a length of 16.
    log_fft_length_ = log_slot_count_ + 1;
    fft_length_ = 2 * slot_count_;
    scale_bit_length_ = p.scale_bit_length();
    top_chain_count_ = p.top_chain_count();
    top_key_chain_count_ = p.top_key_chain_count();
    special_prime_count_ = p.special_prime_count();
    compact_ = p.compact();
    multiparty_ = p.multiparty();
    one_more_level_ = p.one_more_level();
    small_ring_ = p.small_ring();
    default_scale_ = p.default_scale();

    build_encoding_tables();
    // The same flag later steers the accessors, so the layout chosen here has to stay fixed for
    // the life of the context.
    if (compact_) {
        build_compact_tables();
    } else {
        build_flat_tables();
    }

    // Entry l of the context's tables belongs to level l.
    LevelScaleTables scales = level_scale_tables(p);
    // The source lists start at the top level, hence the reverse iterators: for three levels the
    // entries for 2, 1, 0 become indices 0, 1, 2 holding levels 0, 1, 2.
    level_scales_.assign(scales.unrescaled.rbegin(), scales.unrescaled.rend());
    rescaled_level_scales_.assign(scales.rescaled.rbegin(), scales.rescaled.rend());
}

CKKSContext::~CKKSContext() = default;

// Builds the slot permutation in both directions, the second as the inverse of the first, and the
// roots of unity for both FFT directions. It depends on the FFT length alone and is shared by the
// two table layouts.
void CKKSContext::build_encoding_tables() {
    const auto M = static_cast<uint64_t>(fft_length_);
    position_to_slot_ = align_cycles(odd_multiplier_permutation(M), shift_permutation(M));
    slot_to_position_ = invert_permutation(position_to_slot_);

    fft_roots_.resize(M);
    inverse_fft_roots_.resize(M);
    const double x = -2 * std::numbers::pi / static_cast<double>(M);
    for (uint64_t j = 0; j < M; ++j) {
        const double angle = static_cast<double>(j) * x;
        fft_roots_[j] = {std::cos(angle), std::sin(angle)};
        // Cosine is even, so flipping the sign of the sine gives the complex conjugate. For M = 4
        // and j = 1 the angle is -pi/2: the forward root is -i and the inverse root is i.
        inverse_fft_roots_[j] = {std::cos(angle), std::sin(-angle)};
    }
}

// Lays the tables out in chain order, with the primes of the top level in rows 0 to top - 1 and
// the special primes in rows top to C - 1. The first loops fill per-prime constants, the last
// three the products and inverses that link different primes.
void CKKSContext::build_flat_tables() {
    const uint64_t R = montgomery_radix_;
    const int32_t C = top_key_chain_count_;
    const int32_t top = top_chain_count_;
    // A row has one word less than the coefficient count: 8 coefficients need 1 + 2 + 4 = 7
    // twiddles, so row 2 starts at word 14. The twiddle accessors use the same stride.
    const size_t twiddles_per_row = static_cast<size_t>(coeff_count_) - 1;

    moduli_ = parameters_.moduli_values(0);
    // The loops below index the moduli up to C, so a chain of another length is stopped before
    // they run.
    if (moduli_.size() != static_cast<size_t>(C)) {
        throw std::logic_error("CKKSContext: the chain does not match its counts.");
    }

    // One NTT record per distinct prime: a prime may stand twice in a chain.
    const std::vector<int32_t> order = inverse_twiddle_order(log_coeff_count_);
    std::map<uint64_t, NTTModulus> records;
    for (uint64_t q : moduli_) {
        if (records.count(q) == 0) {
            build_ntt_tables(records[q], q, R, log_coeff_count_, coeff_count_, order);
        }
    }

    forward_twiddles_.reserve(twiddles_per_row * C);
    inverse_twiddles_.reserve(twiddles_per_row * C);
    // Walks the chain and not the records, so a prime that stands twice gets two rows and a row
    // number stays equal to its place in the chain.
    for (uint64_t q : moduli_) {
        const NTTModulus& m = records.at(q);
        montgomery_constants_.push_back(m.montgomery_q_prime);
        twice_moduli_.push_back(m.twice_modulus);
        half_moduli_.push_back(m.half_modulus);
        montgomery_squares_.push_back(m.r_squared);
        inverse_degree_factors_.push_back(m.inverse_size_r);
        forward_twiddles_.insert(forward_twiddles_.end(), m.forward_twiddles.begin(), m.forward_twiddles.end());
        inverse_twiddles_.insert(inverse_twiddles_.end(), m.inverse_twiddles.begin(), m.inverse_twiddles.end());
        const DivisionConstants division = division_constants(q, coeff_count_);
        division_factors_.push_back(division.factor);
        division_shifts_.push_back(static_cast<int64_t>(division.shift));
    }

    // Computes, modulo each non-special prime, the product of the special primes times R, which is
    // that product in Montgomery form. For R = 16, prime 7 and special primes 11 and 13, v goes
    // from 2 to 2 * 4 mod 7 = 1 and then to 1 * 6 = 6.
    for (int32_t j = 0; j < top; ++j) {
        uint64_t v = R % moduli_[j];
        for (int32_t i = top; i < C; ++i) v = mul_mod_u64(v, moduli_[i] % moduli_[j], moduli_[j]);
        extension_products_.push_back(v);
    }

    // Runs from the last special prime down, the order in which they can be dropped one by one.
    // Entry k belongs to prime C - 1 - k and holds its inverse modulo each earlier row. With C = 5
    // and top = 3, entry 0 has four inverses and entry 1 has three.
    for (int32_t i = C - 1; i >= top; --i) {
        std::vector<uint64_t> inverses;
        inverses.reserve(i);
        for (int32_t j = 0; j < i; ++j) inverses.push_back(montgomery_inverse(moduli_[i], moduli_[j], R));
        mod_down_inverses_.push_back(std::move(inverses));
    }

    // Here primes leave from the front of the chain: entry r holds the inverse of prime r modulo
    // each later one, with row j at position j - r - 1. A chain of four gives lists of 3, 2 and 1
    // entries.
    for (int32_t r = 0; r + 1 < C; ++r) {
        std::vector<uint64_t> inverses;
        inverses.reserve(C - r - 1);
        for (int32_t j = r + 1; j < C; ++j) inverses.push_back(montgomery_inverse(moduli_[r], moduli_[j], R));
        rescale_inverses_.push_back(std::move(inverses));
    }
}

// Common lookup of the per-row tables: finds row `index` of basis `id`, where a row is `stride`
// words long, in the layout in use. In the compact layout `host` serves as a label for the wanted
// quantity and its contents are not read.
const uint64_t* CKKSContext::row(const std::vector<uint64_t>& host, const uint64_t* device_copy, bool device,
                                 int32_t id, int32_t index, int64_t stride) const {
    if (compact_) {
        // The compact tables live per basis; `host` names the flat table, so pick the basis vector of
        // the same quantity.
        const std::vector<std::vector<uint64_t>>* tables = nullptr;
        // Tables are told apart by address, so callers must pass the member itself. A table that
        // matches no branch is taken for the inverse twiddles, which means that a new per-row
        // quantity needs a branch of its own.
        if (&host == &moduli_)
            tables = &basis_moduli_;
        else if (&host == &montgomery_constants_)
            tables = &basis_montgomery_constants_;
        else if (&host == &twice_moduli_)
            tables = &basis_twice_moduli_;
        else if (&host == &half_moduli_)
            tables = &basis_half_moduli_;
        else if (&host == &montgomery_squares_)
            tables = &basis_montgomery_squares_;
        else if (&host == &inverse_degree_factors_)
            tables = &basis_inverse_degree_factors_;
        else if (&host == &forward_twiddles_)
            tables = &basis_forward_twiddles_;
        else
            tables = &basis_inverse_twiddles_;
        const std::vector<uint64_t>* table = nullptr;
        int64_t at = 0;
        if (tables == &basis_forward_twiddles_ || tables == &basis_inverse_twiddles_) {
            // Bases can share twiddles: the pair names the basis whose vector holds them and the
            // row at which this basis begins there. Offset 2 with index 1 reads row 3 of the
            // owner's vector.
            const auto [owner, offset] = twiddle_homes_.at(static_cast<size_t>(id));
            // A negative owner marks a basis without twiddles, and the caller gets null.
            if (owner < 0) return nullptr;
            table = &(*tables)[static_cast<size_t>(owner)];
            at = (int64_t{offset} + index) * stride;
        } else {
            table = &tables->at(static_cast<size_t>(id));
            at = int64_t{index} * stride;
        }
        const uint64_t* entry = table->data() + at;
        return device ? compact_on_device(*table, entry) : entry;
    }
    // The basis starts at its offset in the full chain. With offset 2, index 1 and a twiddle
    // stride of 7 the pointer moves 21 words.
    const int64_t offset = (parameters_.chain_offset(0, id) + int64_t{index}) * stride;
    // A missing device copy has to stay null; adding the offset would turn it into a pointer that
    // callers could no longer recognise as absent.
    if (device) return device_copy != nullptr ? device_copy + offset : nullptr;
    return host.data() + offset;
}

// Like the next five accessors it uses a stride of 1, as the table has one word per prime row.
const uint64_t* CKKSContext::moduli(int32_t id, bool device, int32_t index) const {
    return row(moduli_, device_tables_.moduli, device, id, index, 1);
}

const uint64_t* CKKSContext::montgomery_constants(int32_t id, bool device, int32_t index) const {
    return row(montgomery_constants_, device_tables_.montgomery_constants, device, id, index, 1);
}

const uint64_t* CKKSContext::twice_moduli(int32_t id, bool device, int32_t index) const {
    return row(twice_moduli_, device_tables_.twice_moduli, device, id, index, 1);
}

const uint64_t* CKKSContext::half_moduli(int32_t id, bool device, int32_t index) const {
    return row(half_moduli_, device_tables_.half_moduli, device, id, index, 1);
}

const uint64_t* CKKSContext::montgomery_squares(int32_t id, bool device, int32_t index) const {
    return row(montgomery_squares_, device_tables_.montgomery_squares, device, id, index, 1);
}

const uint64_t* CKKSContext::inverse_degree_factors(int32_t id, bool device, int32_t index) const {
    return row(inverse_degree_factors_, device_tables_.inverse_degree_factors, device, id, index, 1);
}

// The stride is one row of twiddles, coefficient count minus one, and has to agree with the row
// length used by build_flat_tables.
const uint64_t* CKKSContext::forward_twiddles(int32_t id, bool device, int32_t index) const {
    return row(forward_twiddles_, device_tables_.forward_twiddles, device, id, index, coeff_count_ - 1);
}

const uint64_t* CKKSContext::inverse_twiddles(int32_t id, bool device, int32_t index) const {
    return row(inverse_twiddles_, device_tables_.inverse_twiddles, device, id, index, coeff_count_ - 1);
}

const uint64_t* CKKSContext::extension_products(int32_t id, bool device) const {
    if (compact_) {
        const std::vector<uint64_t>& table = basis_extension_products_.at(id);
        return device ? compact_on_device(table, table.data()) : table.data();
    }
    // In the flat layout the id itself is the number of leading rows to skip, without a call to
    // chain_offset.
    if (device) return device_tables_.extension_products != nullptr ? device_tables_.extension_products + id : nullptr;
    return extension_products_.data() + id;
}

// The factor is the inverse of the coefficient count modulo q; for 8 and q = 17 it is 15, since
// 120 = 7 * 17 + 1. The shift is the smallest multiple of q above 2^61, so adding it leaves a
// residue unchanged and makes signed values down to -2^61 positive. With 16 in place of 2^61 and q
// = 7 it would be 7 * (2 + 1) = 21.
CKKSContext::DivisionConstants CKKSContext::division_constants(uint64_t q, int32_t coeff_count) {
    const auto qs = static_cast<int64_t>(q);
    return {static_cast<uint64_t>(mod_inverse(coeff_count % qs, qs)),
            static_cast<uint64_t>(qs * ((int64_t{1} << 61) / qs + 1))};
}

const uint64_t* CKKSContext::division_factors(int32_t id, bool device) const {
    if (compact_) {
        const std::vector<uint64_t>& table = basis_division_factors_.at(static_cast<size_t>(id));
        return device ? compact_on_device(table, table.data()) : table.data();
    }
    if (device) return device_tables_.division_factors != nullptr ? device_tables_.division_factors + id : nullptr;
    return division_factors_.data() + id;
}

const int64_t* CKKSContext::division_shifts(int32_t id, bool device) const {
    if (compact_) {
        // Kept as words beside the other per-basis tables; each is a positive multiple below 2^62.
        const std::vector<uint64_t>& table = basis_division_shifts_.at(static_cast<size_t>(id));
        // The values fit both types, so reading the unsigned words as signed ones gives the same
        // numbers.
        return reinterpret_cast<const int64_t*>(device ? compact_on_device(table, table.data()) : table.data());
    }
    if (device) return device_tables_.division_shifts != nullptr ? device_tables_.division_shifts + id : nullptr;
    return division_shifts_.data() + id;
}

// Returns one pointer per dropped special prime, in the table's order with the last prime first.
// Without a device copy the list keeps its length and holds nulls, so callers have to test the
// entries and not the size.
std::vector<const uint64_t*> CKKSContext::mod_down_inverses(int32_t id, bool device) const {
    std::vector<const uint64_t*> out;
    if (compact_) {
        for (const auto& v : basis_mod_down_inverses_.at(id))
            out.push_back(device ? compact_on_device(v, v.data()) : v.data());
        return out;
    }
    out.reserve(mod_down_inverses_.size());
    for (size_t k = 0; k < mod_down_inverses_.size(); ++k) {
        if (device) {
            // The list of device copies is empty until the upload, so the index is checked before
            // it is used.
            const bool uploaded = k < device_tables_.mod_down_inverses.size();
            const uint64_t* p = uploaded ? device_tables_.mod_down_inverses[k] : nullptr;
            out.push_back(p != nullptr ? p + id : nullptr);
        } else {
            out.push_back(mod_down_inverses_[k].data() + id);
        }
    }
    return out;
}

const uint64_t* CKKSContext::rescale_inverses(int32_t index, bool device) const {
    // `index` is the first row that remains once prime index - 1 is dropped, and the returned
    // table starts at that row. An index of 0 wraps to a huge value and the at() in the next line
    // throws, for device requests too.
    const auto r = static_cast<size_t>(index) - 1;
    const std::vector<uint64_t>& host = rescale_inverses_.at(r);
    if (device) return r < device_tables_.rescale_inverses.size() ? device_tables_.rescale_inverses[r] : nullptr;
    return host.data();
}

// The two permutations and the FFT roots do not depend on a basis, so these accessors take no id
// and work the same in both layouts.
const uint64_t* CKKSContext::slot_to_position(bool device) const {
    return device ? device_tables_.slot_to_position : slot_to_position_.data();
}

const uint64_t* CKKSContext::position_to_slot(bool device) const {
    return device ? device_tables_.position_to_slot : position_to_slot_.data();
}

const std::complex<double>* CKKSContext::fft_roots(bool device) const {
    return device ? device_tables_.fft_roots : fft_roots_.data();
}

const std::complex<double>* CKKSContext::inverse_fft_roots(bool device) const {
    return device ? device_tables_.inverse_fft_roots : inverse_fft_roots_.data();
}

// Builds the tables for X -> X^k in coefficient form, newly at each call and owned by the caller.
// Signs are needed because X^N = -1: with N = 8 and k = 3, X^3 goes to X^9 = -X.
AutomorphismTables CKKSContext::new_automorphism_tables(int32_t k) const {
    std::vector<int> index(coeff_count_), sign(coeff_count_);
    make_automorphism_map(index.data(), sign.data(), coeff_count_, k);
    AutomorphismTables t;
    t.sign = std::make_unique<PermutationParameters2D>(std::move(sign));
    t.index = std::make_unique<PermutationParameters2D>(std::move(index));
    return t;
}

// In NTT form the same kind of map merely reorders the values at the roots, so one index table
// without signs is enough.
std::unique_ptr<PermutationParameters2D> CKKSContext::new_ntt_rotation_table(int32_t k) const {
    std::vector<int> dst(coeff_count_);
    ntt_automorphism_map(dst.data(), coeff_count_, k);
    return std::make_unique<PermutationParameters2D>(std::move(dst));
}

int64_t CKKSContext::conversion_scratch_words() const {
    // Per thread: C + 1 digits for each of up to C rows of the conversion of doubles to residues, and three
    // accumulators of C + 1 digits for the reconstruction of decoding, which is the larger for C < 3.
    const auto C = static_cast<int64_t>(top_key_chain_count_);
    const auto threads = static_cast<int64_t>(parameters_.config().effective_thread_count());
    // Four threads with C = 10 need 4 * 11 * 10 = 440 words; with C = 2 the decoding term decides,
    // and one thread needs 3 * 3 = 9.
    return threads * (C + 1) * std::max<int64_t>(C, 3);
}

// Uploads the finished host tables, once per context. The device is stored before the first
// allocation, so if a later step throws, the table record can still free what was allocated. A
// second attempt after such a failure is refused, since the device is already set.
void CKKSContext::to_device(std::shared_ptr<CudaDevice> device) {
    if (device_tables_.device) throw std::logic_error("CKKSContext: the tables are already on a device.");
    if (!device) throw std::invalid_argument("CKKSContext: no device given.");
    CKKSContextDeviceTables& t = device_tables_;
    t.device = std::move(device);
    const CudaDevice& d = *t.device;
    t.compact = compact_;
    upload(d, slot_to_position_, t.slot_to_position);
    upload(d, position_to_slot_, t.position_to_slot);
    upload(d, fft_roots_, t.fft_roots);
    upload(d, inverse_fft_roots_, t.inverse_fft_roots);
    // Working space for the conversions, so it is allocated without copying anything into it.
    t.conversion_scratch = d.allocate<unsigned __int128>(static_cast<size_t>(conversion_scratch_words()));

    upload(d, moduli_, t.moduli);
    upload(d, montgomery_constants_, t.montgomery_constants);
    upload(d, twice_moduli_, t.twice_moduli);
    upload(d, half_moduli_, t.half_moduli);
    upload(d, montgomery_squares_, t.montgomery_squares);
    upload(d, inverse_degree_factors_, t.inverse_degree_factors);
    upload(d, forward_twiddles_, t.forward_twiddles);
    upload(d, inverse_twiddles_, t.inverse_twiddles);
    upload(d, extension_products_, t.extension_products);
    upload(d, division_factors_, t.division_factors);
    upload(d, division_shifts_, t.division_shifts);
    // The null slot is appended before the upload fills it through the reference. An empty table
    // thus still takes a place, and the list indices match those on the host.
    for (const auto& v : mod_down_inverses_) upload(d, v, t.mod_down_inverses.emplace_back());
    for (const auto& v : rescale_inverses_) upload(d, v, t.rescale_inverses.emplace_back());
    if (compact_) {
        // Compact tables are separate vectors, so they are copied one by one and registered under
        // their host address, where compact_on_device looks them up.
        for (const auto* kind :
             {&basis_moduli_, &basis_montgomery_constants_, &basis_twice_moduli_, &basis_half_moduli_,
              &basis_montgomery_squares_, &basis_inverse_degree_factors_, &basis_forward_twiddles_,
              &basis_inverse_twiddles_, &basis_division_factors_, &basis_division_shifts_})
            for (const auto& v : *kind) upload_compact(v);
        for (const auto& [id, v] : basis_extension_products_) upload_compact(v);
        for (const auto& [id, list] : basis_mod_down_inverses_)
            for (const auto& v : list) upload_compact(v);
        for (const auto& [pair, v] : transition_factors_) upload_compact(v);
        for (const auto& [k, v] : flex_crt_inverses_) upload_compact(v);
        for (const auto& [k, v] : flex_crt_residues_) upload_compact(v);
    }
}

// Registers a null slot first and copies afterwards, so the destructor finds the allocation even
// if the copy fails. A table that is already registered is not copied again. Empty vectors are
// skipped, since they have no address that could tell them apart.
void CKKSContext::upload_compact(const std::vector<uint64_t>& table) {
    if (table.empty() || !device_tables_.device) return;
    auto [slot, fresh] = device_tables_.compact_tables.emplace(table.data(), nullptr);
    if (fresh) upload(*device_tables_.device, table, slot->second);
}

// Translates a host pointer into the matching device pointer. The lookup uses the vector's current
// address, so a vector that was reallocated after the upload would no longer be found and null
// would come back.
const uint64_t* CKKSContext::compact_on_device(const std::vector<uint64_t>& table, const uint64_t* host) const {
    const auto it = device_tables_.compact_tables.find(table.data());
    if (it == device_tables_.compact_tables.end() || it->second == nullptr) return nullptr;
    // Keeps the distance from the start of the table: a host pointer 14 words in becomes a device
    // pointer 14 words in. `host` must therefore point into `table`.
    return it->second + (host - table.data());
}

namespace {

// Row `first` of a table of a whole basis, which may be absent (null: no device copy, or none on that basis).
const uint64_t* row_of(const uint64_t* table, int32_t first) { return table == nullptr ? nullptr : table + first; }

}  // namespace

// Selects a table by enumerator, starting at row at.first of basis at.id. The row accessors scale
// that number by their stride, so first = 2 skips two full rows of twiddles. The last three tables
// have no index parameter, so row_of adds it afterwards and lets a null through.
const uint64_t* CKKSContext::basis_table(BasisTable table, BasisRows at, bool device) const {
    switch (table) {
        case BasisTable::moduli:
            return moduli(at.id, device, at.first);
        case BasisTable::twice_moduli:
            return twice_moduli(at.id, device, at.first);
        case BasisTable::montgomery_constants:
            return montgomery_constants(at.id, device, at.first);
        case BasisTable::half_moduli:
            return half_moduli(at.id, device, at.first);
        case BasisTable::forward_twiddles:
            return forward_twiddles(at.id, device, at.first);
        case BasisTable::inverse_twiddles:
            return inverse_twiddles(at.id, device, at.first);
        case BasisTable::montgomery_squares:
            return montgomery_squares(at.id, device, at.first);
        case BasisTable::inverse_degree_factors:
            return inverse_degree_factors(at.id, device, at.first);
        case BasisTable::extension_products:
            return row_of(extension_products(at.id, device), at.first);
        case BasisTable::division_factors:
            return row_of(division_factors(at.id, device), at.first);
        case BasisTable::division_shifts:
            // The shifts are signed words and are passed on as unsigned ones, to fit the common
            // return type.
            return row_of(reinterpret_cast<const uint64_t*>(division_shifts(at.id, device)), at.first);
    }
    return nullptr;
}

}  // namespace ostrel::fhe
