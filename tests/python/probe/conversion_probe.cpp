// ostrel_conversion_probe: a test-only module that reaches what the Engine methods are built
// from without an engine: the numpy and tensor conversions, the object-list argument, the engine
// lock, and key and text objects built directly (wrapped by ostrelfhe's own classes).
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <pybind11/complex.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "ostrel/ckks/core/level_scales.h"
#include "ostrel/ckks/engine/engine_factories.h"
#include "ostrel/data/automorphism_key.h"
#include "ostrel/data/bootstrap_keys.h"
#include "ostrel/data/encoded_matrix.h"
#include "ostrel/data/key_data.h"
#include "ostrel/data/long_text.h"
#include "ostrel/data/matrix_multiplication_key.h"
#include "ostrel/data/rotation_key.h"
#include "ostrel/params/ckks_parameters.h"
#include "ostrel/python/array_conversion.h"
#include "ostrel/python/lock_rules.h"
#include "ostrel/python/object_lists.h"
#include "ostrel/python/tensor_conversion.h"

#include <dlfcn.h>

#if !defined(OSTREL_REAL_CUDA)
#include "ostrel/cuda/emulated/runtime.h"
#include "ostrel/process/fork_handlers.h"
#endif

namespace py = pybind11;
using namespace pybind11::literals;
using namespace ostrel::fhe;

namespace {

constexpr int32_t probe_coeff_count = 16;

DataFields probe_fields(int level, bool complex) {
    DataFields fields;
    fields.flags = complex ? data_flag::complex : DataFlags{0};
    fields.level = static_cast<uint8_t>(level);
    fields.row_count = static_cast<uint8_t>(level + 1);
    fields.coeff_count = probe_coeff_count;
    fields.log_coeff_count = 4;
    fields.log_slot_count = 3;
    return fields;
}

FixedRotationKey* new_fixed_rotation_key(int delta, int level) {
    auto key = std::make_unique<KeySwitchingKey>(probe_fields(level, false), 2);
    auto [index_map, sign_map] = automorphism_maps(probe_coeff_count, delta);
    auto fixed = std::make_unique<FixedRotationKey>(key.get(), index_map.get(), sign_map.get(), delta);
    key.release();
    index_map.release();
    sign_map.release();
    return fixed.release();
}

RotationContext new_rotation_context(int delta, int level) {
    std::vector<int> entries(probe_coeff_count, delta);
    return {new_fixed_rotation_key(delta, level), new PermutationParameters2D(std::move(entries))};
}

// Contexts of the given deltas and the two switching keys of the small key at `level`; each
// transform has `stage_count` empty stage matrices.
template <class Key>
Key* new_bootstrap_key(const std::vector<int>& deltas, int level, int stage_count) {
    std::vector<RotationContext> contexts;
    for (int delta : deltas) contexts.push_back(new_rotation_context(delta, level));
    StageMatrices coeff_to_slot, slot_to_coeff;
    for (int i = 0; i < stage_count; ++i) {
        coeff_to_slot.push_back(new EncodedMatrix<UnitPlaintext>(8));
        slot_to_coeff.push_back(new EncodedMatrix<UnitPlaintext>(8));
    }
    auto* small = new SmallBootstrapKey(new KeySwitchingKey(probe_fields(level, false), 2),
                                        new KeySwitchingKey(probe_fields(level, false), 2));
    return new Key(stage_count, 0, contexts, std::move(coeff_to_slot), std::move(slot_to_coeff), small);
}

// A matrix of 8 diagonals (4 baby and 2 giant steps) at `level`, one unit at each (giant, baby).
template <class U>
EncodedMatrix<U>* new_matrix(int level, const std::vector<std::pair<int, int>>& places) {
    auto matrix = std::make_unique<EncodedMatrix<U>>(8);
    matrix->set_level(level);
    for (const auto& [giant, baby] : places) {
        auto unit = std::make_unique<U>(probe_fields(level, false), 1);
        matrix->set_diagonal(giant, baby, unit.get());
        unit.release();
    }
    return matrix.release();
}

// The values the engine would read through the view, in memory order.
py::list values_at(const TensorView& view) {
    py::list values;
    std::visit(
        [&](auto* data) {
            for (int64_t i = 0; i < view.count; ++i) values.append(data[i]);
        },
        view.data);
    return values;
}

// Counts what happens inside EngineLock: how many calls are inside at once, and whether Python
// threads ran while a call was inside.
struct LockProbe {
    EngineLock lock;
    std::atomic<int> inside{0};
    std::atomic<int> max_inside{0};
    std::atomic<int64_t> ticks{0};

    void enter() {
        const int now = ++inside;
        int seen = max_inside.load();
        while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {}
    }

    // Inside a releasing call: waits (up to the timeout) for a Python thread to tick.
    bool released_call(double timeout_seconds, double hold_seconds) {
        return lock.run<CallFamily::key_creation>([&] {
            enter();
            const int64_t start = ticks.load();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
            while (ticks.load() == start && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::this_thread::sleep_for(std::chrono::duration<double>(hold_seconds));
            --inside;
            return ticks.load() != start;
        });
    }

    // Inside a holding call: the number of ticks Python threads made meanwhile.
    int64_t held_call(double seconds) {
        return lock.run<CallFamily::encryption>([&] {
            enter();
            const int64_t start = ticks.load();
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            --inside;
            return ticks.load() - start;
        });
    }
};

#if !defined(OSTREL_REAL_CUDA)
// The same function in the emulated runtime linked into the extension module at `module_file`
// (each module carries its own runtime, with its own devices and fault counters): found by the
// symbol name of this module's copy.
template <class Function>
Function* twin_in(const std::string& module_file, Function* own) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(own), &info) == 0 || info.dli_sname == nullptr) {
        throw std::runtime_error("no symbol name for the probe's own runtime function");
    }
    void* module = dlopen(module_file.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (module == nullptr) throw std::runtime_error("the module is not loaded: " + module_file);
    void* twin = dlsym(module, info.dli_sname);
    dlclose(module);
    if (twin == nullptr) throw std::runtime_error(std::string("the module has no ") + info.dli_sname);
    return reinterpret_cast<Function*>(twin);
}
#endif

// What a configuration amounts to, read from the parameters it derives (nothing here builds an
// engine): the figures the engine table of the documentation prints.
py::dict parameter_facts(const CKKSConfig& config) {
    const CKKSParameters params(config);
    // Bits of a basis: its primes (with the special primes) and its powers of two.
    auto basis_bits = [&](int32_t id) {
        double bits = 0;
        for (uint64_t prime : params.moduli_values(id)) bits += std::log2(static_cast<double>(prime));
        for (int32_t power : params.flex_moduli(id)) bits += power;
        return bits;
    };
    // Keys live at the key level (compact presets: in its full key basis); a text may sit at the
    // max level, one extra prime above it, without the special primes.
    const int32_t key_id = params.full_key_moduli_id(params.level_moduli_id(params.key_level()));
    const int32_t top_id = params.level_moduli_id(params.max_level());
    double special_bits = 0;
    const auto& primes = params.primes();
    for (size_t i = primes.size() - static_cast<size_t>(params.special_prime_count()); i < primes.size(); ++i)
        special_bits += std::log2(static_cast<double>(primes[i]));
    return py::dict("preset"_a = static_cast<int>(params.scheme_preset()),
                    "log_coeff_count"_a = params.log_coeff_count(), "slot_count"_a = params.slot_count(),
                    "max_level"_a = params.user_max_level(), "key_level"_a = params.key_level(),
                    "scale_bit_length"_a = params.scale_bit_length(),
                    "special_prime_count"_a = params.special_prime_count(), "key_log_qp"_a = basis_bits(key_id),
                    "level_log_qp"_a = basis_bits(params.level_moduli_id(params.key_level())),
                    "top_log_q"_a = basis_bits(top_id) - special_bits, "bootstrap"_a = params.bootstrap(),
                    "multiparty"_a = params.multiparty(), "compact"_a = params.compact());
}

// Per level of a configuration (level 0 first): the primes of the level's basis, without special
// primes, and the level's scale and rescaled scale exactly, each as (mantissa, exponent) with
// scale = mantissa x 2^exponent: the figures that bound the values a text of that level can hold.
py::list level_facts(const CKKSConfig& config) {
    const CKKSParameters params(config);
    const LevelScaleTables scales = level_scale_tables(params);
    auto exact = [](long double x) {
        int exponent = 0;
        const long double fraction = std::frexp(x, &exponent);
        return py::make_tuple(static_cast<int64_t>(std::ldexp(fraction, 63)), exponent - 63);
    };
    py::list levels;
    const size_t count = scales.unrescaled.size();
    for (size_t l = 0; l < count; ++l) {
        const int32_t id = params.level_moduli_id(static_cast<int32_t>(l));
        std::vector<uint64_t> primes = params.moduli_values(id);
        primes.resize(static_cast<size_t>(params.chain_count(id, false)));
        // The tables run from the top level down.
        levels.append(py::dict("primes"_a = primes, "scale"_a = exact(scales.unrescaled[count - 1 - l]),
                               "rescaled_scale"_a = exact(scales.rescaled[count - 1 - l])));
    }
    return levels;
}

}  // namespace

PYBIND11_MODULE(ostrel_conversion_probe, m) {
#if !defined(OSTREL_REAL_CUDA)
    // The emulated device of another extension module (ostrelfhe.__file__): make its k-th launch (0),
    // copy (1) or allocation (2) fail, count its calls of a kind, count its live allocations.
    m.def(
        "inject_fault",
        [](const std::string& module_file, int kind, std::size_t k) {
            twin_in(module_file, &emulated::inject_fault)(static_cast<emulated::FaultKind>(kind), k);
        },
        "module_file"_a, "kind"_a, "k"_a);
    m.def(
        "calls_seen",
        [](const std::string& module_file, int kind) {
            return twin_in(module_file, &emulated::calls_seen)(static_cast<emulated::FaultKind>(kind));
        },
        "module_file"_a, "kind"_a);
    m.def(
        "live_allocations",
        [](const std::string& module_file, int device) {
            return twin_in(module_file, &emulated::live_allocations)(device);
        },
        "module_file"_a, "device"_a);
    // That module's fork generation, and the fork handlers its last fork ran: (layer, phase) in order.
    m.def(
        "fork_generation", [](const std::string& module_file) { return twin_in(module_file, &fork_generation)(); },
        "module_file"_a);
    m.def(
        "last_fork_runs",
        [](const std::string& module_file) {
            static constexpr const char* layers[] = {"exit gate", "emulated device", "host buffers"};
            static constexpr const char* phases[] = {"prepare", "parent", "child"};
            std::vector<std::pair<std::string, std::string>> out;
            for (const ForkHandlerRun& run : twin_in(module_file, &last_fork_runs)()) {
                out.emplace_back(layers[static_cast<int>(run.layer)], phases[static_cast<int>(run.phase)]);
            }
            return out;
        },
        "module_file"_a);
#endif
    py::module_::import("ostrelfhe");  // the classes of the objects made below

    // Overloads in the order of the Engine methods: the float64 form before the complex one.
    m.def(
        "pad",
        [](const RealArray& array, int64_t unit_length) {
            return py::make_tuple("float64", vector_to_numpy(buffer_to_padded_vector(array, unit_length)));
        },
        "array"_a, "unit_length"_a);
    m.def(
        "pad",
        [](const ComplexArray& array, int64_t unit_length) {
            return py::make_tuple("complex128", vector_to_numpy(buffer_to_padded_vector(array, unit_length)));
        },
        "array"_a, "unit_length"_a);
    m.def("pad_int64",
          [](const Int64Array& array, int64_t unit_length) { return buffer_to_padded_vector(array, unit_length); });
    m.def("pad_int64_as_double", [](const Int64Array& array, int64_t unit_length) {
        return vector_to_numpy(int64_buffer_to_padded_double_vector(array, unit_length));
    });
    m.def("padded_length", &padded_length);
    m.def("check_square_matrix", [](const RealArray& matrix, int32_t n) { check_square_matrix(matrix.source, n); });
    m.def("check_square_matrix", [](const ComplexArray& matrix, int32_t n) { check_square_matrix(matrix.source, n); });

    // Runs the input path of a tensor method and returns what the engine would read.
    m.def(
        "read_input_tensor",
        [](py::object tensor, bool gpu, int32_t device_id, int32_t slot_count, bool square) {
            const TensorTarget target{gpu, device_id, slot_count};
            if (square) {
                check_square_tensor(tensor, target);
            } else {
                check_tensor(tensor, target);
            }
            py::object prepared = prepare_tensor(tensor);
            const TensorView view = read_tensor(prepared, target);
            const char* kind = std::holds_alternative<double*>(view.data) ? "float64" : "complex128";
            return py::make_tuple(kind, values_at(view));
        },
        "tensor"_a, "gpu"_a = false, "device_id"_a = 0, "slot_count"_a = 8, "square"_a = false);
    // read_tensor alone, on a tensor the caller prepared (or pretends to have prepared).
    m.def(
        "read_prepared_tensor",
        [](py::object tensor) {
            const TensorView view = read_tensor(tensor, TensorTarget{});
            return py::make_tuple(std::holds_alternative<double*>(view.data) ? "float64" : "complex128", view.count);
        },
        "tensor"_a);
    // A new output tensor, written through the returned memory as the engine would: i or i + 2ij.
    m.def(
        "fill_output_tensor",
        [](int64_t count, bool complex) {
            OutputTensor out = empty_tensor(count, complex, TensorTarget{});
            std::visit(
                [&](auto* data) {
                    for (int64_t i = 0; i < count; ++i) {
                        if constexpr (std::is_same_v<decltype(data), double*>) {
                            data[i] = static_cast<double>(i);
                        } else {
                            data[i] = {static_cast<double>(i), 2.0 * static_cast<double>(i)};
                        }
                    }
                },
                out.data);
            return out.tensor;
        },
        "count"_a, "complex"_a);

    // The value-sequence forms of encrypt, in their order: real, then complex.
    m.def(
        "sequence_values", [](RealValues array) { return py::make_tuple("float64", values_of(std::move(array))); },
        "array"_a);
    m.def(
        "sequence_values",
        [](const std::vector<std::complex<double>>& array) { return py::make_tuple("complex128", array); }, "array"_a);

    m.def("to_numpy", [](const std::vector<double>& values) { return vector_to_numpy(values); });
    m.def("to_numpy", [](const std::vector<std::complex<double>>& values) { return vector_to_numpy(values); });

    // Objects of the module's classes, on the host.
    m.def(
        "make_secret_key", [](int level) { return new SecretKey(probe_fields(level, false), 1); }, "level"_a);
    m.def(
        "make_public_key", [](int level) { return new PublicKey(probe_fields(level, false), 2); }, "level"_a);
    m.def(
        "make_ciphertext",
        [](int units, int level, int polynomials, bool complex) {
            std::vector<std::unique_ptr<UnitCiphertext>> owned;
            std::vector<UnitCiphertext*> raw;
            for (int i = 0; i < units; ++i) {
                owned.push_back(std::make_unique<UnitCiphertext>(probe_fields(level, complex), polynomials));
                raw.push_back(owned.back().get());
            }
            auto text = std::make_unique<Ciphertext>(raw);
            for (auto& unit : owned) unit.release();
            return text.release();
        },
        "units"_a, "level"_a, "polynomials"_a = 2, "complex"_a = false);
    m.def(
        "make_plaintext",
        [](int units, int level) {
            std::vector<UnitPlaintext*> raw;
            for (int i = 0; i < units; ++i) raw.push_back(new UnitPlaintext(probe_fields(level, false), 1));
            return new Plaintext(raw);
        },
        "units"_a, "level"_a);
    m.def(
        "make_fixed_rotation_key", [](int delta, int level) { return new_fixed_rotation_key(delta, level); }, "delta"_a,
        "level"_a);
    m.def(
        "make_rotation_key",
        [](int level) {
            std::vector<FixedRotationKey*> keys{new_fixed_rotation_key(1, level), new_fixed_rotation_key(2, level)};
            return new RotationKey(std::move(keys));
        },
        "level"_a);
    m.def(
        "make_small_bootstrap_key",
        [](int level) {
            return new SmallBootstrapKey(new KeySwitchingKey(probe_fields(level, false), 2),
                                         new KeySwitchingKey(probe_fields(level, false), 2));
        },
        "level"_a);
    m.def("make_bootstrap_key", &new_bootstrap_key<BootstrapKey>, "deltas"_a, "level"_a, "stage_count"_a);
    m.def("make_lossy_bootstrap_key", &new_bootstrap_key<LossyBootstrapKey>, "deltas"_a, "level"_a, "stage_count"_a);
    m.def("make_merge_bootstrap_key", &new_bootstrap_key<MergeBootstrapKey>, "deltas"_a, "level"_a, "stage_count"_a);
    m.def(
        "make_matrix_multiplication_key",
        [](const std::vector<int>& deltas, int level) {
            std::vector<RotationContext> contexts;
            for (int delta : deltas) contexts.push_back(new_rotation_context(delta, level));
            return new MatrixMultiplicationKey(contexts);
        },
        "deltas"_a, "level"_a);
    m.def("move_bootstrap_key_to_device", [](BootstrapKey& key, int32_t device_id) { key.to_cuda(device_id); });
    m.def("make_plain_matrix", &new_matrix<UnitPlaintext>, "level"_a, "places"_a);
    m.def("make_light_plain_matrix", &new_matrix<UnitLightPlaintext>, "level"_a, "places"_a);
    m.def("move_to_device", [](SecretKey& key, int32_t device_id) { key.to_cuda(device_id); });
    m.def("move_to_device", [](PlainMatrix& matrix, int32_t device_id) { matrix.to_cuda(device_id); });
    m.def(
        "secret_key_count", [](const ObjectList<SecretKey>& keys) { return keys.items.size(); }, "keys"_a);

    // The parameters each Engine(...) form would pick, without building the engine.
    m.def(
        "flags_facts",
        [](std::optional<int64_t> slot_count, bool use_bootstrap, bool use_multiparty, bool to_14, bool to_17,
           bool compact) {
            return parameter_facts(flags_config("cpu", slot_count,
                                                {.use_bootstrap = use_bootstrap,
                                                 .use_multiparty = use_multiparty,
                                                 .use_bootstrap_to_14_levels = to_14,
                                                 .use_bootstrap_to_17_levels = to_17,
                                                 .compact = compact}));
        },
        "slot_count"_a = py::none(), "use_bootstrap"_a = false, "use_multiparty"_a = false,
        "use_bootstrap_to_14_levels"_a = false, "use_bootstrap_to_17_levels"_a = false, "compact"_a = false);
    m.def(
        "max_level_facts",
        [](int32_t max_level, std::optional<int64_t> slot_count, bool use_multiparty, bool compact) {
            return parameter_facts(
                slot_count ? slot_count_and_max_level_config(*slot_count, max_level, "cpu", use_multiparty, compact)
                           : max_level_engine_config(max_level, "cpu", use_multiparty, compact));
        },
        "max_level"_a, "slot_count"_a = py::none(), "use_multiparty"_a = false, "compact"_a = false);
    m.def(
        "log_sizes_facts",
        [](int32_t log_coeff_count, int32_t special_prime_count, std::optional<int32_t> log_slot_count,
           bool use_multiparty, bool compact) {
            return parameter_facts(
                log_sizes_config(log_coeff_count, special_prime_count, "cpu", log_slot_count, use_multiparty, compact));
        },
        "log_coeff_count"_a, "special_prime_count"_a, "log_slot_count"_a = py::none(), "use_multiparty"_a = false,
        "compact"_a = false);

    m.def(
        "level_facts",
        [](std::optional<int32_t> max_level, std::optional<int64_t> slot_count) {
            if (!max_level) return level_facts(flags_config("cpu", slot_count, {}));
            if (slot_count)
                return level_facts(slot_count_and_max_level_config(*slot_count, *max_level, "cpu", false, false));
            return level_facts(max_level_engine_config(*max_level, "cpu", false, false));
        },
        "max_level"_a = py::none(), "slot_count"_a = py::none());

    py::class_<LockProbe>(m, "LockProbe")
        .def(py::init<>())
        .def("released_call", &LockProbe::released_call, "timeout"_a, "hold"_a = 0.0)
        .def("held_call", &LockProbe::held_call, "seconds"_a)
        .def("tick", [](LockProbe& probe) { ++probe.ticks; })
        .def_property_readonly("max_inside", [](const LockProbe& probe) { return probe.max_inside.load(); });
}
