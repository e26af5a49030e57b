// Key creation methods of Engine. Each releases the interpreter lock around the engine's work;
// arguments are converted and the new key is wrapped with the lock held. Key parameters refuse
// None, and so do the elements of key lists (ObjectList).
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "ostrel/data/matrix_multiplication_key.h"
#include "ostrel/data/bootstrap_keys.h"
#include "ostrel/data/small_bootstrap_key.h"
#include "ostrel/python/array_conversion.h"
#include "ostrel/python/engine_methods.h"
#include "ostrel/python/method_docs.h"
#include "ostrel/python/object_lists.h"

namespace py = pybind11;

namespace ostrel::fhe {

namespace {

// The `secret` array of a given secret key. In the converting pass numpy would cast 0.7 to 0 and
// a NaN to the smallest int64, turning a wrong input into another key: the caster notes whether
// every value was an integer that int64 holds, and the method refuses the array if not. A single
// value (3.0, 2**31, a zero-dimensional array) was meant as a level that the level form could not
// take; as coefficients it would make the key [3, 0, 0, ...], which anyone can guess. The caster
// keeps it, and the method refuses it.
struct SecretArray {
    // Filled only when the secret can be used. It stays a default, empty array when exact is
    // false, or when the converting pass met a single value, so both other fields have to be
    // looked at before this one.
    Int64Array array;
    // Starts out true because the non-converting pass takes only arrays that are int64 already and
    // never runs the check.
    bool exact = true;
    // Null for a real sequence. Otherwise it holds a reference to the caller's own object, so that
    // the error message can show it as it was written.
    pybind11::object single_value;
};

// Reads the array as T and asks exact about each element, stopping at the first refusal. T must
// hold the source values unchanged, or the check would judge rounded numbers: float16 and float32
// widen to double exactly. An empty array passes, since the loop has nothing to refuse.
template <class T, class Exact>
bool all_exact(const py::array& any, Exact exact) {
    // ensure() clears the Python error and gives a null array when the conversion fails, so an
    // array that cannot be read as T counts as not exact instead of leaving an exception pending.
    const auto values = py::array_t<T, accepted_array_flags>::ensure(any);
    if (!values) return false;
    const T* data = values.data();
    // Walks the elements as one flat run, whatever the number of dimensions. This relies on
    // accepted_array_flags asking for contiguous memory.
    for (py::ssize_t i = 0; i < values.size(); ++i)
        if (!exact(data[i])) return false;
    return true;
}

bool exact_integer(double value) {
    // 0.7 fails because trunc gives 0, and -1.0 passes. The bound is strict because int64 ends at
    // 2^63 - 1: the double 2^63 is refused, and the next one below it, 2^63 - 1024, passes. A NaN
    // or an infinity stops at isfinite.
    return std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 0x1p63;
}

// Chooses the check by numpy's kind letter, which names the sort of number and not its width, so
// one case serves every width of that sort. It must look at the array before the cast to int64,
// since afterwards a changed value looks like any other integer.
bool exact_integers(const py::array& any) {
    switch (any.dtype().kind()) {
        case 'f':
            return all_exact<double>(any, exact_integer);
        case 'c':
            // A complex value passes only with a zero imaginary part: 1+0j counts as 1, while 1+2j
            // is refused, because the cast would silently drop the 2.
            return all_exact<std::complex<double>>(
                any, [](const std::complex<double>& v) { return v.imag() == 0 && exact_integer(v.real()); });
        case 'u':
            // Only uint64 can go past the limit. 2^63 would wrap round to -2^63 in the cast, so
            // anything above 2^63 - 1 is refused.
            return all_exact<uint64_t>(
                any, [](uint64_t v) { return v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()); });
        default:
            // Signed integers of every numpy width fit int64, so there is nothing to look at.
            return true;
    }
}

}  // namespace

}  // namespace ostrel::fhe

namespace pybind11::detail {

// The specialisation has to stand before the first cls.def that takes a SecretArray, which is why
// the ostrel namespace is closed and opened again around it. Without it pybind11 would treat
// SecretArray as a bound class and find no such type registered.
template <>
struct type_caster<ostrel::fhe::SecretArray> {
    // Declares the member named value that load fills, and gives the signature text: Python users
    // see the same type name as for a plain Int64Array.
    PYBIND11_TYPE_CASTER(ostrel::fhe::SecretArray, handle_type_name<ostrel::fhe::Int64Array>::name);

    // pybind11 calls this with convert false for all overloads first, then with convert true.
    // Returning false means "try the next overload" and ends in a general TypeError if none is
    // left. Returning true with exact false or single_value set hands the refusal to
    // secret_coefficients, which can say what was wrong.
    bool load(handle source, bool convert) {
        if (source.is_none()) return false;
        ostrel::fhe::ready_numpy();
        if (!convert) {
            if (!ostrel::fhe::Int64Array::check_(source)) return false;
            // Borrows the caller's array without copying it; the copy is made later, in
            // secret_coefficients.
            value.array = reinterpret_borrow<ostrel::fhe::Int64Array>(source);
            // An int64 array of no dimensions passes the type check above, so it is marked here
            // too and is refused just as in the converting pass.
            if (value.array.ndim() == 0) value.single_value = reinterpret_borrow<object>(source);
            return true;
        }
        array any = ostrel::fhe::numeric_array(source);
        if (!any) return false;
        if (any.ndim() == 0) {
            // Keeps source and not the converted array, so the message says 3.0 and not array(3.).
            value.single_value = reinterpret_borrow<object>(source);
            return true;
        }
        // Values that are no int64 are not cast at all: the method refuses them.
        value.exact = ostrel::fhe::exact_integers(any);
        // Returning false here would replace the message about integer coefficients with
        // pybind11's list of signatures.
        if (!value.exact) return true;
        // By now the floating, complex and unsigned values are known to be integers in range, so
        // the cast keeps them: [1.0, 0.0, -1.0] becomes 1, 0, -1. If the cast itself fails,
        // ensure() gives a null array and the overload is passed over.
        value.array = ostrel::fhe::Int64Array::ensure(any);
        return static_cast<bool>(value.array);
    }
};

}  // namespace pybind11::detail

namespace ostrel::fhe {

namespace {

// The one place that sets the lock rule for every method registered below, whether it goes through
// engine_operation, multiparty_key or a lambda of its own.
constexpr CallFamily family = CallFamily::key_creation;

// pybind11 would otherwise turn None into a null pointer for a pointer parameter. List and level
// parameters use a plain py::arg instead.
py::arg key(const char* name) { return py::arg(name).none(false); }

// The combining form of a multiparty key: the individual keys as a list of pointers.
template <class Key>
auto multiparty_key(Key* (AbstractEngine::*operation)(const std::vector<Key*>&)) {
    // The member pointer is captured by value because the lambda outlives this function: pybind11
    // keeps it for as long as the method exists. Key is deduced from the operation, so the list
    // accepts just the class that the operation combines.
    return [operation](EngineHandle& handle, const ObjectList<Key>& keys) {
        // The inner lambda touches only the C++ vector of pointers, as it must without the
        // interpreter lock. The key comes back as a raw pointer, which pybind11 by default takes
        // ownership of.
        return handle.call<family>([&](AbstractEngine& engine) { return (engine.*operation)(keys.items); });
    };
}

// The same with a level. The type of the member pointer decides between the two templates, so
// callers must pick the engine's overload with overload_cast first.
template <class Key>
auto multiparty_key(Key* (AbstractEngine::*operation)(const std::vector<Key*>&, int)) {
    return [operation](EngineHandle& handle, const ObjectList<Key>& keys, int level) {
        return handle.call<family>([&](AbstractEngine& engine) { return (engine.*operation)(keys.items, level); });
    };
}

// The coefficients of a given secret, padded to whole units of twice the slot count (which
// divides the ring degree); the engine refuses more than the ring degree.
std::vector<int64_t> secret_coefficients(EngineHandle& handle, const SecretArray& secret) {
    // Tested before exact, because a single value from the converting pass leaves exact true and
    // the array empty, and would otherwise go on as an empty secret. Building the message calls
    // repr, so this function must run with the interpreter lock held, outside handle.call.
    if (secret.single_value) {
        throw py::type_error(
            "create_secret_key() takes a level (an int in the signed 32-bit range) or the secret's coefficients (a "
            "sequence of integers); " +
            std::string(py::repr(secret.single_value)) + " is neither.");
    }
    // Must come before the padding: when exact is false the array was never filled.
    if (!secret.exact) throw std::runtime_error("Create Custom Secret Key: the secret coefficients must be integers.");
    // With 4 slots a unit is 8 coefficients, so 5 given ones are padded to 8 and 9 to 16. The
    // result is a vector of its own, independent of the numpy memory.
    return buffer_to_padded_vector(secret.array, 2 * int64_t{handle.slot_count()});
}

}  // namespace

// Overloads of one name are tried in the order they are registered. Where a form has no level
// parameter, the engine's own overload without one runs, so the default level is decided in the
// engine and not here.
void register_key_methods(EngineClass& cls) {
    using E = AbstractEngine;
    cls.def("create_secret_key", engine_operation<family>(py::overload_cast<>(&E::create_secret_key)),
            method_doc(cls, "create_secret_key"));
    cls.def("create_secret_key", engine_operation<family>(py::overload_cast<int>(&E::create_secret_key)),
            method_doc(cls, "create_secret_key"), py::arg("level"));
    // create_secret_key(3) ends at the level form above. An int64 array comes here in the first
    // pass, and a list such as [1, 0, -1] in the converting one.
    cls.def(
        "create_secret_key",
        [](EngineHandle& handle, const SecretArray& secret) {
            // Done before handle.call, since it reads numpy memory and may raise Python errors.
            // The engine then works on this copy, which another Python thread cannot change while
            // the interpreter lock is released.
            const std::vector<int64_t> coefficients = secret_coefficients(handle, secret);
            return handle.call<family>([&](E& engine) { return engine.create_secret_key(coefficients); });
        },
        method_doc(cls, "create_secret_key"), py::arg("secret"));
    cls.def(
        "create_secret_key",
        [](EngineHandle& handle, const SecretArray& secret, int level) {
            const std::vector<int64_t> coefficients = secret_coefficients(handle, secret);
            return handle.call<family>([&](E& engine) { return engine.create_secret_key(coefficients, level); });
        },
        method_doc(cls, "create_secret_key"), py::arg("secret"), py::arg("level"));

    cls.def("create_public_key", engine_operation<family>(py::overload_cast<SecretKey*>(&E::create_public_key)),
            method_doc(cls, "create_public_key"), key("secret_key"));
    cls.def("create_public_key", engine_operation<family>(py::overload_cast<SecretKey*, int>(&E::create_public_key)),
            method_doc(cls, "create_public_key"), key("secret_key"), py::arg("level"));

    // First step of a shared public key: it needs no secret key. Its result goes into each
    // create_public_key_b call and again into create_multiparty_public_key, which joins the b
    // parts.
    cls.def("create_public_key_a", engine_operation<family>(py::overload_cast<>(&E::create_public_key_a)),
            method_doc(cls, "create_public_key_a"));
    cls.def("create_public_key_a", engine_operation<family>(py::overload_cast<int>(&E::create_public_key_a)),
            method_doc(cls, "create_public_key_a"), py::arg("level"));

    cls.def("create_public_key_b",
            engine_operation<family>(py::overload_cast<SecretKey*, PublicKeyA*>(&E::create_public_key_b)),
            method_doc(cls, "create_public_key_b"), key("secret_key"), key("public_key_a"));
    cls.def("create_public_key_b",
            engine_operation<family>(py::overload_cast<SecretKey*, PublicKeyA*, int>(&E::create_public_key_b)),
            method_doc(cls, "create_public_key_b"), key("secret_key"), key("public_key_a"), py::arg("level"));

    // Written out because multiparty_key fits only operations that take the list and at most a
    // level, and this one also needs public_key_a.
    cls.def(
        "create_multiparty_public_key",
        [](EngineHandle& handle, const ObjectList<PublicKeyB>& public_key_bs, PublicKeyA* public_key_a) {
            return handle.call<family>(
                [&](E& engine) { return engine.create_multiparty_public_key(public_key_bs.items, public_key_a); });
        },
        method_doc(cls, "create_multiparty_public_key"), py::arg("public_key_bs"), key("public_key_a"));
    cls.def(
        "create_multiparty_public_key",
        [](EngineHandle& handle, const ObjectList<PublicKeyB>& public_key_bs, PublicKeyA* public_key_a, int level) {
            return handle.call<family>([&](E& engine) {
                return engine.create_multiparty_public_key(public_key_bs.items, public_key_a, level);
            });
        },
        method_doc(cls, "create_multiparty_public_key"), py::arg("public_key_bs"), key("public_key_a"),
        py::arg("level"));

    cls.def("create_conjugation_key",
            engine_operation<family>(py::overload_cast<SecretKey*>(&E::create_conjugation_key)),
            method_doc(cls, "create_conjugation_key"), key("secret_key"));
    cls.def("create_conjugation_key",
            engine_operation<family>(py::overload_cast<SecretKey*, int>(&E::create_conjugation_key)),
            method_doc(cls, "create_conjugation_key"), key("secret_key"), py::arg("level"));
    // The multiparty way to a conjugation key: each individual key is made from a secret key and a
    // public key, and the list of them goes to create_multiparty_conjugation_key. The
    // relinearization, fixed rotation and rotation keys below follow the same two steps.
    cls.def("create_individual_conjugation_key",
            engine_operation<family>(py::overload_cast<SecretKey*, PublicKey*>(&E::create_individual_conjugation_key)),
            method_doc(cls, "create_individual_conjugation_key"), key("secret_key"), key("public_key"));
    cls.def(
        "create_individual_conjugation_key",
        engine_operation<family>(py::overload_cast<SecretKey*, PublicKey*, int>(&E::create_individual_conjugation_key)),
        method_doc(cls, "create_individual_conjugation_key"), key("secret_key"), key("public_key"), py::arg("level"));
    cls.def(
        "create_multiparty_conjugation_key",
        multiparty_key(py::overload_cast<const std::vector<ConjugationKey*>&>(&E::create_multiparty_conjugation_key)),
        method_doc(cls, "create_multiparty_conjugation_key"), py::arg("individual_conjugation_keys"));
    cls.def("create_multiparty_conjugation_key",
            multiparty_key(
                py::overload_cast<const std::vector<ConjugationKey*>&, int>(&E::create_multiparty_conjugation_key)),
            method_doc(cls, "create_multiparty_conjugation_key"), py::arg("individual_conjugation_keys"),
            py::arg("level"));

    cls.def("create_relinearization_key",
            engine_operation<family>(py::overload_cast<SecretKey*>(&E::create_relinearization_key)),
            method_doc(cls, "create_relinearization_key"), key("secret_key"));
    cls.def("create_relinearization_key",
            engine_operation<family>(py::overload_cast<SecretKey*, int>(&E::create_relinearization_key)),
            method_doc(cls, "create_relinearization_key"), key("secret_key"), py::arg("level"));
    cls.def(
        "create_individual_relinearization_key",
        engine_operation<family>(py::overload_cast<SecretKey*, PublicKey*>(&E::create_individual_relinearization_key)),
        method_doc(cls, "create_individual_relinearization_key"), key("secret_key"), key("public_key"));
    cls.def("create_individual_relinearization_key",
            engine_operation<family>(
                py::overload_cast<SecretKey*, PublicKey*, int>(&E::create_individual_relinearization_key)),
            method_doc(cls, "create_individual_relinearization_key"), key("secret_key"), key("public_key"),
            py::arg("level"));
    cls.def("create_multiparty_relinearization_key",
            multiparty_key(
                py::overload_cast<const std::vector<RelinearizationKey*>&>(&E::create_multiparty_relinearization_key)),
            method_doc(cls, "create_multiparty_relinearization_key"), py::arg("individual_relinearization_keys"));
    cls.def("create_multiparty_relinearization_key",
            multiparty_key(py::overload_cast<const std::vector<RelinearizationKey*>&, int>(
                &E::create_multiparty_relinearization_key)),
            method_doc(cls, "create_multiparty_relinearization_key"), py::arg("individual_relinearization_keys"),
            py::arg("level"));

    cls.def("create_fixed_rotation_key",
            engine_operation<family>(py::overload_cast<SecretKey*, int>(&E::create_fixed_rotation_key)),
            method_doc(cls, "create_fixed_rotation_key"), key("secret_key"), py::arg("delta"));
    // Two ints in a row, told apart only by position: create_fixed_rotation_key(sk, 3, 5) means
    // delta 3 at level 5. Swapped arguments still match this overload, so the order here must stay
    // that of the engine's method.
    cls.def("create_fixed_rotation_key",
            engine_operation<family>(py::overload_cast<SecretKey*, int, int>(&E::create_fixed_rotation_key)),
            method_doc(cls, "create_fixed_rotation_key"), key("secret_key"), py::arg("delta"), py::arg("level"));
    cls.def("create_individual_fixed_rotation_key",
            engine_operation<family>(
                py::overload_cast<SecretKey*, PublicKey*, int>(&E::create_individual_fixed_rotation_key)),
            method_doc(cls, "create_individual_fixed_rotation_key"), key("secret_key"), key("public_key"),
            py::arg("delta"));
    cls.def("create_individual_fixed_rotation_key",
            engine_operation<family>(
                py::overload_cast<SecretKey*, PublicKey*, int, int>(&E::create_individual_fixed_rotation_key)),
            method_doc(cls, "create_individual_fixed_rotation_key"), key("secret_key"), key("public_key"),
            py::arg("delta"), py::arg("level"));
    cls.def("create_multiparty_fixed_rotation_key",
            multiparty_key(
                py::overload_cast<const std::vector<FixedRotationKey*>&>(&E::create_multiparty_fixed_rotation_key)),
            method_doc(cls, "create_multiparty_fixed_rotation_key"), py::arg("individual_fixed_rotation_keys"));
    // Delta is given only when the individual keys are made, so the int here is the level.
    cls.def("create_multiparty_fixed_rotation_key",
            multiparty_key(py::overload_cast<const std::vector<FixedRotationKey*>&, int>(
                &E::create_multiparty_fixed_rotation_key)),
            method_doc(cls, "create_multiparty_fixed_rotation_key"), py::arg("individual_fixed_rotation_keys"),
            py::arg("level"));

    cls.def("create_rotation_key", engine_operation<family>(py::overload_cast<SecretKey*>(&E::create_rotation_key)),
            method_doc(cls, "create_rotation_key"), key("secret_key"));
    // The int after the secret key is a level here, while in create_fixed_rotation_key the same
    // position is delta.
    cls.def("create_rotation_key",
            engine_operation<family>(py::overload_cast<SecretKey*, int>(&E::create_rotation_key)),
            method_doc(cls, "create_rotation_key"), key("secret_key"), py::arg("level"));
    cls.def("create_individual_rotation_key",
            engine_operation<family>(py::overload_cast<SecretKey*, PublicKey*>(&E::create_individual_rotation_key)),
            method_doc(cls, "create_individual_rotation_key"), key("secret_key"), key("public_key"));
    cls.def(
        "create_individual_rotation_key",
        engine_operation<family>(py::overload_cast<SecretKey*, PublicKey*, int>(&E::create_individual_rotation_key)),
        method_doc(cls, "create_individual_rotation_key"), key("secret_key"), key("public_key"), py::arg("level"));
    cls.def("create_multiparty_rotation_key",
            multiparty_key(py::overload_cast<const std::vector<RotationKey*>&>(&E::create_multiparty_rotation_key)),
            method_doc(cls, "create_multiparty_rotation_key"), py::arg("individual_rotation_keys"));
    cls.def(
        "create_multiparty_rotation_key",
        multiparty_key(py::overload_cast<const std::vector<RotationKey*>&, int>(&E::create_multiparty_rotation_key)),
        method_doc(cls, "create_multiparty_rotation_key"), py::arg("individual_rotation_keys"), py::arg("level"));
    // The bootstrap key methods are named without overload_cast, which compiles only while the
    // engine has a single method of each name. A second overload there would make these lines
    // ambiguous.
    cls.def("create_small_bootstrap_key", engine_operation<family>(&E::create_small_bootstrap_key),
            method_doc(cls, "create_small_bootstrap_key"), key("secret_key"));
    // A member pointer carries no default arguments, so they are given here, and one registration
    // serves one to three arguments: create_bootstrap_key(sk) runs with 3 and "medium". The lossy
    // and merge forms below repeat these defaults, so a change here does not reach them.
    cls.def("create_bootstrap_key", engine_operation<family>(&E::create_bootstrap_key),
            method_doc(cls, "create_bootstrap_key"), key("secret_key"), py::arg("stage_count") = 3,
            py::arg("size") = "medium");
    cls.def("create_lossy_bootstrap_key", engine_operation<family>(&E::create_lossy_bootstrap_key),
            method_doc(cls, "create_lossy_bootstrap_key"), key("secret_key"), py::arg("stage_count") = 3,
            py::arg("size") = "medium");
    cls.def("create_merge_bootstrap_key", engine_operation<family>(&E::create_merge_bootstrap_key),
            method_doc(cls, "create_merge_bootstrap_key"), key("secret_key"), py::arg("stage_count") = 3,
            py::arg("size") = "medium");
    // This key goes with the multiply_matrix forms that take an encoded plain or light plain
    // matrix; the form that takes a numpy array uses a rotation key instead.
    cls.def("create_matrix_multiplication_key",
            engine_operation<family>(py::overload_cast<SecretKey*>(&E::create_matrix_multiplication_key)),
            method_doc(cls, "create_matrix_multiplication_key"), key("secret_key"));
    cls.def("create_matrix_multiplication_key",
            engine_operation<family>(py::overload_cast<SecretKey*, int>(&E::create_matrix_multiplication_key)),
            method_doc(cls, "create_matrix_multiplication_key"), key("secret_key"), py::arg("level"));
}

}  // namespace ostrel::fhe
