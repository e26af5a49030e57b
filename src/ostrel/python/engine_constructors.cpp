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
        py::arg("mode") = "cpu", py::arg("slot_count") = py::none(), py::arg("use_bootstrap") = false,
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
