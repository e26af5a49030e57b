// The two GLEngine(...) forms: the default block shape, or a given shape (depth count, n, n). Only
// "cpu" and "gpu" are GL modes; the thread count, grid size multiplier and device id belong to "gpu"
// and are ignored in "cpu". Construction computes the engine's tables with the interpreter lock held.
#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "ostrel/gl/morvo_config.h"
#include "ostrel/python/emulated_device_warning.h"
#include "ostrel/python/gl/gl_methods.h"

namespace py = pybind11;

namespace ostrel::fhe {

namespace {

// The "gpu" thread count when none is given.
constexpr int32_t default_gpu_thread_count = 512;

std::unique_ptr<MorvoEngine> build_gl_engine(MorvoConfig& config, const std::string& mode, int32_t thread_count,
                                             int32_t cuda_grid_size_multiplier, int32_t device_id) {
    if (mode == "cpu") {
        config.mode = morvo_mode::cpu;
    } else if (mode == "gpu") {
        config.cuda_grid_size_multiplier = cuda_grid_size_multiplier;
        config.mode = morvo_mode::gpu;
        config.thread_count = thread_count == 0 ? default_gpu_thread_count : thread_count;
        config.device_ids = {device_id};
    } else {
        throw std::runtime_error("Not supported mode");
    }
    auto engine = create_morvo_engine(config);  // validates before anything is built
    if (mode == "gpu") warn_once_if_emulated_device();
    return engine;
}

std::unique_ptr<GLEngineHandle> hold(std::unique_ptr<MorvoEngine> engine) {
    return std::make_unique<GLEngineHandle>(std::move(engine));
}

}  // namespace

void register_gl_engine_constructors(GLEngineClass& cls) {
    cls.def(py::init([](const std::string& mode, int32_t thread_count, int32_t cuda_grid_size_multiplier,
                        int32_t device_id) {
                MorvoConfig config;
                return hold(build_gl_engine(config, mode, thread_count, cuda_grid_size_multiplier, device_id));
            }),
            py::arg("mode") = "cpu", py::arg("thread_count") = 0, py::arg("cuda_grid_size_multiplier") = -1,
            py::arg("device_id") = 0);
    cls.def(py::init([](const std::array<int32_t, 3>& shape, const std::string& mode, int32_t thread_count,
                        int32_t cuda_grid_size_multiplier, int32_t device_id) {
                MorvoConfig config = MorvoConfig::from_shape(shape);
                return hold(build_gl_engine(config, mode, thread_count, cuda_grid_size_multiplier, device_id));
            }),
            py::arg("shape"), py::arg("mode") = "cpu", py::arg("thread_count") = 0,
            py::arg("cuda_grid_size_multiplier") = -1, py::arg("device_id") = 0);
}

}  // namespace ostrel::fhe
