// The docstrings of the methods of Engine and GLEngine, one per method name. A name's docstring goes with its first
// overload, so help() shows it once, above the overloads' signatures.
#pragma once

#include <pybind11/pybind11.h>

namespace ostrel::fhe {

// The docstring of the method `name` while `cls` has no attribute of that name yet, else null
// (pybind11 then adds no text to that overload). Null for a name without a docstring.
const char* method_doc(const pybind11::handle& cls, const char* name);

// The same for the methods of GLEngine, from their own table.
const char* gl_method_doc(const pybind11::handle& cls, const char* name);

}  // namespace ostrel::fhe
