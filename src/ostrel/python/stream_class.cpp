// Stream: a CUDA device and a stream of its own, shared with the data placed on it and the
// engine lanes that use it.
#include <memory>

#include <pybind11/pybind11.h>

#include "ostrel/cuda/cuda_device.h"
#include "ostrel/python/registration.h"
// Stream's members take their self through these conversions, so a Stream made by
// Stream.__new__(Stream) is a TypeError for them.
#include "ostrel/python/stream_caster.h"

namespace py = pybind11;

namespace ostrel::fhe {

void register_stream_class(py::module_& module) {
    py::class_<CudaDevice, std::shared_ptr<CudaDevice>>(module, "Stream")
        // Selects the device on the calling thread and creates the stream; "CUDA Error: ..." on
        // failure. Cheap, so the interpreter lock stays held.
        .def(py::init([](int device_id) { return std::make_shared<CudaDevice>(device_id); }), py::arg("device_id") = 0)
        // Waits for the stream with the interpreter lock held, unlike Engine.sync.
        .def("sync", &CudaDevice::sync, "Waits until the work queued on this stream is done.")
        .def_readonly("device_id", &CudaDevice::device_id);
}

}  // namespace ostrel::fhe
