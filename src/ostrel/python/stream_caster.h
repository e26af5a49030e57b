// The conversions of a Stream argument, shared by every file that takes one (the class itself and
// the device transfer methods): a Stream whose constructor never ran is a TypeError, whether it
// is taken as the CudaDevice or as its shared holder.
#pragma once

#include <memory>
#include <string>
#include <typeinfo>

#include <pybind11/pybind11.h>

#include "ostrel/cuda/cuda_device.h"
#include "ostrel/python/instance_state.h"

template <>
struct pybind11::detail::type_caster<ostrel::fhe::CudaDevice>
    : pybind11::detail::constructed_instance_caster<ostrel::fhe::CudaDevice> {};

template <>
class pybind11::detail::type_caster<std::shared_ptr<ostrel::fhe::CudaDevice>>
    : public pybind11::detail::copyable_holder_caster<ostrel::fhe::CudaDevice,
                                                      std::shared_ptr<ostrel::fhe::CudaDevice>> {
public:
    bool load(handle source, bool convert) {
        if (source && !ostrel::fhe::is_constructed(source, typeid(ostrel::fhe::CudaDevice))) {
            throw type_error(std::string(Py_TYPE(source.ptr())->tp_name) +
                             ": the object was not initialised by its constructor.");
        }
        return copyable_holder_caster::load(source, convert);
    }
};
