// How the GL temporaries ride in a ReleaseJob: the two 4D polynomial classes are addressed by their
// storage (the first limb, which a view of any of their rows reports too), as the jobs that read and write
// them are, so their release follows the last writer of their rows. Every other GL type (texts, keys,
// key switchers, multipliers, decode tables, permutation tables) is addressed by itself, and its
// destructor frees its device copy first.
#pragma once

#include "ostrel/exec/release_job.h"
#include "ostrel/gl/polynomial_4d.h"

namespace ostrel::fhe {

template <class T>
struct StorageReleaseTraits {
    static const void* address(const T* object) {
        return object != nullptr ? static_cast<const void*>(object->data()) : nullptr;
    }
    static void destroy(T* object) { delete object; }
};

template <>
struct ReleaseTraits<Polynomial4D> : StorageReleaseTraits<Polynomial4D> {};
template <>
struct ReleaseTraits<Polynomial4DView> : StorageReleaseTraits<Polynomial4DView> {};

}  // namespace ostrel::fhe
