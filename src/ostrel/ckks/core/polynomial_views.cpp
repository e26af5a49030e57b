// Polynomial views of the engine core: the rows of one basis inside a polynomial of a larger basis.
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/data/data.h"
#include "ostrel/data/polynomial.h"
#include "ostrel/data/polynomial_cuda.h"
#include "ostrel/data/polynomial_view.h"
#include "ostrel/kernels/dcheck.h"

namespace ostrel::fhe {

namespace {

// Compact layouts: the rows of basis `id` inside a polynomial allocated for basis `owner`, with the
// special-prime rows when the polynomial holds them. Empty when the layout has no such list or
// the polynomial is too short for it (a scratch polynomial of exactly the chain rows).
std::vector<int32_t> compact_rows(const CKKSParameters& parameters, int32_t owner, int32_t id, int32_t row_count) {
    for (bool special : {true, false}) {
        std::vector<int32_t> rows;
        try {
            rows = parameters.inner_basis_rows(owner, id, special);
        } catch (const std::out_of_range&) {
            return {};  // an id outside the layout (scratch rows): read as a tail
        }
        bool fits = true;
        for (int32_t r : rows) fits = fits && r >= 0 && r < row_count;
        if (fits) return rows;
    }
    return {};
}

bool is_identity(const std::vector<int32_t>& rows) {
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i] != static_cast<int32_t>(i)) return false;
    return true;
}

}  // namespace

std::unique_ptr<PolynomialView> CKKSCorePrimitives::selection_view(Polynomial* source, int32_t id,
                                                                   const std::vector<int32_t>& rows) {
    // A device polynomial's selection needs a row table of its own on the device, made on the lane's stream.
    if (auto* device_source = dynamic_cast<PolynomialCUDA*>(source))
        return std::make_unique<PolynomialViewCUDA>(device_source, id, rows, current_device());
    return std::make_unique<PolynomialView>(source, id, rows);
}

ResiduePolynomial* CKKSCorePrimitives::view_at(ResiduePolynomial* polynomial, int32_t id) {
    OSTREL_DCHECK(polynomial != nullptr);
    Polynomial* source = polynomial->base();
    if (parameters_.compact() && source != nullptr && polynomial == source) {
        // A compact polynomial keeps the power-of-two row, the level primes, the extension rows and
        // the base prime in rows of their own, so even its own basis may be a selection of rows.
        if (PolynomialView* cached = source->cached_view(id)) return cached;
        std::vector<int32_t> rows = compact_rows(parameters_, source->moduli_id(), id, source->row_count());
        if (!rows.empty() && !(id == source->moduli_id() && is_identity(rows)))
            return source->cache_view(id, selection_view(source, id, rows));
    }
    if (polynomial->moduli_id() == id) return polynomial;
    // A smaller basis of the chain is the tail of a larger one, so the view starts where the rows of
    // `id` begin inside the owning polynomial, whatever view the caller holds.
    if (parameters_.compact()) {
        if (PolynomialView* cached = source->cached_view(id)) return cached;
        std::vector<int32_t> rows = compact_rows(parameters_, source->moduli_id(), id, source->row_count());
        if (!rows.empty()) return source->cache_view(id, selection_view(source, id, rows));
    }
    OSTREL_DCHECK(source != nullptr);
    if (PolynomialView* cached = source->cached_view(id)) return cached;
    const int32_t offset = parameters_.chain_offset(source->moduli_id(), id);
    // The basis `id` is a tail of the owner's: its rows start inside the polynomial.
    OSTREL_DCHECK(offset >= 0 && offset <= source->row_count());
    std::unique_ptr<PolynomialView> made;
    if (auto* device_source = dynamic_cast<PolynomialCUDA*>(source))
        made = std::make_unique<PolynomialViewCUDA>(device_source, id, offset);
    else
        made = std::make_unique<PolynomialView>(source, id, offset);
    return source->cache_view(id, std::move(made));
}

ResiduePolynomial* CKKSCorePrimitives::view_at(const Data& text, int32_t i, int32_t id) {
    OSTREL_DCHECK(i >= 0 && i < text.polynomial_count());
    return view_at(polynomial_of(text, i), id);
}

ResiduePolynomial* CKKSCorePrimitives::view(const Data& text, int32_t i) { return view_at(text, i, text.moduli_id()); }

std::array<ResiduePolynomial*, 2> CKKSCorePrimitives::view_pair(const Data& text, int32_t id) {
    return {view_at(text, 0, id), view_at(text, 1, id)};
}

std::array<ResiduePolynomial*, 2> CKKSCorePrimitives::view_pair(const Data& text) {
    return view_pair(text, text.moduli_id());
}

std::array<ResiduePolynomial*, 3> CKKSCorePrimitives::view_triple(const Data& text, int32_t id) {
    return {view_at(text, 0, id), view_at(text, 1, id), view_at(text, 2, id)};
}

std::array<ResiduePolynomial*, 3> CKKSCorePrimitives::view_triple(const Data& text) {
    return view_triple(text, text.moduli_id());
}

ResiduePolynomial* CKKSCorePrimitives::polynomial_of(const Data& text, int32_t i) {
    // An operand whose copy to the device is still queued ("async gpu") is read in its device rows: the
    // kernels go behind the copy on the same stream. Its own accessor still answers with the host rows.
    if (text.location() == DataLocation::to_device) return text.device_polynomials().at(static_cast<size_t>(i));
    return text.polynomial(static_cast<size_t>(i));
}

void CKKSCorePrimitives::clear_rows_outside_basis(const Data& text) {
    // The text's rows in the memory of the core's executor: the host, or the lane's device in the GPU modes.
    const DataLocation own = limbs().memory();
    if (!parameters_.compact() || text.location() != own) return;
    const int32_t basis_rows = chain_count_of(text);
    for (int32_t i = 0; i < text.polynomial_count(); ++i) {
        ResiduePolynomial* own = view(text, i);
        Polynomial* source = own->base();
        if (source == nullptr) continue;
        // A basis read as the polynomial itself holds its leading rows.
        const int32_t listed = own == source ? std::min<int32_t>(basis_rows, source->row_count()) : own->row_count();
        for (size_t s = 0; s < source->row_count(); ++s) {
            bool used = false;
            for (int32_t r = 0; r < listed && !used; ++r) used = source->row(s) == own->row(static_cast<size_t>(r));
            if (!used) zero_fill(source, 1, static_cast<int32_t>(s));
        }
    }
}

int32_t CKKSCorePrimitives::chain_count_of(const Data& text) const {
    return parameters_.chain_count(text.moduli_id(), is_extended(text.flags()) != 0);
}

int32_t CKKSCorePrimitives::chain_count_of(const ResiduePolynomial* polynomial) const {
    return parameters_.chain_count(polynomial->moduli_id(), is_extended(polynomial->flags()) != 0);
}

}  // namespace ostrel::fhe
