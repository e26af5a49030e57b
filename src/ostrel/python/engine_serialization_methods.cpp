// The file and byte methods of Engine: read_<kind> / write_<kind> with a path, serialize_<kind> to
// a new bytearray and deserialize_<kind> from bytes or a bytearray, for every key, text and
// matrix kind. The engine operations own the format and its checks; the interpreter lock stays
// held throughout (the engine reads and writes Python buffers in place).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>

#include <pybind11/pybind11.h>
#include <pybind11/stl/filesystem.h>

#include "ostrel/data/bootstrap_keys.h"
#include "ostrel/data/encoded_matrix.h"
#include "ostrel/data/matrix_multiplication_key.h"
#include "ostrel/data/small_bootstrap_key.h"
#include "ostrel/python/engine_methods.h"

namespace py = pybind11;

namespace ostrel::fhe {

namespace {

constexpr CallFamily family = CallFamily::serialization;
using E = AbstractEngine;
using Path = std::filesystem::path;

py::arg object(const std::string& name) { return py::arg(name.c_str()).none(false); }

// A large buffer is a fresh mapping of its own, whose pages the save would fault in one by one as
// it writes them (4 KiB at a time, that costs more than the copy itself). They are faulted in with
// one call instead, as the writes would (contents and size are unchanged); a kernel without the
// call (before Linux 5.14) refuses it and the writes fault them in.
constexpr uint64_t populated_from = uint64_t{1} << 20;

void populate(char* buffer, uint64_t count) {
#if defined(MADV_POPULATE_WRITE)
    if (count < populated_from) return;
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<uintptr_t>(buffer);
    const uintptr_t first = (start + page - 1) & ~(page - 1);
    const uintptr_t last = (start + count) & ~(page - 1);
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
    (void)buffer;
    (void)count;
#endif
}

// A new bytearray of exactly `count` bytes, contents not set.
py::bytearray allocate_bytearray(uint64_t count) {
    if (count > static_cast<uint64_t>(PY_SSIZE_T_MAX)) throw std::runtime_error("Failed to allocate bytearray");
    PyObject* array = PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(count));
    if (array == nullptr) {
        PyErr_Clear();
        throw std::runtime_error("Failed to allocate bytearray");
    }
    populate(PyByteArray_AS_STRING(array), count);
    return py::reinterpret_steal<py::bytearray>(array);
}

std::span<const std::byte> bytes_view(const py::bytes& data) {
    char* start = nullptr;
    Py_ssize_t length = 0;
    if (PyBytes_AsStringAndSize(data.ptr(), &start, &length) != 0) {
        PyErr_Clear();
        throw std::runtime_error("Failed to extract bytes");
    }
    return {reinterpret_cast<const std::byte*>(start), static_cast<size_t>(length)};
}

std::span<std::byte> bytearray_view(const py::bytearray& data) {
    return {reinterpret_cast<std::byte*>(PyByteArray_AS_STRING(data.ptr())),
            static_cast<size_t>(PyByteArray_GET_SIZE(data.ptr()))};
}

template <class T>
void file_methods(EngineClass& cls, const std::string& kind, T* (E::*read)(const Path&),
                  void (E::*write)(T*, const Path&)) {
    cls.def(("read_" + kind).c_str(), engine_operation<family>(read), py::arg("file_path"));
    cls.def(("write_" + kind).c_str(), engine_operation<family>(write), object(kind), py::arg("file_path"));
}

// The byte views are taken under the engine lock: waiting for it lets other Python threads run,
// and one of them could resize a bytearray meanwhile.
template <class T>
void byte_methods(EngineClass& cls, const std::string& kind, void (E::*serialize)(T*, std::span<std::byte>),
                  T* (E::*deserialize)(std::span<const std::byte>)) {
    cls.def(("serialize_" + kind).c_str(),
            [serialize](EngineHandle& handle, T* value) {
                return handle.call<family>([&](E& engine) {
                    py::bytearray out = allocate_bytearray(static_cast<uint64_t>(value->serialized_nbytes()));
                    (engine.*serialize)(value, bytearray_view(out));
                    return out;
                });
            },
            object(kind));
    cls.def(("deserialize_" + kind).c_str(),
            [deserialize](EngineHandle& handle, const py::bytes& data) {
                return handle.call<family>([&](E& engine) { return (engine.*deserialize)(bytes_view(data)); });
            },
            py::arg("data"));
    cls.def(("deserialize_" + kind).c_str(),
            [deserialize](EngineHandle& handle, const py::bytearray& data) {
                return handle.call<family>([&](E& engine) { return (engine.*deserialize)(bytearray_view(data)); });
            },
            py::arg("data"));
}

// Every kind in the order of the engine interface; `each` is called with the kind's name and its
// four operations.
template <class Each>
void for_each_kind(Each&& each) {
    each("secret_key", &E::read_secret_key, &E::write_secret_key, &E::serialize_secret_key, &E::deserialize_secret_key);
    each("public_key", &E::read_public_key, &E::write_public_key, &E::serialize_public_key, &E::deserialize_public_key);
    each("public_key_a", &E::read_public_key_a, &E::write_public_key_a, &E::serialize_public_key_a,
         &E::deserialize_public_key_a);
    each("public_key_b", &E::read_public_key_b, &E::write_public_key_b, &E::serialize_public_key_b,
         &E::deserialize_public_key_b);
    each("conjugation_key", &E::read_conjugation_key, &E::write_conjugation_key, &E::serialize_conjugation_key,
         &E::deserialize_conjugation_key);
    each("fixed_rotation_key", &E::read_fixed_rotation_key, &E::write_fixed_rotation_key,
         &E::serialize_fixed_rotation_key, &E::deserialize_fixed_rotation_key);
    each("rotation_key", &E::read_rotation_key, &E::write_rotation_key, &E::serialize_rotation_key,
         &E::deserialize_rotation_key);
    each("relinearization_key", &E::read_relinearization_key, &E::write_relinearization_key,
         &E::serialize_relinearization_key, &E::deserialize_relinearization_key);
    each("small_bootstrap_key", &E::read_small_bootstrap_key, &E::write_small_bootstrap_key,
         &E::serialize_small_bootstrap_key, &E::deserialize_small_bootstrap_key);
    each("bootstrap_key", &E::read_bootstrap_key, &E::write_bootstrap_key, &E::serialize_bootstrap_key,
         &E::deserialize_bootstrap_key);
    each("lossy_bootstrap_key", &E::read_lossy_bootstrap_key, &E::write_lossy_bootstrap_key,
         &E::serialize_lossy_bootstrap_key, &E::deserialize_lossy_bootstrap_key);
    each("merge_bootstrap_key", &E::read_merge_bootstrap_key, &E::write_merge_bootstrap_key,
         &E::serialize_merge_bootstrap_key, &E::deserialize_merge_bootstrap_key);
    each("matrix_multiplication_key", &E::read_matrix_multiplication_key, &E::write_matrix_multiplication_key,
         &E::serialize_matrix_multiplication_key, &E::deserialize_matrix_multiplication_key);
    each("plaintext", &E::read_plaintext, &E::write_plaintext, &E::serialize_plaintext, &E::deserialize_plaintext);
    each("light_plaintext", &E::read_light_plaintext, &E::write_light_plaintext, &E::serialize_light_plaintext,
         &E::deserialize_light_plaintext);
    each("ciphertext", &E::read_ciphertext, &E::write_ciphertext, &E::serialize_ciphertext, &E::deserialize_ciphertext);
    each("decrypted_share", &E::read_decrypted_share, &E::write_decrypted_share, &E::serialize_decrypted_share,
         &E::deserialize_decrypted_share);
    each("plain_matrix", &E::read_plain_matrix, &E::write_plain_matrix, &E::serialize_plain_matrix,
         &E::deserialize_plain_matrix);
    each("light_plain_matrix", &E::read_light_plain_matrix, &E::write_light_plain_matrix,
         &E::serialize_light_plain_matrix, &E::deserialize_light_plain_matrix);
}

}  // namespace

void register_file_methods(EngineClass& cls) {
    for_each_kind([&](const char* kind, auto read, auto write, auto, auto) { file_methods(cls, kind, read, write); });
}

void register_byte_methods(EngineClass& cls) {
    for_each_kind([&](const char* kind, auto, auto, auto serialize, auto deserialize) {
        byte_methods(cls, kind, serialize, deserialize);
    });
}

}  // namespace ostrel::fhe
