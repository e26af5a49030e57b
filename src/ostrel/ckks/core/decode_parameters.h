// DecodeParameters2D: the Chinese-remainder tables that turn the residues of the first g moduli of a
// basis back into centred integers when a plaintext is decoded. Built for one decode and released at
// its end.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ostrel/exec/conversion_jobs.h"
#include "ostrel/params/wide_uint.h"

namespace ostrel::fhe {

class CudaDevice;

class DecodeParameters2D {
public:
    // Tables of the moduli q_0 .. q_(count - 1) with Montgomery constants q'_j = -q_j^-1 mod radix
    // (radix = 2^62). A leading even modulus is a power-of-two modulus 2^k: it is left out of the
    // product and the factors and enters through full_product. count >= 1.
    DecodeParameters2D(const uint64_t* moduli, const uint64_t* montgomery_constants, uint64_t radix, int32_t count);
    // Frees the device copy when there is one. Never throws.
    ~DecodeParameters2D();
    DecodeParameters2D(const DecodeParameters2D&) = delete;
    DecodeParameters2D& operator=(const DecodeParameters2D&) = delete;

    int32_t count() const { return count_; }
    bool leading_power_of_two() const { return leading_power_of_two_; }
    // P: the product of the odd moduli.
    const WideUInt& product() const { return product_; }
    // floor(P / 2), or floor(P 2^k / 2) behind a power-of-two modulus 2^k.
    const WideUInt& half_product() const { return half_product_; }
    // P 2^k behind a power-of-two modulus; empty otherwise.
    const WideUInt& full_product() const { return full_product_; }
    // For each odd modulus q_i: e_i = (P / q_i) x (prod_(j != i) q_j^-1 mod q_i), so e_i = 1 mod q_i
    // and 0 modulo every other odd modulus.
    const std::vector<WideUInt>& crt_factors() const { return crt_factors_; }
    // -P^-1 mod 2^62: the constant of a Montgomery reduction modulo P.
    uint64_t montgomery_constant() const { return montgomery_constant_; }

    // Device copy for the reconstruction kernels, stream-ordered on `device`: the three products and every
    // CRT factor as arrays of 128-bit cells, a device array of the factors' device addresses and one of
    // their cell counts. A second call throws std::runtime_error "Already allocated on device"; a device
    // failure ("CUDA Error: ...") frees what was uploaded and leaves no device copy.
    void to_device(std::shared_ptr<CudaDevice> device);
    // Frees the device copy on its stream, from the addresses recorded on the host (never from device
    // memory, which an interrupted upload may not have written), and drops the device. Never throws.
    void free_device_tables() noexcept;

    // The device arrays (null before to_device) and their cell counts.
    const std::shared_ptr<CudaDevice>& device() const { return device_; }
    unsigned __int128* device_product() const { return device_product_; }
    unsigned __int128* device_half_product() const { return device_half_; }
    // All of them as the device decoding jobs take them.
    DeviceDecodeTables device_tables() const;

private:
    int32_t count_;
    bool leading_power_of_two_;
    WideUInt product_;
    WideUInt half_product_;
    WideUInt full_product_;
    std::vector<WideUInt> crt_factors_;
    uint64_t montgomery_constant_ = 0;

    std::shared_ptr<CudaDevice> device_;
    unsigned __int128* device_product_ = nullptr;
    unsigned __int128* device_half_ = nullptr;
    unsigned __int128* device_full_ = nullptr;
    std::vector<unsigned __int128*> device_factors_;  // host record of each factor's device array
    unsigned __int128** device_factor_table_ = nullptr;
    int* device_factor_cells_ = nullptr;
};

}  // namespace ostrel::fhe
