// The four constructor forms of Engine, tried in this order: by feature flags (and an optional
// slot count), by a maximum level, by a slot count and a maximum level, by the ring's log sizes.
// Construction computes every table of the engine with the interpreter lock held.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "ostrel/ckks/engine/engine_factories.h"
#include "ostrel/python/engine_methods.h"

namespace py = pybind11;

namespace ostrel::fhe {

namespace {

using OptionalInt = std::optional<int32_t>;

// A null engine leaves the handle null too, which pybind11 reports as a TypeError.
std::unique_ptr<EngineHandle> hold(std::unique_ptr<CKKSEngine> engine) {
    if (!engine) return nullptr;
    return std::make_unique<EngineHandle>(std::move(engine));
}

EngineTail tail(OptionalInt thread_count, OptionalInt cuda_ntt_thread_count, OptionalInt cuda_random_thread_count,
                OptionalInt cuda_grid_size_multiplier, int32_t device_id) {
    return {thread_count, cuda_ntt_thread_count, cuda_random_thread_count, cuda_grid_size_multiplier, device_id};
}

// The keywords every form ends with.
auto tail_arguments() {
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
    "same results as \"cpu\". slot_count and max_level tell what was chosen.";

}  // namespace

void register_engine_constructors(EngineClass& cls) {
    auto [thread_count, ntt_threads, random_threads, grid_multiplier, device_id] = tail_arguments();

    cls.def(
        py::init([](const std::string& mode, OptionalInt slot_count, bool use_bootstrap, bool use_multiparty,
                    bool use_bootstrap_to_14_levels, bool use_bootstrap_to_17_levels, bool compact,
                    OptionalInt thread_count, OptionalInt cuda_ntt_thread_count, OptionalInt cuda_random_thread_count,
                    OptionalInt cuda_grid_size_multiplier, int32_t device_id) {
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

    cls.def(
        py::init([](int32_t max_level, const std::string& mode, bool use_multiparty, bool compact,
                    OptionalInt thread_count, OptionalInt cuda_ntt_thread_count, OptionalInt cuda_random_thread_count,
                    OptionalInt cuda_grid_size_multiplier, int32_t device_id) {
            return hold(engine_from_max_level(max_level, mode, use_multiparty, compact,
                                              tail(thread_count, cuda_ntt_thread_count, cuda_random_thread_count,
                                                   cuda_grid_size_multiplier, device_id)));
        }),
        py::arg("max_level"), py::arg("mode") = "cpu", py::arg("use_multiparty") = false, py::arg("compact") = false,
        thread_count, ntt_threads, random_threads, grid_multiplier, device_id);

    cls.def(
        py::init([](int32_t slot_count, int32_t max_level, const std::string& mode, bool use_multiparty, bool compact,
                    OptionalInt thread_count, OptionalInt cuda_ntt_thread_count, OptionalInt cuda_random_thread_count,
                    OptionalInt cuda_grid_size_multiplier, int32_t device_id) {
            return hold(
                engine_from_slot_count_and_max_level(slot_count, max_level, mode, use_multiparty, compact,
                                                     tail(thread_count, cuda_ntt_thread_count, cuda_random_thread_count,
                                                          cuda_grid_size_multiplier, device_id)));
        }),
        py::arg("slot_count"), py::arg("max_level"), py::arg("mode") = "cpu", py::arg("use_multiparty") = false,
        py::arg("compact") = false, thread_count, ntt_threads, random_threads, grid_multiplier, device_id);

    cls.def(py::init([](int32_t log_coeff_count, int32_t special_prime_count, const std::string& mode,
                        OptionalInt log_slot_count, bool use_multiparty, bool compact, OptionalInt thread_count,
                        OptionalInt cuda_ntt_thread_count, OptionalInt cuda_random_thread_count,
                        OptionalInt cuda_grid_size_multiplier, int32_t device_id) {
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
