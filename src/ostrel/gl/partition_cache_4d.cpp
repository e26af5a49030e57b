/*
 * Computes the constants that carry a digit's residues to a larger basis by mixed-radix
 * conversion, and caches them per pair of moduli ids. A request to the cache first obtains the
 * digit list, then builds one record per digit on the host and, if the context has device tables,
 * uploads it before the finished set is stored. Each record owns its device arrays together with a
 * shared reference to the device that must free them. Moves therefore transfer both, and clearing
 * the cache destroys the records and so releases their device memory.
 */
#include "ostrel/gl/partition_cache_4d.h"

#include <utility>

#include "ostrel/cuda/cuda_device.h"
#include "ostrel/gl/morvo_context.h"
#include "ostrel/params/modular.h"
#include "ostrel/params/wide_uint.h"

namespace ostrel::fhe {

PartitionParameters4D::PartitionParameters4D(const MorvoContext& context, const ModuliPartition& digit) {
    const int32_t m = digit.moduli_id;
    const std::vector<uint64_t>& chain = context.prime_chain();
    const auto R = static_cast<int64_t>(context.montgomery_radix());
    const int32_t c = digit.count;
    // Digit indices are positions relative to the first prime of moduli id m, hence the added m.
    // The at() calls throw on a position outside the digit or the chain.
    auto prime_at = [&](int32_t k) { return chain.at(m + digit.indices.at(k)); };
    const int32_t basis = context.chain_count(m, true);

    // On entry to step k, w is the product of the digit's first k primes. A digit of one prime
    // skips the loop and leaves all three tables empty.
    WideUInt w = WideUInt::normalize({prime_at(0)});
    for (int32_t k = 1; k < c; ++k) {
        const uint64_t qk = prime_at(k);
        // The primes must be distinct for this inverse to exist. For primes 5, 7, 11, step 1 takes
        // 5^-1 mod 7 = 3; step 2 has w = 35, which is 2 mod 11, with inverse 6. The factor R is
        // applied next.
        const auto inv = mod_inverse(static_cast<int64_t>(WideUInt::mod(w, qk)), static_cast<int64_t>(qk));
        digit_inverses_.push_back(
            static_cast<uint64_t>(mul_mod(inv, R % static_cast<int64_t>(qk), static_cast<int64_t>(qk))));
        // The last prime of a digit has no later prime to update, so there is one row fewer here
        // than in the other tables. With 5, 7, 11 the only row is 5 mod 11, times R.
        if (k < c - 1) {
            std::vector<uint64_t> row;
            for (int32_t t = k + 1; t < c; ++t) {
                const uint64_t qt = prime_at(t);
                row.push_back(static_cast<uint64_t>(mul_mod(static_cast<int64_t>(WideUInt::mod(w, qt)),
                                                            R % static_cast<int64_t>(qt), static_cast<int64_t>(qt))));
            }
            partial_products_.push_back(std::move(row));
        }
        std::vector<uint64_t> row;
        for (int32_t j = 0; j < basis; ++j) {
            const uint64_t qj = chain.at(m + j);
            // Storing w * R^2 lets one Montgomery product do two jobs: a plain x times this entry
            // gives x * w * R, already in Montgomery form for prime q_j.
            const uint64_t r2 = *context.r_squared(m, j, false);
            row.push_back(static_cast<uint64_t>(mul_mod(static_cast<int64_t>(WideUInt::mod(w, qj)),
                                                        static_cast<int64_t>(r2), static_cast<int64_t>(qj))));
        }
        basis_products_.push_back(std::move(row));
        // This stays last, because all three tables of step k need the product without q_k.
        WideUInt::multiply_in_place(w, qk);
    }
}

PartitionParameters4D::PartitionParameters4D(PartitionParameters4D&& other) noexcept
    : digit_inverses_(std::move(other.digit_inverses_)),
      partial_products_(std::move(other.partial_products_)),
      basis_products_(std::move(other.basis_products_)),
      device_(std::move(other.device_)),
      device_digit_inverses_(std::exchange(other.device_digit_inverses_, nullptr)),
      device_partial_products_(std::move(other.device_partial_products_)),
      device_basis_products_(std::move(other.device_basis_products_)) {
    // A moved-from vector has no specified content. Clearing the pointer rows in particular keeps
    // a device array from having two owners.
    other.digit_inverses_.clear();
    other.partial_products_.clear();
    other.basis_products_.clear();
    other.device_.reset();
    other.device_partial_products_.clear();
    other.device_basis_products_.clear();
}

PartitionParameters4D& PartitionParameters4D::operator=(PartitionParameters4D&& other) noexcept {
    // Without this test, assigning a record to itself would free its own device copy.
    if (this != &other) {
        free_device_tables();
        // After the swaps, taken holds the old host tables and no device, so its destructor has no
        // device memory to free.
        PartitionParameters4D taken(std::move(other));
        std::swap(digit_inverses_, taken.digit_inverses_);
        std::swap(partial_products_, taken.partial_products_);
        std::swap(basis_products_, taken.basis_products_);
        std::swap(device_, taken.device_);
        std::swap(device_digit_inverses_, taken.device_digit_inverses_);
        std::swap(device_partial_products_, taken.device_partial_products_);
        std::swap(device_basis_products_, taken.device_basis_products_);
    }
    return *this;
}

PartitionParameters4D::~PartitionParameters4D() { free_device_tables(); }

// k is counted from zero and is not checked, so entry k belongs to the product of the first k + 1
// primes. This table is flat and k is an offset into it, while in the two accessors below k
// selects a row.
const uint64_t* PartitionParameters4D::digit_inverses(int64_t k, bool on_device) const {
    return (on_device ? device_digit_inverses_ : digit_inverses_.data()) + k;
}

const uint64_t* PartitionParameters4D::partial_products(int64_t k, bool on_device) const {
    return on_device ? device_partial_products_[k] : partial_products_[k].data();
}

const uint64_t* PartitionParameters4D::basis_products(int64_t k, bool on_device) const {
    return on_device ? device_basis_products_[k] : basis_products_[k].data();
}

void PartitionParameters4D::to_device(std::shared_ptr<CudaDevice> device) {
    free_device_tables();
    // The device is stored before the first upload because free_device_tables, which the handler
    // below relies on, returns at once when no device is set.
    device_ = std::move(device);
    const CudaDevice& dev = *device_;
    auto upload = [&dev](const std::vector<uint64_t>& host) -> uint64_t* {
        // An empty table is kept as a null pointer with no allocation, which is the case for a
        // digit of one prime.
        if (host.empty()) return nullptr;
        uint64_t* p = dev.allocate<uint64_t>(host.size());
        try {
            dev.copy_to_device(host.data(), p, host.size());
        } catch (...) {
            dev.free(p);
            throw;
        }
        return p;
    };
    try {
        device_digit_inverses_ = upload(digit_inverses_);
        for (const auto& row : partial_products_) device_partial_products_.push_back(upload(row));
        for (const auto& row : basis_products_) device_basis_products_.push_back(upload(row));
    } catch (...) {
        free_device_tables();
        throw;
    }
}

void PartitionParameters4D::free_device_tables() noexcept {
    // The local reference keeps the device alive until the last array is freed, even if this
    // record was its last user. With device_ already empty, a second call does nothing.
    const std::shared_ptr<CudaDevice> device = std::move(device_);
    device_.reset();
    if (device == nullptr) return;
    auto release = [&device](uint64_t* p) {
        if (p == nullptr) return;
        // The function is noexcept, so a failing free is swallowed here and the remaining arrays
        // are still released.
        try {
            device->free(p);
        } catch (...) {}
    };
    release(std::exchange(device_digit_inverses_, nullptr));
    for (uint64_t* p : device_partial_products_) release(p);
    for (uint64_t* p : device_basis_products_) release(p);
    device_partial_products_.clear();
    device_basis_products_.clear();
}

// The context is held by reference and must outlive the cache.
PartitionCache4D::PartitionCache4D(const MorvoContext& context) : context_(context) {
    partitions_.max_load_factor(1.0f);
    tables_.max_load_factor(1.0f);
}

const std::vector<ModuliPartition>& PartitionCache4D::partitions(int32_t moduli_id, int32_t key_moduli_id) {
    // The moduli id fills the upper 32 bits and the key's id the lower: the pair (3, 5) becomes 3
    // * 2^32 + 5, so (5, 3) is a different entry.
    const uint64_t k = key(moduli_id, key_moduli_id);
    auto it = partitions_.find(k);
    if (it == partitions_.end())
        it = partitions_.emplace(k, context_.moduli_partitions(moduli_id, key_moduli_id)).first;
    return it->second;
}

const std::vector<PartitionParameters4D>& PartitionCache4D::partition_parameters(int32_t moduli_id,
                                                                                 int32_t key_moduli_id) {
    const uint64_t k = key(moduli_id, key_moduli_id);
    // A hit is returned as it was built: records made while the context had no device tables stay
    // on the host until clear.
    if (auto it = tables_.find(k); it != tables_.end()) return *it->second;
    const std::vector<ModuliPartition> digits = partitions(moduli_id, key_moduli_id);
    // The set is owned locally until the end. If a later digit fails, the earlier records are
    // destroyed with their device copies, while the digit list stored by partitions remains.
    auto records = std::make_unique<std::vector<PartitionParameters4D>>();
    records->reserve(digits.size());
    for (const ModuliPartition& digit : digits) {
        records->emplace_back(context_, digit);
        if (context_.has_device_tables()) records->back().to_device(context_.device());
    }
    return *tables_.emplace(k, std::move(records)).first->second;
}

void PartitionCache4D::clear() noexcept {
    tables_.clear();  // each record frees its device copy
    partitions_.clear();
    // With no elements left, this asks for the smallest bucket array, since clearing alone need
    // not shrink it.
    tables_.rehash(0);
    partitions_.rehash(0);
}

}  // namespace ostrel::fhe
