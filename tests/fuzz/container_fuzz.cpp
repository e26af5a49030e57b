// libFuzzer target of the container reader. Every input is loaded as a bare container and by the
// typed load of the kind its header claims; a load must either succeed or raise
// std::runtime_error. A loaded object must save into exactly its serialized_nbytes, and what it
// saves must load and save again to the same bytes. So that mutations reach past the checksums,
// each input is also tried with every item's checksum recomputed.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <stdexcept>
#include <vector>

#include "ostrel/data/serialization/container_io.h"
#include "ostrel/data/serialization/key_serialization.h"
#include "ostrel/data/serialization/text_serialization.h"

using namespace ostrel::fhe;

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

// save(object, bytes) into serialized_nbytes bytes, reload with load(bytes), save again: the two
// byte strings must agree, and the first must load as a whole.
template <class Object, class Save, class Load>
void round_trip(Object& object, Save save, Load load) {
    std::vector<uint8_t> first(static_cast<size_t>(object.serialized_nbytes()));
    save(object, std::span<uint8_t>(first));
    auto again = load(std::span<const uint8_t>(first));
    auto& reloaded = [&]() -> auto& {
        if constexpr (requires { *again.text; })
            return *again.text;
        else
            return *again;
    }
    ();
    require(reloaded.serialized_nbytes() == object.serialized_nbytes());
    std::vector<uint8_t> second(first.size());
    save(reloaded, std::span<uint8_t>(second));
    require(first == second);
}

// The load may refuse the input; once it has accepted it, nothing after may fail.
template <class Load, class Save>
void typed(std::span<const uint8_t> bytes, Load load, Save save) {
    auto loaded = load(bytes);
    try {
        if constexpr (requires { *loaded.text; })
            round_trip(*loaded.text, save, load);
        else
            round_trip(*loaded, save, load);
    } catch (...) {
        std::abort();
    }
}

void load_claimed_kind(std::span<const uint8_t> bytes, DataType type) {
    auto save_data_as = [](auto& d, std::span<uint8_t> b) { save_data(d, b); };
    switch (type) {
        case DataType::SecretKey:
            return typed(
                bytes, [](auto b) { return load_secret_key(b); }, save_data_as);
        case DataType::PublicKey:
            return typed(
                bytes, [](auto b) { return load_public_key(b); }, save_data_as);
        case DataType::PublicKeyA:
            return typed(
                bytes, [](auto b) { return load_public_key_a(b); }, save_data_as);
        case DataType::PublicKeyB:
            return typed(
                bytes, [](auto b) { return load_public_key_b(b); }, save_data_as);
        case DataType::RelinearizationKey:
            return typed(
                bytes, [](auto b) { return load_relinearization_key(b); },
                [](auto& k, std::span<uint8_t> b) { save_relinearization_key(k, b); });
        case DataType::ConjugationKey:
            return typed(
                bytes, [](auto b) { return load_conjugation_key(b); },
                [](auto& k, std::span<uint8_t> b) { save_conjugation_key(k, b); });
        case DataType::FixedRotationKey:
            return typed(
                bytes, [](auto b) { return load_fixed_rotation_key(b); },
                [](auto& k, std::span<uint8_t> b) { save_fixed_rotation_key(k, b); });
        case DataType::RotationKey:
            return typed(
                bytes, [](auto b) { return load_rotation_key(b); },
                [](auto& k, std::span<uint8_t> b) { save_rotation_key(k, b); });
        case DataType::SmallBootstrapKey:
            return typed(
                bytes, [](auto b) { return load_small_bootstrap_key(b); },
                [](auto& k, std::span<uint8_t> b) { save_small_bootstrap_key(k, b); });
        case DataType::UnitPlaintext:
            return typed(
                bytes, [](auto b) { return load_unit_plaintext(b); },
                [](auto& u, std::span<uint8_t> b) { save_unit_plaintext(u, b); });
        case DataType::UnitCiphertext:
            return typed(
                bytes, [](auto b) { return load_unit_ciphertext(b); },
                [](auto& u, std::span<uint8_t> b) { save_unit_ciphertext(u, b); });
        case DataType::UnitLightPlaintext:
            return typed(
                bytes, [](auto b) { return load_unit_light_plaintext(b); },
                [](auto& u, std::span<uint8_t> b) { save_unit_light_plaintext(u, b); });
        case DataType::UnitDecryptedShare:
            // No single-unit save: only the load.
            (void)load_unit_decrypted_share(bytes);
            return;
        case DataType::Plaintext:
            return typed(
                bytes, [](auto b) { return load_plaintext(b); },
                [](auto& t, std::span<uint8_t> b) { save_plaintext(t, b); });
        case DataType::Ciphertext:
            return typed(
                bytes, [](auto b) { return load_ciphertext(b); },
                [](auto& t, std::span<uint8_t> b) { save_ciphertext(t, b); });
        case DataType::DecryptedShare:
            return typed(
                bytes, [](auto b) { return load_decrypted_share(b); },
                [](auto& t, std::span<uint8_t> b) { save_decrypted_share(t, b); });
        case DataType::LightPlaintext:
            return typed(
                bytes, [](auto b) { return load_light_plaintext(b); },
                [](auto& t, std::span<uint8_t> b) { save_light_plaintext(t, b); });
        default:
            return;
    }
}

template <class T>
T get(const std::vector<uint8_t>& b, uint64_t at) {
    T v;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

// Walks the container's layout on its own and stores each item's correct checksum in place;
// false when the layout cannot be walked (then the input is only tried as it is).
bool fix_checksums(std::vector<uint8_t>& b) {
    const uint64_t size = b.size();
    if (size < 2) return false;
    const uint16_t version = get<uint16_t>(b, 0);
    if (version < 3 || version > 6) return false;
    const bool wide = version >= 5;
    const uint64_t head = wide ? 14 : 13;
    if (size < head) return false;
    const uint8_t log_n = b[wide ? 6 : 5];
    if (log_n > 30) return false;
    const uint64_t n = uint64_t{1} << log_n;
    const uint64_t items = get<uint16_t>(b, wide ? 8 : 7);
    uint64_t pos = head + items + 4 * uint64_t{get<uint32_t>(b, wide ? 10 : 9)};
    const uint64_t fixed = wide ? 19 : version == 4 ? 18 : 17;
    for (uint64_t i = 0; i < items; ++i) {
        if (pos > size || size - pos < fixed) return false;
        const uint64_t flags = get<uint16_t>(b, pos);
        const uint64_t moduli = wide ? get<uint16_t>(b, pos + 2) : b[pos + 2];
        const uint64_t level = wide ? b[pos + 4] : version == 4 ? b[pos + 3] : 0;
        const uint64_t c0 = wide ? 5 : version == 4 ? 4 : 3;  // offset of the row count
        const uint64_t rows = b[pos + c0], polys = b[pos + c0 + 1];
        const uint64_t k = get<uint32_t>(b, pos + c0 + 2);
        const uint64_t words = n * rows * polys;
        if (size - pos < fixed + 8 * words + 4 * k) return false;
        uint64_t sum = flags + moduli + level + rows + polys + k;
        for (uint64_t w = 0; w < words; ++w) sum += get<uint64_t>(b, pos + fixed + 8 * w);
        for (uint64_t e = 0; e < k; ++e)
            sum += static_cast<uint64_t>(static_cast<int64_t>(get<int32_t>(b, pos + fixed + 8 * words + 4 * e)));
        std::memcpy(b.data() + pos + c0 + 6, &sum, 8);
        pos += fixed + 8 * words + 4 * k;
    }
    return true;
}

void load_all_ways(std::span<const uint8_t> bytes) {
    const size_t size = bytes.size();
    const DataType claimed = size > 3 ? static_cast<DataType>(bytes[3]) : DataType::SecretKey;
    try {
        SerializedData raw = load_from_bytes(bytes, claimed);
        require(raw.items.size() == raw.header.item_types.size());
        for (const RawData& item : raw.items)
            for (const Polynomial* p : item.polynomials) require(p->row_count() == item.row_count);
    } catch (const std::runtime_error&) {}
    try {
        load_claimed_kind(bytes, claimed);
    } catch (const std::runtime_error&) {}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    load_all_ways(std::span<const uint8_t>(data, size));
    std::vector<uint8_t> fixed(data, data + size);
    if (fix_checksums(fixed) && !std::equal(fixed.begin(), fixed.end(), data)) load_all_ways(fixed);
    return 0;
}
