#include "ostrel/python/instance_state.h"

#include <string>

namespace py = pybind11;

namespace ostrel::fhe {

namespace {

PyObject* refused_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError, "%s: No constructor defined!", type->tp_name);
    return nullptr;
}

}  // namespace

void refuse_python_construction(py::handle cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    // Cls.__new__ is looked up in the class's dictionary, which holds none of its own: give it one
    // that refuses. Setting it points the slot at that Python function, so the slot itself is set
    // afterwards; then the base's __new__ also refuses the class, as "not safe" for it.
    const std::string refusal = std::string(type->tp_name) + ": No constructor defined!";
    cls.attr("__new__") = py::staticmethod(
        py::cpp_function([refusal](const py::args&, const py::kwargs&) -> py::object { throw py::type_error(refusal); },
                         py::name("__new__")));
    type->tp_new = refused_new;
    PyType_Modified(type);
}

bool is_constructed(py::handle object, const std::type_info& type) {
    const py::detail::type_info* info = py::detail::get_type_info(type);
    if (info == nullptr || !PyObject_TypeCheck(object.ptr(), info->type)) return true;
    auto* instance = reinterpret_cast<py::detail::instance*>(object.ptr());
    const py::detail::value_and_holder holder = instance->get_value_and_holder(info, false);
    return holder && holder.holder_constructed();
}

}  // namespace ostrel::fhe
