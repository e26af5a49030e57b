// Objects made by Cls.__new__(Cls) skip their constructor, and pybind11 would hand a method that
// receives one raw memory in place of the wrapped object. The classes that Python cannot construct
// refuse __new__ outright; Engine and Stream, whose construction starts with __new__, check every
// instance they are given for a constructed holder.
#pragma once

#include <typeinfo>

#include <pybind11/pybind11.h>

namespace ostrel::fhe {

// TypeError "<class>: No constructor defined!" from the class's __new__ (and so from Cls(), from
// copy and from unpickling). Objects returned by the engine are made without __new__.
void refuse_python_construction(pybind11::handle cls);

// Whether `object`, when it is an instance of the class registered for `type`, has been through
// its constructor. Objects of other classes answer true: the argument's normal conversion decides.
bool is_constructed(pybind11::handle object, const std::type_info& type);

}  // namespace ostrel::fhe

namespace pybind11::detail {

// The conversion of a class that Python constructs: an instance whose constructor never ran is a
// TypeError, not an object.
template <class T>
struct constructed_instance_caster : type_caster_base<T> {
    bool load(handle source, bool convert) {
        if (source && !ostrel::fhe::is_constructed(source, typeid(T))) {
            throw type_error(std::string(Py_TYPE(source.ptr())->tp_name) +
                             ": the object was not initialised by its constructor.");
        }
        return type_caster_base<T>::load(source, convert);
    }
};

}  // namespace pybind11::detail
