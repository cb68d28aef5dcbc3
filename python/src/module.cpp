// The compiled module kiv._kiv: both precisions of the library in one place.
#include "kivpy.h"

namespace py = pybind11;

PYBIND11_MODULE(_kiv, m) {
    m.doc() = "Compiled core of the kiv package; use the kiv package, not this module.";
    py::register_exception<kivpy::FatalError>(m, "KivError", PyExc_ValueError);
    kivpy::registerF64(m);
    kivpy::registerF32(m);
    kivpy::registerPairsF64(m);
    kivpy::registerPairsF32(m);
}
