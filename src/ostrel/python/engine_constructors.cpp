// The four constructor forms of Engine, tried in this order: by feature flags (and an optional
// slot count), by a maximum level, by a slot count and a maximum level, by the ring's log sizes.
// Construction computes every table of the engine with the interpreter lock held.
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "ostrel/ckks/engine/ckks_engine.h"
#include "ostrel/ckks/engine/engine_factories.h"
#include "ostrel/params/bit_budget.h"
#include "ostrel/python/emulated_device_warning.h"
#include "ostrel/python/engine_methods.h"

namespace py = pybind11;

namespace ostrel::fhe {

namespace {

using OptionalInt = std::optional<int32_t>;

// The sentence the compact warning and the constructor's docstring share. Its figures are the
// library's security table (kModulusBitLimit), which every flat preset is built within.
#define OSTREL_COMPACT_SENTENCE                                                                                   \
    "compact=True from log N 14 up makes keys whose modulus is above the library's 128-bit security table of "  \
    "total modulus bits (214, 430, 868, 1747 and 3523 bits for log N 13 to 17), and the engine warns "           \
    "(UserWarning); the same form without compact=True gives a flat preset of the same ring within the table."

// Bits of the basis keys are made in (on compact presets with one power of two per extension group).
double key_modulus_bits(const CKKSParameters& params) {
    // The id of the full key basis is derived from the moduli of the key level, and the same id
    // then looks up both the primes and the powers of two, so the two sums describe one basis.
    const int32_t id = params.full_key_moduli_id(params.level_moduli_id(params.key_level()));
    // The size is added up as logarithms because the product of the moduli runs to hundreds of
    // bits and fits no built-in integer.
    double bits = 0;
    for (uint64_t prime : params.moduli_values(id)) bits += std::log2(static_cast<double>(prime));
    // These entries are exponents already, so they are added without a logarithm: primes near 2^40
    // and 2^41 with a power of 30 give about 111 bits.
    for (int32_t power : params.flex_moduli(id)) bits += power;
    return bits;
}

// A compact preset whose keys are above the bound builds (stored objects rely on it) but warns.
void warn_if_below_security(const CKKSEngine& engine) {
    // The reference points into the engine, which the caller keeps alive for the whole check.
    const CKKSParameters& params = engine.parameters();
    if (!params.compact()) return;
    const int32_t log_n = params.log_coeff_count();
    // Keeps the table index below between 0 and 4. A ring size outside 13 to 17 has no bound to
    // compare with and returns without a warning.
    if (log_n < 13 || log_n > 17) return;
    const double bits = key_modulus_bits(params);
    // The table starts at log N 13, so log N 14 reads index 1, the 430-bit entry.
    const int bound = kModulusBitLimit[static_cast<size_t>(log_n - 13)];
    // Compares the unrounded sum, and a key exactly at the bound does not warn.
    if (bits <= bound) return;
    // Rounding up keeps the text consistent with the test above: 430.2 bits against a bound of 430
    // is reported as 431, where rounding down would print 430 as above 430.
    const std::string message = "This compact engine (log N " + std::to_string(log_n) + ") has keys of " +
                                std::to_string(static_cast<int>(std::ceil(bits))) + " modulus bits, above the " +
                                std::to_string(bound) + "-bit bound: " + OSTREL_COMPACT_SENTENCE;
    // PyErr_WarnEx returns nonzero when the user's filters turn the warning into an error, and the
    // Python exception is then already set. Throwing error_already_set carries it out and makes
    // the constructor fail; returning normally would leave an exception pending behind a finished
    // object. The call needs the interpreter lock, which construction holds.
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) != 0) throw py::error_already_set();
}

// A null engine leaves the handle null too, which pybind11 reports as a TypeError.
std::unique_ptr<EngineHandle> hold(std::unique_ptr<CKKSEngine> engine) {
    // All four constructor forms pass their result through here, so this test guards the
    // dereferences below for each of them.
    if (!engine) return nullptr;
    // Runs while the unique_ptr still owns the engine: if the warning is raised as an error, the
    // engine is freed and no handle is made.
    warn_if_below_security(*engine);
    // Read before the move below, after which engine is null.
    const std::string mode = engine->mode();
    if (mode == "gpu" || mode == "async gpu") warn_once_if_emulated_device();
    return std::make_unique<EngineHandle>(std::move(engine));
}

// The braces fill EngineTail by position. The first four values share one type, so exchanging two
// of them would compile and silently set the wrong option; keep this order in step with the struct
// and with tail_arguments.
EngineTail tail(OptionalInt thread_count, OptionalInt cuda_ntt_thread_count, OptionalInt cuda_random_thread_count,
                OptionalInt cuda_grid_size_multiplier, int32_t device_id) {
    return {thread_count, cuda_ntt_thread_count, cuda_random_thread_count, cuda_grid_size_multiplier, device_id};
}

// The keywords every form ends with.
auto tail_arguments() {
    // A None default reaches the lambdas as an empty optional, through the casters of
    // pybind11/stl.h, which keeps "not given" distinct from 0. device_id is a plain integer with
    // default 0 and does not accept None.
    return std::make_tuple(py::arg("thread_count") = py::none(), py::arg("cuda_ntt_thread_count") = py::none(),
                           py::arg("cuda_random_thread_count") = py::none(),
                           py::arg("cuda_grid_size_multiplier") = py::none(), py::arg("device_id") = 0);
}

// The docstring of __init__, given with the first form so that help() shows it once above the four
// signatures.
constexpr const char* kInitDoc =
    "A CKKS engine. Four forms, tried in this order:\n"
    "  Engine(mode=\"cpu\", slot_count=None, use_bootstrap=False, use_multiparty=False,\n"
    "         use_bootstrap_to_14_levels=False, use_bootstrap_to_17_levels=False, compact=False, ...)\n"
    "      parameters from the flags: Engine() is log N 14, 8192 slots, max level 7; a bootstrap flag\n"
    "      gives log N 16; slot_count uses fewer slots of the same ring (a plain matrix is\n"
    "      slot_count x slot_count, so a small model wants a small slot_count).\n"
    "  Engine(max_level, mode=\"cpu\", use_multiparty=False, compact=False, ...)\n"
    "      the smallest ring that holds max_level levels (up to 77; 36 when compact).\n"
    "  Engine(slot_count, max_level, mode=\"cpu\", use_multiparty=False, compact=False, ...)\n"
    "      as above, with slot_count slots.\n"
    "  Engine(log_coeff_count, special_prime_count, mode=\"cpu\", log_slot_count=None, ...)\n"
    "      the ring size (log N, 13 to 17) and special prime count given directly.\n"
    "mode is \"cpu\", \"parallel\" (thread_count workers), \"gpu\" or \"async gpu\" (device_id,\n"
    "cuda_ntt_thread_count, cuda_random_thread_count, cuda_grid_size_multiplier); every mode gives the\n"
    "same results as \"cpu\".\n" OSTREL_EMULATED_DEVICE_SENTENCE "\n"
    "slot_count and max_level tell what was chosen.\n"
    "The flags take what a Python bool takes (True, False, 0, 1, None, numpy.bool_ ...), but never a\n"
    "number that is no integer (1.5).\n" OSTREL_COMPACT_SENTENCE;

}  // namespace

// The forms are told apart by argument types and keywords, so both the order of the four
// definitions and the position of mode in each decide which one a call reaches.
void register_engine_constructors(EngineClass& cls) {
    // The names bind by position and must follow the order in tail_arguments. The same five
    // objects are handed to all four definitions, always last, as the lambdas' parameters are.
    auto [thread_count, ntt_threads, random_threads, grid_multiplier, device_id] = tail_arguments();

    // Mode comes first and must be a string, so Engine() and Engine("gpu") land here while
    // Engine(10) fails the conversion and goes on to the next form.
    cls.def(py::init([](const std::string& mode, OptionalInt slot_count, StrictBool use_bootstrap,
                        StrictBool use_multiparty, StrictBool use_bootstrap_to_14_levels,
                        StrictBool use_bootstrap_to_17_levels, StrictBool compact, OptionalInt thread_count,
                        OptionalInt cuda_ntt_thread_count, OptionalInt cuda_random_thread_count,
                        OptionalInt cuda_grid_size_multiplier, int32_t device_id) {
                // Widens the optional to 64 bits by hand. None stays empty, but an explicit 0 is
                // passed on as 0 and not treated as missing.
                std::optional<int64_t> slots;
                if (slot_count) slots = *slot_count;
                return hold(engine_from_flags(mode, slots, use_bootstrap, use_multiparty, use_bootstrap_to_14_levels,
                                              use_bootstrap_to_17_levels, compact,
                                              tail(thread_count, cuda_ntt_thread_count, cuda_random_thread_count,
                                                   cuda_grid_size_multiplier, device_id)));
            }),
            kInitDoc, py::arg("mode") = "cpu", py::arg("slot_count") = py::none(), py::arg("use_bootstrap") = false,
            py::arg("use_multiparty") = false, py::arg("use_bootstrap_to_14_levels") = false,
            py::arg("use_bootstrap_to_17_levels") = false, py::arg("compact") = false, thread_count, ntt_threads,
            random_threads, grid_multiplier, device_id);

    // Engine(10) takes 10 as max_level. With two bare integers, as in Engine(4096, 10), the second
    // would have to be mode, which is a string, so this form is skipped.
    cls.def(
        py::init([](int32_t max_level, const std::string& mode, StrictBool use_multiparty, StrictBool compact,
                    OptionalInt thread_count, OptionalInt cuda_ntt_thread_count, OptionalInt cuda_random_thread_count,
                    OptionalInt cuda_grid_size_multiplier, int32_t device_id) {
            return hold(engine_from_max_level(max_level, mode, use_multiparty, compact,
                                              tail(thread_count, cuda_ntt_thread_count, cuda_random_thread_count,
                                                   cuda_grid_size_multiplier, device_id)));
        }),
        py::arg("max_level"), py::arg("mode") = "cpu", py::arg("use_multiparty") = false, py::arg("compact") = false,
        thread_count, ntt_threads, random_threads, grid_multiplier, device_id);

    // Engine(4096, 10) arrives here as slot_count 4096 and max_level 10. Both are integers, so
    // exchanged positional values still match and are passed to the factory as given.
    cls.def(
        py::init([](int32_t slot_count, int32_t max_level, const std::string& mode, StrictBool use_multiparty,
                    StrictBool compact, OptionalInt thread_count, OptionalInt cuda_ntt_thread_count,
                    OptionalInt cuda_random_thread_count, OptionalInt cuda_grid_size_multiplier, int32_t device_id) {
            return hold(
                engine_from_slot_count_and_max_level(slot_count, max_level, mode, use_multiparty, compact,
                                                     tail(thread_count, cuda_ntt_thread_count, cuda_random_thread_count,
                                                          cuda_grid_size_multiplier, device_id)));
        }),
        py::arg("slot_count"), py::arg("max_level"), py::arg("mode") = "cpu", py::arg("use_multiparty") = false,
        py::arg("compact") = false, thread_count, ntt_threads, random_threads, grid_multiplier, device_id);

    // Two bare integers are already taken by the form above: Engine(15, 3) means 15 slots and
    // level 3. A keyword unique to this form is what selects it, as in Engine(log_coeff_count=15,
    // special_prime_count=3).
    cls.def(
        py::init([](int32_t log_coeff_count, int32_t special_prime_count, const std::string& mode,
                    OptionalInt log_slot_count, StrictBool use_multiparty, StrictBool compact, OptionalInt thread_count,
                    OptionalInt cuda_ntt_thread_count, OptionalInt cuda_random_thread_count,
                    OptionalInt cuda_grid_size_multiplier, int32_t device_id) {
            // log_slot_count is handed over as the optional it arrived in, so leaving it out is
            // passed to the factory as an empty value.
            return hold(engine_from_log_sizes(log_coeff_count, special_prime_count, mode, log_slot_count,
                                              use_multiparty, compact,
                                              tail(thread_count, cuda_ntt_thread_count, cuda_random_thread_count,
                                                   cuda_grid_size_multiplier, device_id)));
        }),
        py::arg("log_coeff_count"), py::arg("special_prime_count"), py::arg("mode") = "cpu",
        py::arg("log_slot_count") = py::none(), py::arg("use_multiparty") = false, py::arg("compact") = false,
        thread_count, ntt_threads, random_threads, grid_multiplier, device_id);
}

}  // namespace ostrel::fhe
