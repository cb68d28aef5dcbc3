// The compiled module kiv._kiv: both precisions of the library in one place.
#include "dump_file.h"
#include "kivpy.h"

#ifndef KIVPY_VERSION
#error "KIVPY_VERSION (the project version) must be defined by the build"
#endif

namespace py = pybind11;

// Fills the module at import: first the error type and the two helper classes that both precisions
// share, then the trees, pair searches and dynamic trees, whose double and single copies take
// separate names (pairs64 and pairs32, Dyn64 and Dyn32) to live side by side.
PYBIND11_MODULE(_kiv, m) {
    m.doc() = "Compiled core of the kiv package; use the kiv package, not this module.";
    m.attr("__version__") = KIVPY_VERSION;
    // With ValueError as its base, an except ValueError in Python catches it too; unregistered,
    // FatalError would surface as a RuntimeError.
    py::register_exception<kivpy::FatalError>(m, "KivError", PyExc_ValueError);
    py::class_<kivpy::DumpFile>(m, "DumpFile",
                                "A saved tree's file opened for kiv.load, read once.")
        .def(py::init<const std::string&>(), py::arg("path"))
        .def_property_readonly("header", &kivpy::DumpFile::header)
        .def("head", &kivpy::DumpFile::head, py::arg("n"))
        .def_property_readonly("regular", &kivpy::DumpFile::regular);
    // No constructor is bound, so Python cannot make one; Dyn::indexBytes needs the registration
    // for its py::cast, whose result owns the array's bytes.
    py::class_<kivpy::IndexBytes>(m, "IndexBytes",
                                  "The bytes of an index file's pieces made for a pickle.");
    kivpy::registerF64(m);
    kivpy::registerF32(m);
    kivpy::registerPairsF64(m);
    kivpy::registerPairsF32(m);
    // Comes after DumpFile, so that read_index's signature shows the Python class name.
    kivpy::registerDynamicF64(m);
    kivpy::registerDynamicF32(m);
}
