// Arithmetic methods of Engine: sums, differences and products of a ciphertext with another
// ciphertext, a plaintext, a light plaintext, a scalar, a numpy array or a PyTorch tensor, the
// in-place forms through `out`, squares, imaginary-integer products and relinearization. The
// engine does every operand check; a binding converts the arguments, releases the interpreter
// lock around the engine call (tensor forms keep it), and decides only `out`, integer scalars and
// array padding.
#include <complex>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "ostrel/python/array_conversion.h"
#include "ostrel/python/engine_methods.h"
#include "ostrel/python/method_docs.h"
#include "ostrel/python/strict_float.h"

namespace py = pybind11;

namespace ostrel::fhe {

namespace {

// An int64 array operand of add and subtract. Only complex data reaches these forms in the
// converting pass (the float64 form registered before takes every real array), and an int64 cast
// would drop its imaginary parts and fractions: such data is refused, so the call fails with
// TypeError rather than computing with other values.
struct IntegerArray {
    Int64Array array;
};

}  // namespace

}  // namespace ostrel::fhe

namespace pybind11::detail {

template <>
struct type_caster<ostrel::fhe::IntegerArray> {
    PYBIND11_TYPE_CASTER(ostrel::fhe::IntegerArray, handle_type_name<ostrel::fhe::Int64Array>::name);

    bool load(handle source, bool convert) {
        if (source.is_none()) return false;
        ostrel::fhe::ready_numpy();
        if (!convert) {
            if (!ostrel::fhe::Int64Array::check_(source)) return false;
            value.array = reinterpret_borrow<ostrel::fhe::Int64Array>(source);
            return true;
        }
        array any = ostrel::fhe::numeric_array(source);
        if (!any || any.dtype().kind() == 'c') return false;
        value.array = ostrel::fhe::Int64Array::ensure(any);
        return static_cast<bool>(value.array);
    }
};

}  // namespace pybind11::detail

namespace ostrel::fhe {

namespace {

constexpr CallFamily family = CallFamily::arithmetic;

// The value of a 0-d array operand, which is a scalar; none for an array of values.
std::optional<double> scalar_value(const RealArray& array) {
    if (array.source.ndim() != 0) return std::nullopt;
    return *array.array().data();
}

std::optional<double> scalar_value(const IntegerArray& array) {
    if (array.array.ndim() != 0) return std::nullopt;
    return static_cast<double>(*array.array.data());
}

py::arg object(const char* name) { return py::arg(name).none(false); }

// An array operand padded to whole units. Of an array longer than the ciphertext, only its first
// units x slot count + 1 values are read: the engine refuses that as too long just as it would the
// whole, and a broadcast view of billions of elements is not copied first.
template <class Array>
auto array_operand(EngineHandle& handle, const Array& array, const Ciphertext* ciphertext) {
    const int64_t n = handle.slot_count();
    return buffer_to_padded_vector(array, n, int64_t{ciphertext->unit_count()} * n + 1);
}

// `out` itself: its Python object already exists, and pybind11 returns that very object.
py::object same_object(Ciphertext* out) { return py::cast(out, py::return_value_policy::reference); }

// The forms whose `out` defaults to None: a new ciphertext without `out`, else the operand updated
// in place. The identity test runs with the interpreter lock released, before any engine work.
template <class Compute, class Update>
py::object optional_output(EngineHandle& handle, Ciphertext* ciphertext, Ciphertext* out, Compute compute,
                           Update update) {
    if (out == nullptr) return py::cast(handle.call<family>(compute), py::return_value_policy::take_ownership);
    handle.call<family>([&](AbstractEngine& engine) {
        if (out != ciphertext) throw std::runtime_error("Output must match the input ciphertext if specified.");
        update(engine);
    });
    return same_object(out);
}

// What differs between add and subtract; everything else is registered by register_sum_methods.
struct Addition {
    static constexpr const char* name = "add";
    static constexpr const char* tensor_name = "add_pytorch_tensor";

    template <class... Args>
    static Ciphertext* apply(AbstractEngine& engine, Args&&... args) {
        return engine.add(std::forward<Args>(args)...);
    }
    template <class A, class B>
    static void apply_inplace(AbstractEngine& engine, A a, B b) {
        engine.add_inplace(a, b);
    }
    // Either operand may receive the sum.
    static void into_output(AbstractEngine& engine, Ciphertext* a, Ciphertext* b, Ciphertext* out) {
        if (out == a) {
            engine.add_inplace(out, b);
        } else if (out == b) {
            engine.add_inplace(out, a);
        } else {
            throw std::runtime_error("Output must be one of the input ciphertexts.");
        }
    }
    // A sum is the ciphertext-first operation in either order.
    static Ciphertext* array_first(AbstractEngine& engine, const std::vector<double>& values, Ciphertext* c) {
        return engine.add(c, values);
    }
};

struct Subtraction {
    static constexpr const char* name = "subtract";
    static constexpr const char* tensor_name = "subtract_pytorch_tensor";

    template <class... Args>
    static Ciphertext* apply(AbstractEngine& engine, Args&&... args) {
        return engine.subtract(std::forward<Args>(args)...);
    }
    template <class A, class B>
    static void apply_inplace(AbstractEngine& engine, A a, B b) {
        engine.subtract_inplace(a, b);
    }
    static void into_output(AbstractEngine& engine, Ciphertext* a, Ciphertext* b, Ciphertext* out) {
        if (out != a) throw std::runtime_error("Output must be the first input ciphertexts.");
        engine.subtract_inplace(out, b);
    }
    static Ciphertext* array_first(AbstractEngine& engine, const std::vector<double>& values, Ciphertext* c) {
        return engine.subtract(values, c);
    }
};

// ciphertext op other, with other a Plaintext or a LightPlaintext, and its out=None form.
template <class Op, class Other>
void register_text_forms(EngineClass& cls, const char* other_name) {
    cls.def(
        Op::name,
        [](EngineHandle& handle, Ciphertext* ciphertext, Other* other) {
            return handle.call<family>([&](AbstractEngine& engine) { return Op::apply(engine, ciphertext, other); });
        },
        method_doc(cls, Op::name), object("ciphertext"), object(other_name));
    cls.def(
        Op::name,
        [](EngineHandle& handle, Other* other, Ciphertext* ciphertext) {
            return handle.call<family>([&](AbstractEngine& engine) { return Op::apply(engine, other, ciphertext); });
        },
        method_doc(cls, Op::name), object(other_name), object("ciphertext"));
    cls.def(
        Op::name,
        [](EngineHandle& handle, Ciphertext* ciphertext, Other* other, Ciphertext* out) {
            return optional_output(
                handle, ciphertext, out, [&](AbstractEngine& engine) { return Op::apply(engine, ciphertext, other); },
                [&](AbstractEngine& engine) { Op::apply_inplace(engine, out, other); });
        },
        method_doc(cls, Op::name), object("ciphertext"), object(other_name), py::arg("out") = py::none());
    cls.def(
        Op::name,
        [](EngineHandle& handle, Other* other, Ciphertext* ciphertext, Ciphertext* out) {
            return optional_output(
                handle, ciphertext, out, [&](AbstractEngine& engine) { return Op::apply(engine, other, ciphertext); },
                [&](AbstractEngine& engine) { Op::apply_inplace(engine, other, out); });
        },
        method_doc(cls, Op::name), object(other_name), object("ciphertext"), py::arg("out") = py::none());
}

// The eighteen forms of add or subtract, then the tensor forms.
template <class Op>
void register_sum_methods(EngineClass& cls) {
    cls.def(
        Op::name,
        [](EngineHandle& handle, Ciphertext* ciphertext1, Ciphertext* ciphertext2) {
            return handle.call<family>(
                [&](AbstractEngine& engine) { return Op::apply(engine, ciphertext1, ciphertext2); });
        },
        method_doc(cls, Op::name), object("ciphertext1"), object("ciphertext2"));
    cls.def(
        Op::name,
        [](EngineHandle& handle, Ciphertext* ciphertext1, Ciphertext* ciphertext2, Ciphertext* out) {
            handle.call<family>(
                [&](AbstractEngine& engine) { Op::into_output(engine, ciphertext1, ciphertext2, out); });
            return same_object(out);
        },
        method_doc(cls, Op::name), object("ciphertext1"), object("ciphertext2"), object("out"));

    register_text_forms<Op, Plaintext>(cls, "plaintext");
    register_text_forms<Op, LightPlaintext>(cls, "light_plaintext");

    cls.def(
        Op::name,
        [](EngineHandle& handle, Ciphertext* ciphertext, StrictFloat constant) {
            return handle.call<family>(
                [&](AbstractEngine& engine) { return Op::apply(engine, ciphertext, constant.value); });
        },
        method_doc(cls, Op::name), object("ciphertext"), py::arg("constant"));
    cls.def(
        Op::name,
        [](EngineHandle& handle, StrictFloat constant, Ciphertext* ciphertext) {
            return handle.call<family>(
                [&](AbstractEngine& engine) { return Op::apply(engine, constant.value, ciphertext); });
        },
        method_doc(cls, Op::name), py::arg("constant"), object("ciphertext"));
    // Integers become the nearest double and take the double-scalar operations.
    cls.def(
        Op::name,
        [](EngineHandle& handle, Ciphertext* ciphertext, int64_t constant) {
            const auto value = static_cast<double>(constant);
            return handle.call<family>([&](AbstractEngine& engine) { return Op::apply(engine, ciphertext, value); });
        },
        method_doc(cls, Op::name), object("ciphertext"), py::arg("constant"));
    cls.def(
        Op::name,
        [](EngineHandle& handle, int64_t constant, Ciphertext* ciphertext) {
            const auto value = static_cast<double>(constant);
            return handle.call<family>([&](AbstractEngine& engine) { return Op::apply(engine, value, ciphertext); });
        },
        method_doc(cls, Op::name), py::arg("constant"), object("ciphertext"));

    // Arrays are padded to whole units of the slot count with the interpreter lock held; a 0-d
    // array is a scalar, as a Python or numpy number is.
    cls.def(
        Op::name,
        [](EngineHandle& handle, Ciphertext* ciphertext, const RealArray& array) {
            if (const auto value = scalar_value(array)) {
                return handle.call<family>(
                    [&](AbstractEngine& engine) { return Op::apply(engine, ciphertext, *value); });
            }
            const std::vector<double> values = array_operand(handle, array, ciphertext);
            return handle.call<family>([&](AbstractEngine& engine) { return Op::apply(engine, ciphertext, values); });
        },
        method_doc(cls, Op::name), object("ciphertext"), py::arg("array"));
    cls.def(
        Op::name,
        [](EngineHandle& handle, const RealArray& array, Ciphertext* ciphertext) {
            if (const auto value = scalar_value(array)) {
                return handle.call<family>(
                    [&](AbstractEngine& engine) { return Op::apply(engine, *value, ciphertext); });
            }
            const std::vector<double> values = array_operand(handle, array, ciphertext);
            return handle.call<family>(
                [&](AbstractEngine& engine) { return Op::array_first(engine, values, ciphertext); });
        },
        method_doc(cls, Op::name), py::arg("array"), object("ciphertext"));
    cls.def(
        Op::name,
        [](EngineHandle& handle, Ciphertext* ciphertext, const IntegerArray& array) {
            if (const auto value = scalar_value(array)) {
                return handle.call<family>(
                    [&](AbstractEngine& engine) { return Op::apply(engine, ciphertext, *value); });
            }
            const std::vector<double> values = int64_buffer_to_padded_double_vector(array.array, handle.slot_count());
            return handle.call<family>([&](AbstractEngine& engine) { return Op::apply(engine, ciphertext, values); });
        },
        method_doc(cls, Op::name), object("ciphertext"), py::arg("array"));
    cls.def(
        Op::name,
        [](EngineHandle& handle, const IntegerArray& array, Ciphertext* ciphertext) {
            if (const auto value = scalar_value(array)) {
                return handle.call<family>(
                    [&](AbstractEngine& engine) { return Op::apply(engine, *value, ciphertext); });
            }
            const std::vector<double> values = int64_buffer_to_padded_double_vector(array.array, handle.slot_count());
            return handle.call<family>(
                [&](AbstractEngine& engine) { return Op::array_first(engine, values, ciphertext); });
        },
        method_doc(cls, Op::name), py::arg("array"), object("ciphertext"));

    // Tensors are not padded; the engine reads them in place, in the written operand order. A 0-d
    // tensor is a scalar: the same value in every slot.
    cls.def(
        Op::tensor_name,
        [](EngineHandle& handle, Ciphertext* ciphertext, py::object tensor) {
            tensor = arithmetic_tensor(handle, tensor, ciphertext->unit_count());
            return with_input_tensor(handle, tensor, [ciphertext](AbstractEngine& engine, auto* data, int count) {
                return Op::apply(engine, ciphertext, data, count);
            });
        },
        method_doc(cls, Op::tensor_name), object("ciphertext"), py::arg("tensor"));
    cls.def(
        Op::tensor_name,
        [](EngineHandle& handle, py::object tensor, Ciphertext* ciphertext) {
            tensor = arithmetic_tensor(handle, tensor, ciphertext->unit_count());
            return with_input_tensor(handle, tensor, [ciphertext](AbstractEngine& engine, auto* data, int count) {
                return Op::apply(engine, data, ciphertext, count);
            });
        },
        method_doc(cls, Op::tensor_name), py::arg("tensor"), object("ciphertext"));
}

}  // namespace

void register_arithmetic_methods(EngineClass& cls) {
    register_sum_methods<Addition>(cls);
    register_sum_methods<Subtraction>(cls);

    using E = AbstractEngine;
    cls.def("multiply", engine_operation<family>(py::overload_cast<Ciphertext*, Ciphertext*>(&E::multiply)),
            method_doc(cls, "multiply"), object("ciphertext1"), object("ciphertext2"));
    cls.def("multiply",
            engine_operation<family>(py::overload_cast<Ciphertext*, Ciphertext*, RelinearizationKey*>(&E::multiply)),
            method_doc(cls, "multiply"), object("ciphertext1"), object("ciphertext2"), object("relinearization_key"));
    cls.def("square", engine_operation<family>(py::overload_cast<Ciphertext*>(&E::square)), method_doc(cls, "square"),
            object("ciphertext"));
    cls.def("square", engine_operation<family>(py::overload_cast<Ciphertext*, RelinearizationKey*>(&E::square)),
            method_doc(cls, "square"), object("ciphertext"), object("relinearization_key"));
    cls.def("multiply", engine_operation<family>(py::overload_cast<Ciphertext*, Plaintext*>(&E::multiply)),
            method_doc(cls, "multiply"), object("ciphertext"), object("plaintext"));
    cls.def("multiply", engine_operation<family>(py::overload_cast<Plaintext*, Ciphertext*>(&E::multiply)),
            method_doc(cls, "multiply"), object("plaintext"), object("ciphertext"));
    cls.def("multiply", engine_operation<family>(py::overload_cast<Ciphertext*, LightPlaintext*>(&E::multiply)),
            method_doc(cls, "multiply"), object("ciphertext"), object("light_plaintext"));
    cls.def("multiply", engine_operation<family>(py::overload_cast<LightPlaintext*, Ciphertext*>(&E::multiply)),
            method_doc(cls, "multiply"), object("light_plaintext"), object("ciphertext"));
    // A float constant takes only Python floats in the first pass, so that ints reach the
    // integer products registered after it.
    cls.def(
        "multiply",
        [](EngineHandle& handle, Ciphertext* ciphertext, StrictFloat constant) {
            return handle.call<family>([&](E& engine) { return engine.multiply(ciphertext, constant.value); });
        },
        method_doc(cls, "multiply"), object("ciphertext"), py::arg("constant"));
    cls.def(
        "multiply",
        [](EngineHandle& handle, StrictFloat constant, Ciphertext* ciphertext) {
            return handle.call<family>([&](E& engine) { return engine.multiply(constant.value, ciphertext); });
        },
        method_doc(cls, "multiply"), py::arg("constant"), object("ciphertext"));
    // Integers go to the engine's integer products unchanged.
    cls.def("multiply", engine_operation<family>(py::overload_cast<Ciphertext*, int64_t>(&E::multiply)),
            method_doc(cls, "multiply"), object("ciphertext"), py::arg("constant"));
    cls.def("multiply", engine_operation<family>(py::overload_cast<int64_t, Ciphertext*>(&E::multiply)),
            method_doc(cls, "multiply"), py::arg("constant"), object("ciphertext"));

    // A product with an array is the ciphertext-first operation in either order. A 0-d array is a
    // scalar: a real one takes the double-scalar product, a complex one (the engine has no complex
    // scalar product) the vector product with the value in every slot.
    const auto product = [](EngineHandle& handle, Ciphertext* ciphertext, const auto& values) {
        return handle.call<family>([&](E& engine) { return engine.multiply(ciphertext, values); });
    };
    const auto real_product = [product](EngineHandle& handle, Ciphertext* ciphertext, const RealArray& array) {
        if (const auto value = scalar_value(array)) {
            return handle.call<family>([&](E& engine) { return engine.multiply(ciphertext, *value); });
        }
        return product(handle, ciphertext, array_operand(handle, array, ciphertext));
    };
    const auto complex_product = [product](EngineHandle& handle, Ciphertext* ciphertext, const ComplexArray& array) {
        if (array.source.ndim() == 0) {
            const std::vector<std::complex<double>> values(
                static_cast<size_t>(ciphertext->unit_count()) * static_cast<size_t>(handle.slot_count()),
                *array.array().data());
            return product(handle, ciphertext, values);
        }
        return product(handle, ciphertext, array_operand(handle, array, ciphertext));
    };
    cls.def(
        "multiply",
        [real_product](EngineHandle& handle, Ciphertext* ciphertext, const RealArray& array) {
            return real_product(handle, ciphertext, array);
        },
        method_doc(cls, "multiply"), object("ciphertext"), py::arg("array"));
    cls.def(
        "multiply",
        [real_product](EngineHandle& handle, const RealArray& array, Ciphertext* ciphertext) {
            return real_product(handle, ciphertext, array);
        },
        method_doc(cls, "multiply"), py::arg("array"), object("ciphertext"));
    cls.def(
        "multiply",
        [complex_product](EngineHandle& handle, Ciphertext* ciphertext, const ComplexArray& array) {
            return complex_product(handle, ciphertext, array);
        },
        method_doc(cls, "multiply"), object("ciphertext"), py::arg("array"));
    cls.def(
        "multiply",
        [complex_product](EngineHandle& handle, const ComplexArray& array, Ciphertext* ciphertext) {
            return complex_product(handle, ciphertext, array);
        },
        method_doc(cls, "multiply"), py::arg("array"), object("ciphertext"));

    cls.def(
        "multiply_pytorch_tensor",
        [](EngineHandle& handle, Ciphertext* ciphertext, py::object tensor) {
            tensor = arithmetic_tensor(handle, tensor, ciphertext->unit_count());
            return with_input_tensor(handle, tensor, [ciphertext](E& engine, auto* data, int count) {
                return engine.multiply(ciphertext, data, count);
            });
        },
        method_doc(cls, "multiply_pytorch_tensor"), object("ciphertext"), py::arg("tensor"));
    cls.def(
        "multiply_pytorch_tensor",
        [](EngineHandle& handle, py::object tensor, Ciphertext* ciphertext) {
            tensor = arithmetic_tensor(handle, tensor, ciphertext->unit_count());
            return with_input_tensor(handle, tensor, [ciphertext](E& engine, auto* data, int count) {
                return engine.multiply(data, ciphertext, count);
            });
        },
        method_doc(cls, "multiply_pytorch_tensor"), py::arg("tensor"), object("ciphertext"));
}

void register_imaginary_and_relinearization_methods(EngineClass& cls) {
    using E = AbstractEngine;
    cls.def("multiply_imaginary_integer",
            engine_operation<family>(py::overload_cast<Ciphertext*, int64_t>(&E::multiply_imaginary_integer)),
            method_doc(cls, "multiply_imaginary_integer"), object("ciphertext"), py::arg("constant"));
    cls.def("multiply_imaginary_integer",
            engine_operation<family>(py::overload_cast<int64_t, Ciphertext*>(&E::multiply_imaginary_integer)),
            method_doc(cls, "multiply_imaginary_integer"), py::arg("constant"), object("ciphertext"));
    cls.def("relinearize", engine_operation<family>(&E::relinearize), method_doc(cls, "relinearize"),
            object("ciphertext"), object("relinearization_key"));
}

}  // namespace ostrel::fhe
