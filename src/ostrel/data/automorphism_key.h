// The switching keys of an automorphism X -> X^g: ConjugationKey (g = 2N - 1) and
// FixedRotationKey (the rotation by delta), each with the automorphism's index and sign maps.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "ostrel/data/cuda_data.h"
#include "ostrel/data/key_data.h"
#include "ostrel/data/permutation_parameters_2d.h"

namespace ostrel::fhe {

// Key and maps of one automorphism, owned. The constructor takes the three over; a null one is
// std::invalid_argument, and so are maps not on the device of a key on a device (marking them
// there would leave no device copy behind the mark); nothing is taken over then. A key on a
// device puts the whole on that device.
class AutomorphismKeyParts : public CudaData {
public:
    AutomorphismKeyParts(const AutomorphismKeyParts&) = delete;
    AutomorphismKeyParts& operator=(const AutomorphismKeyParts&) = delete;

    KeySwitchingKey* key() const { return key_; }
    PermutationParameters2D* index_map() const { return index_map_; }
    PermutationParameters2D* sign_map() const { return sign_map_; }
    int32_t level() const { return level_; }

    // The key, the index map, the sign map.
    std::vector<CudaData*> children() override { return {key_, index_map_, sign_map_}; }
    int64_t nbytes() const { return key_->nbytes() + index_map_->nbytes() + sign_map_->nbytes() + 64; }

protected:
    AutomorphismKeyParts(KeySwitchingKey* key, PermutationParameters2D* index_map, PermutationParameters2D* sign_map);
    // Deletes the key, then the index map, then the sign map.
    ~AutomorphismKeyParts();

private:
    KeySwitchingKey* key_;
    PermutationParameters2D* index_map_;
    PermutationParameters2D* sign_map_;
    int32_t level_;
};

class ConjugationKey final : public AutomorphismKeyParts {
public:
    ConjugationKey(KeySwitchingKey* key, PermutationParameters2D* index_map, PermutationParameters2D* sign_map)
        : AutomorphismKeyParts(key, index_map, sign_map) {}
    ~ConjugationKey() = default;

    int64_t serialized_nbytes() const { return key()->serialized_nbytes(); }
};

class FixedRotationKey final : public AutomorphismKeyParts {
public:
    FixedRotationKey(KeySwitchingKey* key, PermutationParameters2D* index_map, PermutationParameters2D* sign_map,
                     int32_t delta)
        : AutomorphismKeyParts(key, index_map, sign_map), delta_(delta) {}
    ~FixedRotationKey() = default;

    // A key over the item's polynomials with the maps of the rotation by the item's first extra
    // int, all on the host. An item without extra ints gives "Extra size mismatch" and its
    // polynomials are deleted.
    static std::unique_ptr<FixedRotationKey> from_raw_data(RawData& raw);

    int32_t delta() const { return delta_; }
    // The key's serialized form plus the delta.
    int64_t serialized_nbytes() const { return key()->serialized_nbytes() + 4; }

private:
    int32_t delta_;
};

// The index and sign maps of the rotation by `amount` (-1: conjugation) over N coefficients, on
// the host.
std::pair<std::unique_ptr<PermutationParameters2D>, std::unique_ptr<PermutationParameters2D>> automorphism_maps(
    int coeff_count, int amount);

}  // namespace ostrel::fhe
