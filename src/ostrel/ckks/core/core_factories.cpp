// Data factories, scratch makers, level lookups, copies and releases of the CKKS engine core: the one
// place that decides the header of a new object, where its memory lives, and when a temporary is freed.
#include <algorithm>
#include <new>
#include <stdexcept>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/core/decode_parameters.h"
#include "ostrel/ckks/core/multiplier_2d.h"
#include "ostrel/data/key_data.h"
#include "ostrel/data/key_switcher.h"
#include "ostrel/data/permutation_parameters_2d.h"
#include "ostrel/data/polynomial.h"
#include "ostrel/data/polynomial_cuda.h"
#include "ostrel/data/unit_texts.h"

namespace ostrel::fhe {

namespace {

// Rows are counted in 8 bits in every polynomial header.
uint8_t checked_row_count(int32_t rows) {
    // The test runs on the 32-bit value before the cast: 256 would otherwise narrow to 0 and 257
    // to 1, and the header would count fewer rows than were asked for.
    if (rows < 0 || rows > 255)
        throw std::length_error("CKKS engine core: a polynomial row count must lie in 0 .. 255.");
    return static_cast<uint8_t>(rows);
}

// Guards the change from signed to unsigned: a length of -1 would otherwise become 4294967295.
// Zero passes, so callers that index into a row must handle an empty one themselves.
uint32_t checked_length(int32_t n) {
    if (n < 0) throw std::bad_array_new_length();
    return static_cast<uint32_t>(n);
}

}  // namespace

// ---- Data factories ----

namespace {

// Fills the header from the core's parameters and lets the placement allocate the object. Level
// and rows are taken as given, so they must agree with the flags and the id; make_text derives
// both, while new_unit_light_plaintext passes its own.
template <class T>
std::unique_ptr<T> make_data(const CKKSEngineCore& core, DataFlags flags, int32_t id, int32_t level, int32_t rows,
                             int32_t count) {
    const CKKSParameters& p = core.parameters();
    DataFields fields;
    fields.flags = flags;
    fields.scheme_preset = p.scheme_preset();
    fields.log_slot_count = static_cast<uint8_t>(p.log_slot_count());
    fields.log_coeff_count = static_cast<uint8_t>(p.log_coeff_count());
    fields.special_prime_count = static_cast<uint8_t>(p.special_prime_count());
    fields.moduli_id = static_cast<uint16_t>(id);
    fields.level = static_cast<uint8_t>(level);
    fields.row_count = checked_row_count(rows);
    fields.coeff_count = static_cast<int32_t>(p.coeff_count());
    // The placement, not the factory, chooses the memory, so the same header code serves host and
    // device objects.
    return core.placement().new_data<T>(fields, count);
}

// The header of the Data factories: the level follows the rescaled bit, the rows the extended bit.
template <class T>
std::unique_ptr<T> make_text(const CKKSEngineCore& core, DataFlags flags, int32_t id, int32_t count) {
    const CKKSParameters& p = core.parameters();
    const int32_t level = p.level_of_moduli_id(id, is_rescaled(flags) != 0);
    const int32_t rows = p.row_count(id, is_extended(flags) != 0);
    return make_data<T>(core, flags, id, level, rows, count);
}

// Pool memory comes back with the words of earlier objects; a text never shows them, even in rows
// no body writes.
template <class T>
std::unique_ptr<T> cleared(CKKSEngineCore& core, std::unique_ptr<T> text) {
    // The clearing runs while the unique_ptr still owns the object, so an exception here frees it
    // instead of leaking it.
    core.clear_rows_outside_basis(*text);
    return text;
}

}  // namespace

// This factory and the ones below it down to new_decomposed_unit_ciphertext take one path and
// differ only in the type: make_text derives level and rows from the flags and the id and
// allocates, then cleared wipes leftover words. A change to the header rules therefore belongs in
// the helpers, not in a single factory.
std::unique_ptr<SecretKey> CKKSCoreFactories::new_secret_key(DataFlags flags, int32_t id, int32_t count) {
    return cleared(*this, make_text<SecretKey>(*this, flags, id, count));
}

std::unique_ptr<PublicKey> CKKSCoreFactories::new_public_key(DataFlags flags, int32_t id, int32_t count) {
    return cleared(*this, make_text<PublicKey>(*this, flags, id, count));
}

std::unique_ptr<PublicKeyA> CKKSCoreFactories::new_public_key_a(DataFlags flags, int32_t id, int32_t count) {
    return cleared(*this, make_text<PublicKeyA>(*this, flags, id, count));
}

std::unique_ptr<PublicKeyB> CKKSCoreFactories::new_public_key_b(DataFlags flags, int32_t id, int32_t count) {
    return cleared(*this, make_text<PublicKeyB>(*this, flags, id, count));
}

std::unique_ptr<KeySwitchingKey> CKKSCoreFactories::new_key_switching_key(DataFlags flags, int32_t id, int32_t count) {
    return cleared(*this, make_text<KeySwitchingKey>(*this, flags, id, count));
}

std::unique_ptr<UnitPlaintext> CKKSCoreFactories::new_unit_plaintext(DataFlags flags, int32_t id, int32_t count) {
    return cleared(*this, make_text<UnitPlaintext>(*this, flags, id, count));
}

std::unique_ptr<UnitCiphertext> CKKSCoreFactories::new_unit_ciphertext(DataFlags flags, int32_t id, int32_t count) {
    return cleared(*this, make_text<UnitCiphertext>(*this, flags, id, count));
}

std::unique_ptr<UnitDecryptedShare> CKKSCoreFactories::new_unit_decrypted_share(DataFlags flags, int32_t id,
                                                                                int32_t count) {
    return cleared(*this, make_text<UnitDecryptedShare>(*this, flags, id, count));
}

std::unique_ptr<KeySwitcher> CKKSCoreFactories::new_key_switcher(DataFlags flags, int32_t id, int32_t count) {
    return cleared(*this, make_text<KeySwitcher>(*this, flags, id, count));
}

std::unique_ptr<DecomposedUnitCiphertext> CKKSCoreFactories::new_decomposed_unit_ciphertext(DataFlags flags, int32_t id,
                                                                                            int32_t count) {
    return cleared(*this, make_text<DecomposedUnitCiphertext>(*this, flags, id, count));
}

// Does not go through make_text: the caller gives the level directly, and there is one row
// whatever the id, because the row holds integers rather than one residue row per modulus. It also
// skips cleared, so the row has to be written before it is read.
std::unique_ptr<UnitLightPlaintext> CKKSCoreFactories::new_unit_light_plaintext(DataFlags flags, int32_t id,
                                                                                int32_t level) {
    return make_data<UnitLightPlaintext>(*this, flags, id, level, 1, 1);
}

// ---- Scratch polynomials ----

std::unique_ptr<Polynomial> CKKSCoreFactories::new_polynomial(int32_t id, int32_t rows, DataFlags flags,
                                                              int32_t row_length) {
    // Both sizes are checked before the allocation is requested, so a bad row count or a negative
    // length throws with nothing allocated. Nothing here clears the rows, unlike the texts above;
    // a scratch user must write what it later reads.
    return limbs().new_polynomial(checked_row_count(rows), checked_length(row_length), flags,
                                  static_cast<uint16_t>(id));
}

// The zero flags match the row lookup without extension, so the header and the number of rows
// describe the same basis.
std::unique_ptr<Polynomial> CKKSCoreFactories::new_basis_polynomial(int32_t id) {
    return new_polynomial(id, parameters_.row_count(id, false), 0, context_.coeff_count());
}

// The extended flag and the lookup with true belong together: changing only one would give a
// header whose flags disagree with its row count.
std::unique_ptr<Polynomial> CKKSCoreFactories::new_extended_polynomial(int32_t id) {
    return new_polynomial(id, parameters_.row_count(id, true), data_flag::extended, context_.coeff_count());
}

// The caller gives the row count, so no basis is looked up and 0 merely fills the id field. Code
// that receives such rows must not take their moduli from that id.
std::unique_ptr<Polynomial> CKKSCoreFactories::new_integer_rows(int32_t rows) {
    return new_polynomial(0, rows, data_flag::light, context_.coeff_count());
}

std::unique_ptr<Polynomial> CKKSCoreFactories::new_integer_row() { return new_integer_rows(1); }

// Double scratch carries only a length: it has no flags, id or row count, so the caller has to
// keep track of the level and scale its values belong to, as PreparedDecode does for the scale.
std::unique_ptr<DoublePolynomial> CKKSCoreFactories::new_double_polynomial(int32_t n) {
    return limbs().new_double_polynomial(checked_length(n));
}

std::unique_ptr<ComplexDoublePolynomial> CKKSCoreFactories::new_complex_double_polynomial(int32_t n) {
    return limbs().new_complex_double_polynomial(checked_length(n));
}

// Makes one row that is zero except for the given value at index n / 2, the polynomial value *
// X^(n/2). With n = 8 the value sits at index 4, with n = 1 at index 0, and with n = 0 the row
// stays empty. Host and device memory take different paths because only host rows can be written
// through a pointer here.
std::unique_ptr<Polynomial> CKKSCoreFactories::new_monomial_polynomial(int64_t value, int32_t id, DataFlags flags,
                                                                       int32_t n) {
    auto p = new_polynomial(id, 1, flags, n);
    if (limbs().memory() == DataLocation::device) {
        // The device copy takes the bytes before it returns; a staged host copy would read them later.
        std::vector<int64_t> row(checked_length(n), 0);
        // The guard matters for n = 0, where the vector is empty and index 0 would already lie
        // outside it.
        if (n > 0) row[static_cast<size_t>(n / 2)] = value;
        copy_from_host(row.data(), p.get(), 1);
        return p;
    }
    // A new host row, which no staged step reads or writes yet.
    int64_t* row = p->row(0);
    // The fill comes first because a new row may still hold earlier words, and because filling
    // after the next line would erase the value.
    std::fill_n(row, n, int64_t{0});
    if (n > 0) row[n / 2] = value;
    return p;
}

// ---- Level lookups ----

int32_t CKKSCoreFactories::level_moduli_id(int32_t level) const { return parameters_.level_moduli_id(level); }

// The lookups that follow are compositions: the level gives a moduli id, and each further step
// maps that id to a related basis. The transform variant is looked up last, from the id of the
// basis it belongs to.
int32_t CKKSCoreFactories::level_ntt_moduli_id(int32_t level) const {
    return parameters_.ntt_moduli_id(level_moduli_id(level));
}

// The result still names the basis without the transform step; level_full_key_ntt_moduli_id builds
// on it and adds that step.
int32_t CKKSCoreFactories::level_full_key_moduli_id(int32_t level) const {
    return parameters_.full_key_moduli_id(level_moduli_id(level));
}

int32_t CKKSCoreFactories::level_full_key_ntt_moduli_id(int32_t level) const {
    return parameters_.ntt_moduli_id(level_full_key_moduli_id(level));
}

// Unlike its neighbours this starts from the plain level id and makes a single lookup. It passes
// neither through level_full_key_moduli_id nor through ntt_moduli_id, so a change to those does
// not reach it.
int32_t CKKSCoreFactories::level_full_key_ntt_slim_moduli_id(int32_t level) const {
    return parameters_.full_key_slim_moduli_id(level_moduli_id(level));
}

int32_t CKKSCoreFactories::level_key_moduli_id(int32_t level) const {
    return parameters_.key_moduli_id(level_moduli_id(level));
}

// The key basis is chosen first and its transform variant second; the id passed to ntt_moduli_id
// is therefore that of the key basis, not that of the level.
int32_t CKKSCoreFactories::level_key_ntt_moduli_id(int32_t level) const {
    return parameters_.ntt_moduli_id(level_key_moduli_id(level));
}

// ---- Copies ----

void CKKSCoreFactories::copy_from_host(const int64_t* values, ResiduePolynomial* polynomial, int32_t rows) {
    // On the host the copy may be staged and read the values later, so the array must stay alive
    // and unchanged until the step has run. new_monomial_polynomial avoids this by writing its
    // host row directly.
    steps().add_copy_to_polynomial(values, polynomial, rows);
}

// The count precedes the two start rows, and the source start precedes the destination start. All
// three are plain integers, so a swap compiles silently: (2, 0, 3) copies rows 0 and 1 to rows 3
// and 4.
void CKKSCoreFactories::copy_rows(const ResiduePolynomial* source, ResiduePolynomial* destination, int32_t count,
                                  int32_t source_start, int32_t destination_start) {
    limbs().add_copy(source, destination, count, source_start, destination_start);
}

void CKKSCoreFactories::decompress_polynomial(const ResiduePolynomial* source, ResiduePolynomial* destination,
                                              int32_t rows) {
    limbs().add_decompress_polynomial(source, destination, rows);
}

// Decoding uses this to shorten rows of N coefficients to the M that carry the message; the
// destination must therefore be created with the shorter row length.
void CKKSCoreFactories::compress_polynomial(const ResiduePolynomial* source, ResiduePolynomial* destination,
                                            int32_t rows) {
    limbs().add_compress_polynomial(source, destination, rows);
}

// ---- Releases ----
// To the executor of the mode (StepExecutor::release): in "cpu" mode nothing that was submitted is still
// pending, so the object is freed before release returns; in "parallel" mode the scheduler frees it after
// every stage staged so far; in the GPU modes it goes behind the queued work. A null object is ignored.

void CKKSCoreFactories::release(std::unique_ptr<Polynomial> object) { steps().release(object.release()); }
// In each overload the unique_ptr gives up ownership first, so its own destructor deletes nothing
// and the executor alone decides when the memory goes. Resetting the pointer instead could free an
// object that a staged step still reads.
void CKKSCoreFactories::release(std::unique_ptr<DoublePolynomial> object) { steps().release(object.release()); }
void CKKSCoreFactories::release(std::unique_ptr<ComplexDoublePolynomial> object) { steps().release(object.release()); }
void CKKSCoreFactories::release(std::unique_ptr<SecretKey> object) { steps().release(object.release()); }
void CKKSCoreFactories::release(std::unique_ptr<PublicKey> object) { steps().release(object.release()); }
void CKKSCoreFactories::release(std::unique_ptr<PublicKeyA> object) { steps().release(object.release()); }
void CKKSCoreFactories::release(std::unique_ptr<PublicKeyB> object) { steps().release(object.release()); }
void CKKSCoreFactories::release(std::unique_ptr<UnitPlaintext> object) { steps().release(object.release()); }
void CKKSCoreFactories::release(std::unique_ptr<UnitLightPlaintext> object) { steps().release(object.release()); }
void CKKSCoreFactories::release(std::unique_ptr<UnitCiphertext> object) { steps().release(object.release()); }
void CKKSCoreFactories::release(std::unique_ptr<UnitDecryptedShare> object) { steps().release(object.release()); }

void CKKSCoreFactories::release(std::unique_ptr<KeySwitcher> object) { steps().release(object.release()); }
void CKKSCoreFactories::release(std::unique_ptr<DecomposedUnitCiphertext> object) { steps().release(object.release()); }
void CKKSCoreFactories::release(std::unique_ptr<Multiplier2D> object) { steps().release(object.release()); }
void CKKSCoreFactories::release(std::unique_ptr<PermutationParameters2D> object) { steps().release(object.release()); }
// Deleting this object also frees its device tables through its destructor, so it may be released
// only after the reconstruction step that uses them has been staged.
void CKKSCoreFactories::release(std::unique_ptr<DecodeParameters2D> object) { steps().release(object.release()); }

}  // namespace ostrel::fhe
