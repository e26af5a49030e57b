// RowTables: the core's constant tables as one executor reads them, for those the core hands over itself
// (the basis tables of the element rows, transforms and row steps go as handles, which the executor
// resolves: exec/table_source.h). An executor states the memory its jobs read (LimbExecutor::memory_device:
// none for "cpu" and "parallel", the lane's device for the GPU queue), and every table is resolved here in
// that memory, so no core body names a mode.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "ostrel/ckks/core/ckks_context.h"
#include "ostrel/ckks/core/multiplier_2d.h"
#include "ostrel/ckks/core/partition_parameters.h"
#include "ostrel/data/permutation_parameters_2d.h"

namespace ostrel::fhe {

class RowTables {
public:
    // `device`: the executor's device (LimbExecutor::memory_device), null for the host.
    RowTables(const CKKSContext& context, std::shared_ptr<CudaDevice> device)
        : context_(context), device_(device != nullptr), place_(std::move(device)) {}

    // The context's tables that are not one entry per row of a basis (ckks_context.h).
    std::vector<const uint64_t*> mod_down_inverses(int32_t id) const { return context_.mod_down_inverses(id, device_); }
    const uint64_t* rescale_inverses(int32_t index) const { return context_.rescale_inverses(index, device_); }
    const uint64_t* transition_factors(int32_t from, int32_t to) const {
        return context_.transition_factors(from, to, device_);
    }
    const uint64_t* flex_crt_inverses(int32_t exponent) const { return context_.flex_crt_inverses(exponent, device_); }
    const uint64_t* flex_crt_residues(int32_t exponent) const { return context_.flex_crt_residues(exponent, device_); }
    const uint64_t* slot_to_position() const { return context_.slot_to_position(device_); }
    const uint64_t* position_to_slot() const { return context_.position_to_slot(device_); }
    const std::complex<double>* fft_roots() const { return context_.fft_roots(device_); }
    const std::complex<double>* inverse_fft_roots() const { return context_.inverse_fft_roots(device_); }

    // The tables of one key-switching digit (partition_parameters.h).
    const uint64_t* inverses(const CKKSPartitionParameters2D& digit, int32_t j) const {
        return digit.inverses(j, device_);
    }
    const uint64_t* next_products(const CKKSPartitionParameters2D& digit, int32_t j) const {
        return digit.next_products(j, device_);
    }
    const uint64_t* basis_products(const CKKSPartitionParameters2D& digit, int32_t j) const {
        return digit.basis_products(j, device_);
    }
    // The entries of a permutation or automorphism table.
    const int* indices(PermutationParameters2D& table) const { return table.indices(device_); }
    // A multiplier's constants; made on the host, they move to the device at their first use there.
    const uint64_t* values(Multiplier2D& multiplier) const {
        if (device_ && multiplier.device() == nullptr) multiplier.to_device(place_);
        return multiplier.values(device_);
    }

private:
    const CKKSContext& context_;
    bool device_;
    std::shared_ptr<CudaDevice> place_;
};

}  // namespace ostrel::fhe
