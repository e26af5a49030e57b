/*
 * Builds, sizes and destroys an owning list of units. Both constructors go through adopt, which
 * checks the whole list before it stores a pointer, and the destructor deletes what was stored.
 */
#include "ostrel/data/long_text.h"

#include <stdexcept>

namespace ostrel::fhe {

template <class U>
LongText<U>::LongText(const std::vector<U*>& units) {
    adopt(units.data(), units.size());
}

template <class U>
LongText<U>::LongText(std::initializer_list<U*> units) {
    adopt(units.begin(), units.size());
}

template <class U>
void LongText<U>::adopt(U* const* first, size_t count) {
    // Every query reads the first unit and every move reaches every unit: an empty list, a null
    // unit, or units in different places (which settling would relabel, losing host data)
    // cannot work.
    if (count == 0) throw std::invalid_argument("A long text needs at least one unit.");
    // Nulls are ruled out over the whole list first, because the next loop dereferences the units.
    for (size_t i = 0; i < count; ++i)
        if (first[i] == nullptr) throw std::invalid_argument("A long text cannot hold a null unit.");
    for (size_t i = 1; i < count; ++i)
        if (first[i]->location() != first[0]->location() || first[i]->device_id() != first[0]->device_id())
            throw std::invalid_argument("The units of a long text must all be in one location.");
    // If construction throws, the destructor body does not run and units_ frees only its array of
    // pointers, so the units still belong to the caller.
    units_.assign(first, first + count);
    if (units_[0]->location() == DataLocation::device) mark_on_device(units_[0]->device_id());
}

template <class U>
LongText<U>::~LongText() {
    for (U* u : units_) delete u;
}

template <class U>
std::vector<CudaData*> LongText<U>::children() {
    return std::vector<CudaData*>(units_.begin(), units_.end());
}

template <class U>
int64_t LongText<U>::nbytes() const {
    int64_t total = 104 + U::own_nbytes;
    for (const U* u : units_) total += u->nbytes() + 8;
    return total;
}

template <class U>
int64_t LongText<U>::serialized_nbytes() const {
    // Units of 1014 and 514 serialized bytes give 14 + 1000 + 500 = 1514.
    int64_t total = 14;
    for (const U* u : units_) total += u->serialized_nbytes() - 14;
    return total;
}

// The member bodies are in this file, so a further unit kind needs a line here as well as its
// traits in the header.
template class LongText<UnitPlaintext>;
template class LongText<UnitLightPlaintext>;
template class LongText<UnitCiphertext>;
template class LongText<UnitDecryptedShare>;

}  // namespace ostrel::fhe
