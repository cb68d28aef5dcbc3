// The compiled module kiv._kiv: both precisions of the library in one place.
#include "dump_file.h"
#include "kivpy.h"

#ifndef KIVPY_VERSION
#error "KIVPY_VERSION (the project version) must be defined by the build"
#endif

namespace py = pybind11;

PYBIND11_MODULE(_kiv, m) {
    m.doc() = "Compiled core of the kiv package; use the kiv package, not this module.";
    m.attr("__version__") = KIVPY_VERSION;
    py::register_exception<kivpy::FatalError>(m, "KivError", PyExc_ValueError);
    py::class_<kivpy::DumpFile>(m, "DumpFile", "A dump file opened for kiv.load, read once.")
        .def(py::init<const std::string&>(), py::arg("path"))
        .def_property_readonly("header", &kivpy::DumpFile::header);
    kivpy::registerF64(m);
    kivpy::registerF32(m);
    kivpy::registerPairsF64(m);
    kivpy::registerPairsF32(m);
    kivpy::registerDynamicF64(m);
    kivpy::registerDynamicF32(m);
}
