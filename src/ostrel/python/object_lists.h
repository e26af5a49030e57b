// ObjectList<T>: the argument type of every list of keys, ciphertexts or shares. It converts like
// pybind11's std::vector<T*> (a list or tuple, in the converting pass any sequence or the
// iterables pybind11 takes, never str or bytes) but refuses None as an element, so the overload
// does not match and Python sees a TypeError instead of the engine seeing a null pointer. It also
// keeps every element referenced for the call, so a released call is safe from a thread that
// empties the list meanwhile.
#pragma once

#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace ostrel::fhe {

template <class T>
struct ObjectList {
    std::vector<T*> items;                 // in sequence order, never null
    std::vector<pybind11::object> owners;  // the elements' Python objects
};

}  // namespace ostrel::fhe

namespace pybind11::detail {

template <class T>
struct type_caster<ostrel::fhe::ObjectList<T>> {
    using element_caster = make_caster<T>;

    PYBIND11_TYPE_CASTER(ostrel::fhe::ObjectList<T>, io_name("collections.abc.Sequence", "list") + const_name("[") +
                                                         element_caster::name + const_name("]"));

    bool load(handle source, bool convert) {
        if (!object_is_convertible_to_std_vector(source)) return false;
        if (isinstance<sequence>(source)) return load_elements(source, convert);
        if (!convert) return false;
        // As pybind11 does: exhaust a generator or set into a tuple first.
        return load_elements(tuple(reinterpret_borrow<iterable>(source)), convert);
    }

private:
    bool load_elements(handle elements, bool convert) {
        value.items.clear();
        value.owners.clear();
        for (handle element : elements) {
            if (element.is_none()) return false;
            element_caster caster;
            if (!caster.load(element, convert)) return false;
            value.items.push_back(&cast_op<T&>(caster));
            value.owners.push_back(reinterpret_borrow<object>(element));
        }
        return true;
    }
};

}  // namespace pybind11::detail
