/*
 * Computes the constants for Chinese remaindering over the first moduli of a basis as multi-word
 * integers, and mirrors them on a CUDA device on request. The constructor does all the arithmetic
 * on the host; to_device uploads the results and records each address in host members.
 * device_tables pairs those addresses with cell counts read from the host values, which do not
 * change after construction, so the two stay in step. free_device_tables undoes the upload and
 * also serves the destructor and a failed upload.
 */
#include "ostrel/ckks/core/decode_parameters.h"

#include <stdexcept>

#include "ostrel/ckks/core/ckks_context.h"
#include "ostrel/cuda/cuda_device.h"
#include "ostrel/params/modular.h"

namespace ostrel::fhe {

// Example: moduli 8, 5, 7 leave out the 8, so the product is 35, the full product 280 and its half
// 140. Moduli 5, 7 give the product 35 and the half 17, with the full product left empty.
DecodeParameters2D::DecodeParameters2D(const uint64_t* moduli, const uint64_t* montgomery_constants, uint64_t radix,
                                       int32_t count)
    : count_(count), leading_power_of_two_(count > 0 && (moduli[0] & 1) == 0) {
    const int32_t first = leading_power_of_two_ ? 1 : 0;

    product_ = WideUInt::power_of_two(0);
    for (int32_t i = first; i < count; ++i) WideUInt::multiply_in_place(product_, moduli[i]);
    if (leading_power_of_two_) {
        full_product_ = WideUInt::multiply(product_, moduli[0]);
        half_product_ = WideUInt::divide(full_product_, 2);
    } else {
        half_product_ = WideUInt::divide(product_, 2);
    }

    crt_factors_.reserve(static_cast<size_t>(count - first));
    for (int32_t i = first; i < count; ++i) {
        const auto q = static_cast<int64_t>(moduli[i]);
        int64_t c = 1;
        for (int32_t j = first; j < count; ++j) {
            if (j == i) continue;
            // q_j may exceed q_i, so it is reduced before the inversion. The inverse exists only
            // if the moduli are pairwise coprime. A single odd modulus skips this line and keeps c
            // = 1.
            c = mul_mod(c, mod_inverse(static_cast<int64_t>(moduli[j] % moduli[i]), q), q);
        }
        // The division is exact because q_i divides the product. For 5 and 7 the factors are 7 * 3
        // = 21 and 5 * 3 = 15: 21 is 1 mod 5 and 0 mod 7, and 15 is the reverse.
        crt_factors_.push_back(WideUInt::multiply(WideUInt::divide(product_, moduli[i]), static_cast<uint64_t>(c)));
    }

    // 2^62 - q'_j = q_j^-1 mod 2^62, so the running product is P^-1 and the constant is -P^-1.
    const uint64_t mask = radix - 1;
    // Small example with radix 16 and moduli 5, 7: the constants are 3 and 9, so the loop
    // multiplies 13 by 7 and keeps 91 mod 16 = 11. The result is 16 - 11 = 5, and 35 * 5 = 175 is
    // -1 mod 16. The mask works as a reduction only because the radix is a power of two.
    uint64_t t = 1;
    for (int32_t j = first; j < count; ++j) {
        t = static_cast<uint64_t>((static_cast<unsigned __int128>(t) * (radix - montgomery_constants[j])) & mask);
    }
    montgomery_constant_ = (radix - t) & mask;
}

DecodeParameters2D::~DecodeParameters2D() { free_device_tables(); }

namespace {

// An empty value yields null, as for the full product without a power-of-two modulus. If the copy
// fails, the array is freed here, because the caller has not yet received its address.
unsigned __int128* upload_cells(const CudaDevice& device, const WideUInt& value) {
    const std::vector<WideUInt::Cell>& cells = value.cells();
    if (cells.empty()) return nullptr;
    auto* table = device.allocate<unsigned __int128>(cells.size());
    try {
        device.copy_to_device(cells.data(), table, cells.size());
    } catch (...) {
        device.free(table);
        throw;
    }
    return table;
}

}  // namespace

void DecodeParameters2D::to_device(std::shared_ptr<CudaDevice> device) {
    if (device_) throw std::runtime_error("Already allocated on device");
    // Set before the first upload, because free_device_tables returns at once without a device and
    // a failed upload would then leak.
    device_ = std::move(device);
    const CudaDevice& d = *device_;
    try {
        // Every address is recorded on the host as soon as it exists, so a failure frees exactly those.
        device_product_ = upload_cells(d, product_);
        device_half_ = upload_cells(d, half_product_);
        device_full_ = upload_cells(d, full_product_);
        std::vector<int> cells;
        // Reserving first means push_back cannot reallocate and throw after an upload has returned
        // an address that nothing has recorded yet.
        device_factors_.reserve(crt_factors_.size());
        for (const WideUInt& factor : crt_factors_) {
            device_factors_.push_back(upload_cells(d, factor));
            cells.push_back(static_cast<int>(factor.cells().size()));
        }
        if (!device_factors_.empty()) {
            device_factor_table_ = d.allocate<unsigned __int128*>(device_factors_.size());
            d.copy_to_device(device_factors_.data(), device_factor_table_, device_factors_.size());
            device_factor_cells_ = d.allocate<int>(cells.size());
            d.copy_to_device(cells.data(), device_factor_cells_, cells.size());
        }
    } catch (...) {
        free_device_tables();
        throw;
    }
}

void DecodeParameters2D::free_device_tables() noexcept {
    if (!device_) return;
    const CudaDevice& d = *device_;
    auto release = [&d](auto*& p) {
        if (p == nullptr) return;
        try {
            d.free(p);
        } catch (...) {
            // A release that the runtime refuses is dropped: this never throws.
        }
        p = nullptr;
    };
    release(device_product_);
    release(device_half_);
    release(device_full_);
    for (unsigned __int128*& p : device_factors_) release(p);
    device_factors_.clear();
    release(device_factor_table_);
    release(device_factor_cells_);
    // Dropped last, since the releases above still use it through d. Afterwards to_device may be
    // called again.
    device_.reset();
}

// Without a device copy the pointers are null, but the cell counts and the reduction constant are
// still filled in from the host values.
DeviceDecodeTables DecodeParameters2D::device_tables() const {
    DeviceDecodeTables t;
    t.product = device_product_;
    t.product_cells = static_cast<int>(product_.cells().size());
    t.half = device_half_;
    t.half_cells = static_cast<int>(half_product_.cells().size());
    t.full = device_full_;
    t.full_cells = static_cast<int>(full_product_.cells().size());
    t.factors = device_factor_table_;
    t.factor_cells = device_factor_cells_;
    t.reduction_constant = montgomery_constant_;
    return t;
}

// Lives beside the tables it builds, which belong to decoding rather than to the context's own set.
std::unique_ptr<DecodeParameters2D> CKKSContext::new_decode_parameters(int32_t count, int32_t id) const {
    // Both arrays are read at the same indices, so they must come from the same id, and count must
    // not exceed their length.
    return std::make_unique<DecodeParameters2D>(moduli(id, false), montgomery_constants(id, false), montgomery_radix_,
                                                count);
}

}  // namespace ostrel::fhe
