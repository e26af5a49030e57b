// EncodedMatrix<U>: a matrix held as encoded diagonals, one unit each, placed for the baby-step
// giant-step product with a ciphertext (diagonal i + j x B is applied as a baby rotation by i
// and a giant rotation by a multiple of B). Plain and light plain matrices, and the stage
// matrices of the bootstrap keys, are its two instances. It owns every unit it holds.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "ostrel/data/cuda_data.h"
#include "ostrel/data/data_type.h"
#include "ostrel/data/unit_texts.h"

namespace ostrel::fhe {

// The giant steps of a stage matrix that rotate by one amount, in order of first appearance.
struct GiantGroup {
    int32_t rotation = 0;
    std::vector<int32_t> giant_indices;

    bool operator==(const GiantGroup&) const = default;
};

template <class U>
class EncodedMatrix final : public CudaData {
public:
    static constexpr DataType data_type = DataType::EncodedMatrix;

    using BabyDiagonals = std::map<int32_t, U*>;         // baby index -> unit
    using Diagonals = std::map<int32_t, BabyDiagonals>;  // giant index -> its babies

    // No diagonals, empty lists, B = G = 0.
    EncodedMatrix() = default;
    // Empty, with (baby_count, giant_count) = baby_giant_split(diagonal_count, 0). The maker sets
    // the level and the lists and adds the units.
    explicit EncodedMatrix(int32_t diagonal_count);
    // The same with the baby steps widened by 2^baby_offset (the stage matrices of the large size).
    EncodedMatrix(int32_t diagonal_count, int32_t baby_offset);
    EncodedMatrix(const EncodedMatrix&) = delete;
    EncodedMatrix& operator=(const EncodedMatrix&) = delete;
    // Deletes every unit. Never throws.
    ~EncodedMatrix();

    int32_t level() const { return level_; }
    void set_level(int32_t level) { level_ = level; }
    int32_t baby_count() const { return baby_count_; }
    int32_t giant_count() const { return giant_count_; }

    // Rotation amount of each baby step (baby_count entries in a built matrix).
    const std::vector<int32_t>& baby_rotations() const { return baby_rotations_; }
    void set_baby_rotations(std::vector<int32_t> rotations) { baby_rotations_ = std::move(rotations); }
    // Rotation amount of each giant step (giant_count entries in a built matrix).
    const std::vector<int32_t>& giant_rotations() const { return giant_rotations_; }
    void set_giant_rotations(std::vector<int32_t> rotations) { giant_rotations_ = std::move(rotations); }
    // The encoded matrix diagonals, ascending (plain matrices; empty in stage matrices).
    const std::vector<int32_t>& diagonal_indices() const { return diagonal_indices_; }
    void set_diagonal_indices(std::vector<int32_t> indices) { diagonal_indices_ = std::move(indices); }
    // Giant steps grouped by rotation amount (stage matrices; empty in plain matrices).
    const std::vector<GiantGroup>& giant_groups() const { return giant_groups_; }
    void set_giant_groups(std::vector<GiantGroup> groups) { giant_groups_ = std::move(groups); }

    // Giant index -> baby index -> unit, both ascending. A giant entry may be present without
    // units; a stored unit is never null.
    const Diagonals& diagonals() const { return diagonals_; }
    // The unit at (giant, baby), or null when that place is empty.
    U* diagonal(int32_t giant, int32_t baby) const;
    // Takes the unit over at (giant, baby). Refused with std::invalid_argument, the unit staying
    // with the caller, when it is null, the place lies outside 0 .. G - 1 x 0 .. B - 1 or is
    // taken, or the unit is not where the matrix's other units are. The first unit places the
    // matrix: on its device when it is on one, else on the host.
    void set_diagonal(int32_t giant, int32_t baby, U* unit);
    // Makes the entry of a giant index present, without units, if it is not already;
    // std::invalid_argument outside 0 .. G - 1.
    void add_giant_entry(int32_t giant);
    // Number of units held.
    int64_t unit_count() const;

    // Every unit, giant indices ascending and babies ascending within a giant.
    std::vector<CudaData*> children() override;
    // 192 + 4 x the capacity of both rotation lists + per giant group 32 + 4 x its size + per
    // giant of `diagonals` 56 + per unit (nbytes + 16).
    int64_t nbytes() const;
    // One container header, 4 bytes for each of the 3 + B + G + m extra ints, every unit's
    // serialized size less its own header, and 20 bytes (type byte and fixed item fields) for
    // each of the B x G places without a unit: the written length.
    int64_t serialized_nbytes() const;

private:
    int32_t level_ = 0;
    int32_t baby_count_ = 0;
    int32_t giant_count_ = 0;
    std::vector<int32_t> baby_rotations_;
    std::vector<int32_t> giant_rotations_;
    std::vector<int32_t> diagonal_indices_;
    std::vector<GiantGroup> giant_groups_;
    Diagonals diagonals_;
};

using PlainMatrix = EncodedMatrix<UnitPlaintext>;
using LightPlainMatrix = EncodedMatrix<UnitLightPlaintext>;

extern template class EncodedMatrix<UnitPlaintext>;
extern template class EncodedMatrix<UnitLightPlaintext>;

}  // namespace ostrel::fhe
