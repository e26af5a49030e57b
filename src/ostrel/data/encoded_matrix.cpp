/*
 * Keeps the units in a two-level map, giant index first, inside a B x G grid whose size is fixed
 * at construction. set_diagonal does the inserting, and its checks are what let the destructor,
 * children and the size sums use every stored pointer without testing it. A giant entry may have
 * no units, so a search for a stored unit has to pass over empty inner maps.
 */
#include "ostrel/data/encoded_matrix.h"

#include <stdexcept>
#include <tuple>
#include <utility>

#include "ostrel/data/bsgs_index.h"

namespace ostrel::fhe {

template <class U>
EncodedMatrix<U>::EncodedMatrix(int32_t diagonal_count) {
    std::tie(baby_count_, giant_count_) = baby_giant_split(diagonal_count, 0);
}

template <class U>
EncodedMatrix<U>::EncodedMatrix(int32_t diagonal_count, int32_t baby_offset) {
    std::tie(baby_count_, giant_count_) = baby_giant_split(diagonal_count, baby_offset);
}

template <class U>
EncodedMatrix<U>::~EncodedMatrix() {
    for (auto& [giant, babies] : diagonals_)
        for (auto& [baby, unit] : babies) delete unit;
}

template <class U>
U* EncodedMatrix<U>::diagonal(int32_t giant, int32_t baby) const {
    // Uses find because operator[] would add an empty giant entry, which nbytes would then count.
    const auto g = diagonals_.find(giant);
    if (g == diagonals_.end()) return nullptr;
    const auto b = g->second.find(baby);
    return b == g->second.end() ? nullptr : b->second;
}

template <class U>
void EncodedMatrix<U>::set_diagonal(int32_t giant, int32_t baby, U* unit) {
    // The destructor deletes every stored unit and every move must reach all of them: a null
    // unit, a second unit on one place (the first would leak), or units in different places
    // (which settling would relabel, losing data) cannot work.
    if (unit == nullptr) throw std::invalid_argument("An encoded matrix cannot hold a null diagonal.");
    // With B = 4 and G = 2, the last valid place is giant 1, baby 3. A default-constructed matrix
    // has B = G = 0 and so refuses every place.
    if (giant < 0 || giant >= giant_count_ || baby < 0 || baby >= baby_count_)
        throw std::invalid_argument("The diagonal place lies outside the encoded matrix.");
    if (diagonal(giant, baby) != nullptr)
        throw std::invalid_argument("The diagonal place of the encoded matrix is already taken.");
    // One stored unit can stand for all, since each was compared with an earlier one when it was
    // added.
    const U* first = nullptr;
    for (const auto& [g, babies] : diagonals_) {
        if (!babies.empty()) {
            first = babies.begin()->second;
            break;
        }
    }
    if (first != nullptr && (unit->location() != first->location() || unit->device_id() != first->device_id()))
        throw std::invalid_argument("The diagonals of an encoded matrix must all be in one location.");
    // Comes after every check, so a refusal leaves the map unchanged and the unit with the caller.
    diagonals_[giant][baby] = unit;
    // `first` was looked up before the insertion, so null means this unit is the first and decides
    // the recorded location of the matrix.
    if (first == nullptr) {
        if (unit->location() == DataLocation::device)
            mark_on_device(unit->device_id());
        else if (unit->location() == DataLocation::host && location() != DataLocation::host)
            mark_on_host();
    }
}

template <class U>
void EncodedMatrix<U>::add_giant_entry(int32_t giant) {
    if (giant < 0 || giant >= giant_count_)
        throw std::invalid_argument("The diagonal place lies outside the encoded matrix.");
    // Leaves an existing entry and its units as they are.
    diagonals_[giant];
}

template <class U>
int64_t EncodedMatrix<U>::unit_count() const {
    int64_t count = 0;
    for (const auto& [giant, babies] : diagonals_) count += static_cast<int64_t>(babies.size());
    return count;
}

template <class U>
std::vector<CudaData*> EncodedMatrix<U>::children() {
    std::vector<CudaData*> parts;
    parts.reserve(static_cast<size_t>(unit_count()));
    for (auto& [giant, babies] : diagonals_)
        for (auto& [baby, unit] : babies) parts.push_back(unit);
    return parts;
}

template <class U>
int64_t EncodedMatrix<U>::nbytes() const {
    int64_t total = 192 + 4 * static_cast<int64_t>(baby_rotations_.capacity()) +
                    4 * static_cast<int64_t>(giant_rotations_.capacity());
    for (const GiantGroup& group : giant_groups_) total += 32 + 4 * static_cast<int64_t>(group.giant_indices.size());
    for (const auto& [giant, babies] : diagonals_) {
        total += 56;
        for (const auto& [baby, unit] : babies) total += unit->nbytes() + 16;
    }
    return total;
}

template <class U>
int64_t EncodedMatrix<U>::serialized_nbytes() const {
    // With B = 4, G = 2, full rotation lists and 5 diagonal indices, this starts at 14 + 4 x (4 +
    // 2 + 5 + 3) = 70 bytes.
    int64_t total =
        14 + 4 * static_cast<int64_t>(baby_rotations_.size() + giant_rotations_.size() + diagonal_indices_.size() + 3);
    for (const auto& [giant, babies] : diagonals_)
        for (const auto& [baby, unit] : babies) total += unit->serialized_nbytes() - 14;
    // Every empty place is written as an item without polynomials: its type byte and fixed fields.
    total += (int64_t{baby_count_} * giant_count_ - unit_count()) * (1 + 19);
    return total;
}

// The header declares these two instances extern, so their member code is generated here; another
// U needs its own line in both places.
template class EncodedMatrix<UnitPlaintext>;
template class EncodedMatrix<UnitLightPlaintext>;

}  // namespace ostrel::fhe
