// SmallBootstrapKey: the two switching keys with which bootstrapping moves a ciphertext to a
// sparse secret key (made at level 0) and back (made at the engine's key level), owned.
#pragma once

#include <cstdint>
#include <vector>

#include "ostrel/data/cuda_data.h"
#include "ostrel/data/key_data.h"

namespace ostrel::fhe {

class SmallBootstrapKey final : public CudaData {
public:
    // Takes both keys over. A null key, the same key twice, or keys split between the host and a
    // device (or between devices) is std::invalid_argument, and nothing is taken over. Keys on a
    // device put the small key there, in flight while a key still is.
    SmallBootstrapKey(KeySwitchingKey* to_sparse_key, KeySwitchingKey* from_sparse_key);
    SmallBootstrapKey(const SmallBootstrapKey&) = delete;
    SmallBootstrapKey& operator=(const SmallBootstrapKey&) = delete;
    // Deletes the key to the sparse secret key, then the one back.
    ~SmallBootstrapKey();

    KeySwitchingKey* to_sparse_key() const { return to_sparse_key_; }
    KeySwitchingKey* from_sparse_key() const { return from_sparse_key_; }

    // The key to the sparse secret key, then the one back.
    std::vector<CudaData*> children() override { return {to_sparse_key_, from_sparse_key_}; }
    int64_t nbytes() const { return 48 + to_sparse_key_->nbytes() + from_sparse_key_->nbytes(); }
    // Both keys' serialized forms under one container header.
    int64_t serialized_nbytes() const {
        return to_sparse_key_->serialized_nbytes() + from_sparse_key_->serialized_nbytes() - 14;
    }

private:
    KeySwitchingKey* to_sparse_key_;
    KeySwitchingKey* from_sparse_key_;
};

}  // namespace ostrel::fhe
