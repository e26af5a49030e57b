// Table handles: the per-row tables of a basis named by the basis and the work's first row rather than by
// address. The core hands an executor the same handle in every mode; the executor resolves it in its own
// memory (host tables for the CPU executors, the device copies for the GPU queues) through the scheme's
// context, so no call of the core says where its tables live.
#pragma once

#include <cstdint>

#include "ostrel/kernels/element_ops.h"

namespace ostrel::fhe {

// The tables of a basis that the element rows and the row transforms read, one entry per row.
enum class BasisTable : uint8_t {
    moduli,                // q
    twice_moduli,          // 2q
    montgomery_constants,  // q' = -q^-1 mod 2^62
    half_moduli,           // q >> 1
    forward_twiddles,      // row i's at + i (N - 1)
    inverse_twiddles,
    // CKKS only (null in GL):
    montgomery_squares,      // R^2 mod q
    inverse_degree_factors,  // N^-1 R
    extension_products,      // P mod q, level rows
    division_factors,        // plain N^-1 mod q, level rows
    division_shifts,         // int64 words: a multiple of q in [2^61, 2^61 + q), level rows
};

// A basis (moduli id; GL has one chain and ignores it) from row `first` on.
struct BasisRows {
    int32_t id = 0;
    int32_t first = 0;
};

// Where an executor resolves handles: a scheme's context, which holds every table on the host and, in the
// device modes, a copy on the device.
class TableSource {
public:
    // The entry of row at.first of `table` of basis at.id, in device memory or the host's; null where the
    // scheme has no such table, or no device copy yet.
    virtual const uint64_t* basis_table(BasisTable table, BasisRows at, bool device) const = 0;

protected:
    ~TableSource() = default;
};

// `with`, with each basis table of a formula's `tables` mask (LimbTable bits: q, 2q, q', and q >> 1 unless
// a threshold stands in for it) that it leaves null resolved at `at`. `with` gives the rest: the per-row
// constant c and the scalars.
inline LimbTables resolve_basis_tables(const TableSource& source, BasisRows at, unsigned mask, bool device,
                                       LimbTables with) {
    if ((mask & reads_two_q) != 0 && with.two_q == nullptr)
        with.two_q = source.basis_table(BasisTable::twice_moduli, at, device);
    if ((mask & reads_q) != 0 && with.q == nullptr) with.q = source.basis_table(BasisTable::moduli, at, device);
    if ((mask & reads_q_prime) != 0 && with.q_prime == nullptr)
        with.q_prime = source.basis_table(BasisTable::montgomery_constants, at, device);
    if ((mask & reads_half_q) != 0 && with.half_q == nullptr && with.threshold == 0)
        with.half_q = source.basis_table(BasisTable::half_moduli, at, device);
    return with;
}

// The part of an executor that resolves handles: the scheme's context, set once by the engine that owns the
// executor (and outliving it). Resolving without one is a fault of the engine: std::logic_error.
// The CKKS executors that make limb jobs and steps both share one (virtual base).
class TableHandles {
public:
    virtual ~TableHandles() = default;
    void set_table_source(const TableSource* source) { table_source_ = source; }

    // The tables a handle names, in this executor's memory: `with`, with the basis tables of a `tables` mask
    // (LimbTable bits) it leaves null resolved at `at` (resolve_basis_tables); one table.
    LimbTables tables_at(BasisRows at, unsigned mask, LimbTables with = {}) const {
        return resolve_basis_tables(source(), at, mask, tables_on_device(), with);
    }
    const uint64_t* table_at(BasisTable table, BasisRows at) const {
        return source().basis_table(table, at, tables_on_device());
    }

protected:
    // Whether this executor's jobs read device memory.
    virtual bool tables_on_device() const = 0;

private:
    const TableSource& source() const;

    const TableSource* table_source_ = nullptr;
};

}  // namespace ostrel::fhe
