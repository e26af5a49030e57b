// RotationKey: a set of fixed rotation keys (the engine makes them for the amounts 1, 2, 4, ...
// in ascending order), owned.
#pragma once

#include <cstdint>
#include <vector>

#include "ostrel/data/automorphism_key.h"
#include "ostrel/data/cuda_data.h"

namespace ostrel::fhe {

class RotationKey final : public CudaData {
public:
    // Takes the list over, leaving the argument empty. The list must be non-empty, hold no null
    // key, and its keys must all be in one location (and on one device); otherwise
    // std::invalid_argument and the list is left as it was. Level from the first key; keys on
    // a device put the rotation key on that device.
    explicit RotationKey(std::vector<FixedRotationKey*>&& fixed_keys);
    RotationKey(const RotationKey&) = delete;
    RotationKey& operator=(const RotationKey&) = delete;
    // Deletes every fixed rotation key in list order.
    ~RotationKey();

    const std::vector<FixedRotationKey*>& fixed_keys() const { return fixed_keys_; }
    int32_t level() const { return level_; }

    std::vector<CudaData*> children() override;
    // 64 + every fixed key's nbytes + 8.
    int64_t nbytes() const;
    // One container header plus, per fixed key, its switching key's serialized size less its
    // header and plus its delta (14 - 4 = 10).
    int64_t serialized_nbytes() const;

private:
    std::vector<FixedRotationKey*> fixed_keys_;
    int32_t level_ = 0;
};

}  // namespace ostrel::fhe
