/*
 * Precomputes the wide-integer constants that turn residues modulo several primes back into one
 * integer, and mirrors them on a CUDA device on request. The constructor fills the host tables
 * once; to_device copies them into buffers this object owns, and free_device_tables gives those
 * back to the device they came from. device_ is set before the first allocation and given up first
 * on release, so a failed upload, a repeated upload and the destructor share one cleanup path.
 */
#include "ostrel/gl/decode_parameters_4d.h"

#include <utility>

#include "ostrel/cuda/cuda_device.h"
#include "ostrel/params/modular.h"

namespace ostrel::fhe {

DecodeParameters4D::DecodeParameters4D(const std::vector<uint64_t>& primes, const std::vector<uint64_t>& q_primes,
                                       uint64_t R) {
    const size_t n = primes.size();
    product_ = WideUInt::normalize({1});
    for (const uint64_t q : primes) WideUInt::multiply_in_place(product_, q);
    half_ = WideUInt::divide(product_, 2);
    for (size_t i = 0; i < n; ++i) {
        const auto qi = static_cast<int64_t>(primes[i]);
        // With primes 3, 5, 7 and i = 0 the loop gathers 5^-1 x 7^-1 mod 3 = 2 x 1 = 2, so c_0 =
        // 35 x 2 = 70, which is 1 mod 3 and 0 mod 5 and 7.
        int64_t inverse = 1;
        for (size_t j = 0; j < n; ++j)
            if (j != i) inverse = mul_mod(inverse, mod_inverse(static_cast<int64_t>(primes[j] % primes[i]), qi), qi);
        WideUInt c = WideUInt::divide(product_, primes[i]);
        WideUInt::multiply_in_place(c, static_cast<uint64_t>(inverse));
        coefficients_.push_back(std::move(c));
    }
    // -Q^-1 mod R = prod(-q_i^-1) x (-1)^(n-1): the running product of (R - q'_i), negated.
    const uint64_t mask = R - 1;
    // R must be a power of two for the mask to mean mod R. With R = 16 and primes 3 and 5, q' is 5
    // and 3, t = 11 x 13 mod 16 = 15, and the result is 1.
    uint64_t t = 1;
    for (size_t i = 0; i < q_primes.size(); ++i)
        t = static_cast<uint64_t>((static_cast<unsigned __int128>(t) * ((R - q_primes[i]) & mask)) & mask);
    product_q_prime_ = (R - t) & mask;
}

DecodeParameters4D::~DecodeParameters4D() {
    try {
        free_device_tables();
    } catch (...) {}
}

void DecodeParameters4D::to_device(std::shared_ptr<CudaDevice> device) {
    free_device_tables();
    device_ = std::move(device);
    const CudaDevice& dev = *device_;
    try {
        auto upload = [&dev](const WideUInt& v, Cell*& slot) {
            const auto& cells = v.cells();
            if (cells.empty()) return;
            // The slot is filled before the copy, so a copy that throws leaves the buffer where
            // the cleanup finds it.
            slot = dev.allocate<Cell>(cells.size());
            dev.copy_to_device(cells.data(), slot, cells.size());
        };
        upload(product_, device_product_);
        upload(half_, device_half_);
        upload(extended_, device_extended_);
        const size_t n = coefficients_.size();
        // Null entries let the cleanup skip coefficients a failed upload never reached.
        device_coefficients_.assign(n, nullptr);
        std::vector<int32_t> lengths(n);
        for (size_t i = 0; i < n; ++i) {
            lengths[i] = static_cast<int32_t>(coefficients_[i].cells().size());
            upload(coefficients_[i], device_coefficients_[i]);
        }
        if (n > 0) {
            device_coefficient_table_ = dev.allocate<Cell*>(n);
            dev.copy_to_device(device_coefficients_.data(), device_coefficient_table_, n);
            device_lengths_ = dev.allocate<int32_t>(n);
            dev.copy_to_device(lengths.data(), device_lengths_, n);
        }
    } catch (...) {
        free_device_tables();
        throw;
    }
}

void DecodeParameters4D::free_device_tables() {
    // The local pointer keeps the device alive through the releases below, and a second call finds
    // nothing to do.
    const std::shared_ptr<CudaDevice> device = std::move(device_);
    device_.reset();
    if (device == nullptr) return;
    auto release = [&device](auto*& p) {
        if (p != nullptr) device->free(std::exchange(p, nullptr));
    };
    release(device_product_);
    release(device_half_);
    release(device_extended_);
    for (Cell*& c : device_coefficients_) release(c);
    device_coefficients_.clear();
    release(device_coefficient_table_);
    release(device_lengths_);
}

}  // namespace ostrel::fhe
