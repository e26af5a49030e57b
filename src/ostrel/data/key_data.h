// The keys that are plain polynomial containers: secret key, public key, the two halves of a
// multiparty public key, and the switching material of every switching key.
#pragma once

#include <memory>
#include <utility>

#include "ostrel/data/data.h"
#include "ostrel/data/raw_data.h"

namespace ostrel::fhe {

// Each is a Data of its own kind, built through the Data forms:
//   SecretKey (1 polynomial), PublicKey (2), PublicKeyA (1), PublicKeyB (1),
//   KeySwitchingKey (one pair per key-switching digit, see key_part_index).
template <DataType Kind>
class KeyData : public Data {
public:
    static constexpr DataType data_type = Kind;

    template <class... Args>
    explicit KeyData(const DataFields& fields, Args&&... args) : Data(Kind, fields, std::forward<Args>(args)...) {}
};

class SecretKey final : public KeyData<DataType::SecretKey> {
public:
    using KeyData::KeyData;
};

class PublicKey final : public KeyData<DataType::PublicKey> {
public:
    using KeyData::KeyData;
};

class PublicKeyA final : public KeyData<DataType::PublicKeyA> {
public:
    using KeyData::KeyData;
};

class PublicKeyB final : public KeyData<DataType::PublicKeyB> {
public:
    using KeyData::KeyData;
};

class KeySwitchingKey final : public KeyData<DataType::KeySwitchingKey> {
public:
    using KeyData::KeyData;

    // A key over the item's polynomials, which it takes over (the item's list is emptied); no
    // check of version or extra ints. On the host.
    static std::unique_ptr<KeySwitchingKey> from_raw_data(RawData& raw);
};

}  // namespace ostrel::fhe
