// The entry point of the extension module ostrelfhe. pybind11's multi-phase initialisation: the
// version gate (the interpreter must be the version the module was compiled for) and the module
// definition come from its macro, and the execution step registers the classes, once per
// interpreter. Importing defines classes only: no engine, thread, device or file, no environment
// variable is read (OSTREL_SIMD is read when the kernels are first needed: an engine's construction),
// and neither numpy nor torch is imported.
#include <pybind11/pybind11.h>

#include "ostrel/python/lock_rules.h"
#include "ostrel/python/registration.h"

PYBIND11_MODULE(ostrelfhe, module, pybind11::multiple_interpreters::not_supported()) {
    ostrel::fhe::register_key_classes(module);
    ostrel::fhe::register_text_classes(module);
    ostrel::fhe::register_matrix_classes(module);
    ostrel::fhe::register_stream_class(module);
    ostrel::fhe::register_engine_class(module);
    ostrel::fhe::register_gl_bindings(module);
    // Threads still inside engine work when the interpreter exits must not take its lock back.
    pybind11::module_::import("atexit").attr("register")(
        pybind11::cpp_function([] { ostrel::fhe::ExitGate::instance().close(); }));
}
