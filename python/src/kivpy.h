// Shared by the module and the two precision copies of the binding.
#ifndef KIVPY_H
#define KIVPY_H

#include <pybind11/pybind11.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace kivpy {

// A fatal error of the library, raised in Python as kiv.KivError.
struct FatalError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Installed as the library's fatal-error handler: the error unwinds back to
// the binding instead of ending the interpreter.
[[noreturn]] inline void throwFatal(const char* msg) { throw FatalError(msg); }

// Raises what a failed write of the file at path returned: OSError with its
// errno, or the KeyboardInterrupt that Ctrl-C left set while it waited.
inline void raiseWriteError(int err, const std::string& path) {
    if (err == EINTR && PyErr_Occurred()) throw pybind11::error_already_set();
    if (err != 0) {
        errno = err;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        throw pybind11::error_already_set();
    }
}

// Registers one precision's tree class and functions on the module.
void registerF64(pybind11::module_& m);
void registerF32(pybind11::module_& m);

// Registers one precision's dynamic tree class (Dyn64, Dyn32).
void registerDynamicF64(pybind11::module_& m);
void registerDynamicF32(pybind11::module_& m);

// Registers one precision's pair searches (submodules pairs64, pairs32).
void registerPairsF64(pybind11::module_& m);
void registerPairsF32(pybind11::module_& m);

// Names the capsule through which the pair searches reach a tree's library
// object, one name per precision so that a tree cannot reach the wrong one.
inline const char* treeCapsuleName(bool single) { return single ? "kiv.tree32" : "kiv.tree64"; }

// What such a capsule holds: the library's tree and a reference to the
// Python object that owns it, so that no handle outlives its tree.
struct TreeHandle {
    void* tree;
    PyObject* owner;
};

inline pybind11::capsule treeHandle(void* tree, pybind11::handle owner, bool single) {
    TreeHandle* h = new TreeHandle{tree, owner.inc_ref().ptr()};
    try {
        return pybind11::capsule(h, treeCapsuleName(single), [](PyObject* cap) {
            auto* held =
                static_cast<TreeHandle*>(PyCapsule_GetPointer(cap, PyCapsule_GetName(cap)));
            if (held == nullptr) {
                PyErr_Clear();
                return;
            }
            Py_XDECREF(held->owner);
            delete held;
        });
    } catch (...) {
        owner.dec_ref();
        delete h;
        throw;
    }
}

// The bytes of an index file's pieces that are not a tree's own arrays (its
// header and node records), which the pieces' arrays keep alive. Nothing
// writes them once made, so they may be read where they lie.
struct IndexBytes {
    std::string data;
};

} // namespace kivpy

#endif
