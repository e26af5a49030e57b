// The read-only properties that key, text and matrix classes share, and the registration of the
// classes that only Engine methods make. Every getter holds the interpreter lock and only reads the
// object.
#pragma once

#include <pybind11/pybind11.h>

#include "ostrel/data/cuda_data.h"
#include "ostrel/python/instance_state.h"

namespace ostrel::fhe {

// level: the stored level of a key or matrix, or the first unit's level of a text.
template <class T, class... Options>
void add_level_property(pybind11::class_<T, Options...>& cls) {
    cls.def_property_readonly("level", [](const T& object) { return object.level(); });
}

// nbytes, serialized_nbytes and is_cuda, in that order.
template <class T, class... Options>
void add_size_and_location_properties(pybind11::class_<T, Options...>& cls) {
    cls.def_property_readonly("nbytes", [](const T& object) { return object.nbytes(); });
    cls.def_property_readonly("serialized_nbytes", [](const T& object) { return object.serialized_nbytes(); });
    // Only a settled move counts: a copy still in flight on a stream reports False.
    cls.def_property_readonly("is_cuda", [](const T& object) { return object.location() == DataLocation::device; });
}

// A class whose objects only Engine methods make: level (when Leveled), nbytes, serialized_nbytes,
// is_cuda.
template <class T, bool Leveled = true>
void register_engine_made_class(pybind11::module_& module, const char* name) {
    pybind11::class_<T> cls(module, name);
    refuse_python_construction(cls);
    if constexpr (Leveled) add_level_property(cls);
    add_size_and_location_properties(cls);
}

}  // namespace ostrel::fhe
