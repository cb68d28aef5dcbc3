// The binding's Ctrl-C: the stop check it hands the library's thread loop
// (kivParallelFor) and its long calls.
#ifndef KIVPY_SIGNAL_WATCH_H
#define KIVPY_SIGNAL_WATCH_H

#include <pybind11/pybind11.h>

#include <chrono>

namespace kivpy {

// Looks for signals (Ctrl-C) every 20 ms, taking the interpreter lock to run
// their handlers; once a handler raises it answers true from then on, with
// the Python error set for the caller to raise. The library asks it on the
// caller's thread only, which has released the lock.
class SignalWatch {
public:
    // The check in the form the library takes.
    static bool check(void* self) { return static_cast<SignalWatch*>(self)->raised(); }

    bool raised() {
        if (raised_) return true;
        const clock::time_point now = clock::now();
        if (now < next_look_) return false;
        {
            pybind11::gil_scoped_acquire locked;
            raised_ = PyErr_CheckSignals() != 0;
        }
        next_look_ = clock::now() + std::chrono::milliseconds(20);
        return raised_;
    }
    // Whether a handler raised: the caller then raises the Python error.
    bool interrupted() const { return raised_; }

private:
    using clock = std::chrono::steady_clock;
    clock::time_point next_look_ = clock::now() + std::chrono::milliseconds(20);
    bool raised_ = false;
};

// Raises the Python error that stopped a call, once the lock is held again.
inline void raiseIfInterrupted(const SignalWatch& watch) {
    if (watch.interrupted()) throw pybind11::error_already_set();
}

} // namespace kivpy

#endif
