// Shared by the module and the two precision copies of the binding.
#ifndef KIVPY_H
#define KIVPY_H

#include <pybind11/pybind11.h>

#include <stdexcept>

namespace kivpy {

// A fatal error of the library, raised in Python as kiv.KivError.
struct FatalError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Installed as the library's fatal-error handler: the error unwinds back to
// the binding instead of ending the interpreter.
[[noreturn]] inline void throwFatal(const char* msg) { throw FatalError(msg); }

// Registers one precision's tree class and functions on the module.
void registerF64(pybind11::module_& m);
void registerF32(pybind11::module_& m);

// Registers one precision's pair searches (submodules pairs64, pairs32).
void registerPairsF64(pybind11::module_& m);
void registerPairsF32(pybind11::module_& m);

// Names the capsule through which the pair searches reach a tree's library
// object, one name per precision so that a tree cannot reach the wrong one.
inline const char* treeCapsuleName(bool single) { return single ? "kiv.tree32" : "kiv.tree64"; }

} // namespace kivpy

#endif
