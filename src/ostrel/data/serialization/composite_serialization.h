// Saves and loads of the plain and light plain matrices, the matrix multiplication key and the
// stored parts of the bootstrap keys, each to and from a file or a byte range. Their header describes the writing
// engine, not the object: the saves take it from the caller. A save leaves its object on the host; a load returns a new
// object on the host, owned by the caller. Every load failure is a std::runtime_error and leaves
// nothing behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>

#include "ostrel/data/bootstrap_keys.h"
#include "ostrel/data/encoded_matrix.h"
#include "ostrel/data/matrix_multiplication_key.h"
#include "ostrel/data/raw_data.h"

namespace ostrel::fhe {

// The header of a container written by an engine of these parameters (version 6, scheme byte 1).
DataHeader engine_header(DataType type, SchemePreset scheme_preset, uint8_t log_slot_count, uint8_t log_coeff_count,
                         uint8_t special_prime_count);

// One unit item per place (giant, baby), giant-major, so B x G items (at most 65535), and the
// extra ints B, G, m and the baby, giant and diagonal lists. An empty place (a matrix of some
// diagonals) is an item without polynomials. Refused before anything is written: a matrix without
// units, more than 65535 places, rotation lists of other lengths than B and G, and units whose
// ring differs from the header's.
void save_plain_matrix(PlainMatrix& matrix, const DataHeader& engine, const std::filesystem::path& path);
void save_plain_matrix(PlainMatrix& matrix, const DataHeader& engine, std::span<uint8_t> bytes);
// The same form: light units are stored under the unit plaintext's item type, without extra ints.
void save_light_plain_matrix(LightPlainMatrix& matrix, const DataHeader& engine, const std::filesystem::path& path);
void save_light_plain_matrix(LightPlainMatrix& matrix, const DataHeader& engine, std::span<uint8_t> bytes);

// Diagonal c goes to the item of place diagonal_to_bsgs_index(c, slot_count); a diagonal listed
// twice is built once. The level is that of the unit at (0, 0), or of the first listed diagonal
// when that place is empty. The header's ints, which no checksum covers, must be those an engine of
// `slot_count` slots writes (a power of two). Refused: other than 3 + B + G + m extra ints ("Extra
// size mismatch"); B and G other than baby_giant_split(slot_count, 0) ("Matrix size mismatch");
// other than B x G items ("Item count mismatch"); baby steps other than 0 .. B - 1 or giant steps
// other than ((g - floor(G / 2)) x B) mod slot_count ("Rotation delta mismatch"); no listed diagonal
// ("Diagonal count mismatch"); a diagonal outside 0 .. slot_count - 1, one listed below its
// predecessor, or a unit at a place no listed diagonal names ("Diagonal index mismatch"); a listed
// place without a unit ("Polynomial count mismatch"); and the unit readers' refusals.
std::unique_ptr<PlainMatrix> load_plain_matrix(const std::filesystem::path& path, int32_t slot_count);
std::unique_ptr<PlainMatrix> load_plain_matrix(std::span<const uint8_t> bytes, int32_t slot_count);
// Reads either form; the extra ints of plain units are ignored.
std::unique_ptr<LightPlainMatrix> load_light_plain_matrix(const std::filesystem::path& path, int32_t slot_count);
std::unique_ptr<LightPlainMatrix> load_light_plain_matrix(std::span<const uint8_t> bytes, int32_t slot_count);

// One fixed-rotation-key item per context, ascending by delta; no extra ints.
void save_matrix_multiplication_key(MatrixMultiplicationKey& key, const DataHeader& engine,
                                    const std::filesystem::path& path);
void save_matrix_multiplication_key(MatrixMultiplicationKey& key, const DataHeader& engine, std::span<uint8_t> bytes);

// Makes the permutation table of a loaded fixed rotation key; it may check and place the key first
// (a std::runtime_error it throws refuses the load).
using RotationTableMaker = std::function<std::unique_ptr<PermutationParameters2D>(FixedRotationKey&)>;

// Every item, whatever its listed type, becomes a fixed rotation key with its table. Refused: no
// item ("Item count mismatch") and two items of one delta ("Rotation delta mismatch").
std::unique_ptr<MatrixMultiplicationKey> load_matrix_multiplication_key(const std::filesystem::path& path,
                                                                        const RotationTableMaker& make_table);
std::unique_ptr<MatrixMultiplicationKey> load_matrix_multiplication_key(std::span<const uint8_t> bytes,
                                                                        const RotationTableMaker& make_table);

// One fixed-rotation-key item per context (ascending delta), then the small key's switching keys
// to and from the sparse secret key; extra ints [stage count, size]. The stage matrices are not
// stored. The header's type is the key's: 11, 20 or 26.
void save_bootstrap_key(BootstrapKeyParts& key, DataType type, const DataHeader& engine,
                        const std::filesystem::path& path);
void save_bootstrap_key(BootstrapKeyParts& key, DataType type, const DataHeader& engine, std::span<uint8_t> bytes);

// What a stored bootstrap key holds: the engine rebuilds the tables and stage matrices from it.
struct StoredBootstrapKey {
    int32_t stage_count = 0;
    int32_t size = 0;                                              // 0 when only the stage count is stored
    std::vector<std::unique_ptr<FixedRotationKey>> rotation_keys;  // in file order
    std::unique_ptr<SmallBootstrapKey> small_bootstrap_key;
};

// Items listed as 8 become fixed rotation keys, the first two listed as 5 the small key (to the
// sparse secret key first); every other item is skipped. Refused: no extra int or more than two
// ("Extra size mismatch"), fewer than two switching-key items ("Item count mismatch"), two rotation
// items of one delta ("Rotation delta mismatch"), a used item of fewer than two polynomials
// ("Polynomial count mismatch"), a switching-key item with extra ints or a rotation item without
// its delta ("Extra size mismatch").
StoredBootstrapKey load_bootstrap_key(const std::filesystem::path& path, DataType type);
StoredBootstrapKey load_bootstrap_key(std::span<const uint8_t> bytes, DataType type);

}  // namespace ostrel::fhe
