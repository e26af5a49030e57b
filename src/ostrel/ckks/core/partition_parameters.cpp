/*
 * Precomputes the constants that turn a digit's residues into mixed-radix form and then into
 * residues on every row of the key basis. The constructor walks the digit's primes once with a
 * growing wide product, fills the three host tables and uploads them if the context has a device.
 * Moves hand the device buffers to a single owner, and the destructor, assignment and re-upload
 * all release through free_device_tables.
 */
#include "ostrel/ckks/core/partition_parameters.h"

#include <utility>

#include "ostrel/ckks/core/ckks_context.h"
#include "ostrel/cuda/cuda_device.h"
#include "ostrel/params/modular.h"
#include "ostrel/params/wide_uint.h"

namespace ostrel::fhe {

namespace {

// Testing the low bit is enough because each modulus is either odd or a power of two.
bool is_power_of_two_modulus(uint64_t q) { return (q & 1) == 0; }

uint64_t mul_mod_u(uint64_t a, uint64_t b, uint64_t q) {
    return static_cast<uint64_t>(static_cast<unsigned __int128>(a) * b % q);
}

// x in the form the row primitives expect of a constant modulo q: x R mod q for an odd q, x itself
// for a power of two.
uint64_t constant_form(uint64_t x, uint64_t q, uint64_t radix) {
    return is_power_of_two_modulus(q) ? x : mul_mod_u(x, radix % q, q);
}

}  // namespace

CKKSPartitionParameters2D::CKKSPartitionParameters2D(const CKKSContext& context, const ModuliPartition& digit) {
    const int32_t basis = digit.moduli_id;
    const uint64_t* moduli = context.moduli(basis, false);
    const uint64_t* r2 = context.montgomery_squares(basis, false);
    const int32_t rows = context.parameters().chain_count(basis, true);
    const uint64_t radix = context.montgomery_radix();
    const int32_t row_count = digit.count;

    // The running product starts at q_0, so a digit needs at least one index; at(0) throws on an
    // empty list. A digit of one prime skips the loop and leaves all tables empty.
    WideUInt product = WideUInt::normalize({WideUInt::Cell{moduli[digit.indices.at(0)]}});
    for (int32_t j = 1; j < row_count; ++j) {
        const uint64_t qj = moduli[digit.indices.at(j)];
        // On entry to step j the product is q_0 ... q_(j-1). For primes 3, 5, 7, before Montgomery
        // form: j = 1 gives the inverse of 3 mod 5 = 2 and the next product 3 mod 7 = 3; j = 2
        // gives 15 mod 7 = 1 with inverse 1.
        const uint64_t product_mod_qj = WideUInt::mod(product, qj);
        const auto inverse =
            static_cast<uint64_t>(mod_inverse(static_cast<int64_t>(product_mod_qj), static_cast<int64_t>(qj)));
        inverses_.push_back(constant_form(inverse, qj, radix));
        // The last prime has no later ones to prepare for, so next_products has one vector fewer
        // than basis_products.
        if (j < row_count - 1) {
            std::vector<uint64_t> next;
            for (int32_t i = j + 1; i < row_count; ++i) {
                const uint64_t qi = moduli[digit.indices.at(i)];
                next.push_back(constant_form(WideUInt::mod(product, qi), qi, radix));
            }
            next_sizes_.push_back(static_cast<int32_t>(next.size()));
            next_products_.push_back(std::move(next));
        }
        std::vector<uint64_t> by_row(rows);
        for (int32_t p = 0; p < rows; ++p) {
            const uint64_t q = moduli[p];
            const uint64_t product_mod_p = WideUInt::mod(product, q);
            // With the factor R^2, one Montgomery product with a plain digit yields a result
            // already in Montgomery form. Rows whose prime is in the product get 0, such as 15 mod
            // 5.
            by_row[p] = is_power_of_two_modulus(q) ? product_mod_p : mul_mod_u(product_mod_p, r2[p] % q, q);
        }
        basis_sizes_.push_back(rows);
        basis_products_.push_back(std::move(by_row));
        // Must come last: with q_j already in the product, its residue mod q_j would be 0 and have
        // no inverse.
        WideUInt::multiply_in_place(product, qj);
    }
    count_ = static_cast<int64_t>(inverses_.size());
    if (context.device_tables().device) to_device(context.device_tables().device);
}

// The source's device_ becomes null, so its destructor frees nothing that now belongs here. count_
// is reset by hand because moving an integer leaves it unchanged.
CKKSPartitionParameters2D::CKKSPartitionParameters2D(CKKSPartitionParameters2D&& other) noexcept
    : inverses_(std::move(other.inverses_)),
      next_products_(std::move(other.next_products_)),
      basis_products_(std::move(other.basis_products_)),
      count_(other.count_),
      next_sizes_(std::move(other.next_sizes_)),
      basis_sizes_(std::move(other.basis_sizes_)),
      device_(std::move(other.device_)),
      device_inverses_(std::move(other.device_inverses_)),
      device_next_products_(std::move(other.device_next_products_)),
      device_basis_products_(std::move(other.device_basis_products_)) {
    other.count_ = 0;
}

CKKSPartitionParameters2D& CKKSPartitionParameters2D::operator=(CKKSPartitionParameters2D&& other) noexcept {
    if (this != &other) {
        // The old buffers must go back through the old device, so this runs before device_ is
        // overwritten. Without the self check it would free the very tables being assigned.
        free_device_tables();
        inverses_ = std::move(other.inverses_);
        next_products_ = std::move(other.next_products_);
        basis_products_ = std::move(other.basis_products_);
        count_ = other.count_;
        other.count_ = 0;
        next_sizes_ = std::move(other.next_sizes_);
        basis_sizes_ = std::move(other.basis_sizes_);
        device_ = std::move(other.device_);
        device_inverses_ = std::move(other.device_inverses_);
        device_next_products_ = std::move(other.device_next_products_);
        device_basis_products_ = std::move(other.device_basis_products_);
    }
    return *this;
}

CKKSPartitionParameters2D::~CKKSPartitionParameters2D() { free_device_tables(); }

const uint64_t* CKKSPartitionParameters2D::inverses(int32_t j, bool device) const {
    // All inverses share one array, so j is an offset, and a missing device copy gives null. The
    // two accessors below hold one buffer per step and throw std::out_of_range instead.
    if (device) return device_inverses_ ? *device_inverses_ + j : nullptr;
    return inverses_.data() + j;
}

const uint64_t* CKKSPartitionParameters2D::next_products(int32_t j, bool device) const {
    return device ? device_next_products_.at(j) : next_products_.at(j).data();
}

const uint64_t* CKKSPartitionParameters2D::basis_products(int32_t j, bool device) const {
    return device ? device_basis_products_.at(j) : basis_products_.at(j).data();
}

void CKKSPartitionParameters2D::to_device(std::shared_ptr<CudaDevice> device) {
    // Releasing first lets a repeated call replace the earlier copy. The argument is held by
    // value, so the device survives even if device_ was its only other owner.
    free_device_tables();
    device_ = std::move(device);
    auto upload = [&](const std::vector<uint64_t>& host) {
        uint64_t* copy = device_->allocate<uint64_t>(host.size());
        device_->copy_to_device(host.data(), copy, host.size());
        return copy;
    };
    if (!inverses_.empty()) device_inverses_ = std::make_unique<uint64_t*>(upload(inverses_));
    for (const auto& v : next_products_) device_next_products_.push_back(upload(v));
    for (const auto& v : basis_products_) device_basis_products_.push_back(upload(v));
}

void CKKSPartitionParameters2D::free_device_tables() noexcept {
    // A null device_ means no device copy, as in host-only or moved-from records, and makes a
    // second call do nothing.
    if (!device_) return;
    try {
        if (device_inverses_) device_->free(*device_inverses_);
        for (uint64_t* p : device_next_products_) device_->free(p);
        for (uint64_t* p : device_basis_products_) device_->free(p);
    } catch (...) {
        // A release never throws; the device reports its failure to its next user.
    }
    device_inverses_.reset();
    device_next_products_.clear();
    device_basis_products_.clear();
    device_.reset();
}

void destroy_partition_parameters(std::vector<CKKSPartitionParameters2D>* parameters) noexcept { delete parameters; }

}  // namespace ostrel::fhe
