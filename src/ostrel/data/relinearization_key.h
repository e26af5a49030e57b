// RelinearizationKey: the switching key that brings a product back to two polynomials.
#pragma once

#include <cstdint>
#include <vector>

#include "ostrel/data/cuda_data.h"
#include "ostrel/data/key_data.h"

namespace ostrel::fhe {

class RelinearizationKey final : public CudaData {
public:
    // Takes the key over (null: std::invalid_argument, nothing taken). Level from the key; a key
    // on a device puts the wrapper on that device.
    explicit RelinearizationKey(KeySwitchingKey* key);
    RelinearizationKey(const RelinearizationKey&) = delete;
    RelinearizationKey& operator=(const RelinearizationKey&) = delete;
    ~RelinearizationKey();

    KeySwitchingKey* key() const { return key_; }
    int32_t level() const { return level_; }

    std::vector<CudaData*> children() override { return {key_}; }
    int64_t nbytes() const { return key_->nbytes() + 48; }
    int64_t serialized_nbytes() const { return key_->serialized_nbytes(); }

private:
    KeySwitchingKey* key_;
    int32_t level_;
};

}  // namespace ostrel::fhe
