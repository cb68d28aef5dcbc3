// What a KIVdyn_tree holds: its state and the lock over it. Internal to the
// library.
#ifndef KIV_DYN_IMPL_H
#define KIV_DYN_IMPL_H

#include "dynamic/dyn_index.h"
#include "dynamic/dyn_lock.h"
#include "kiv/dyn_tree.h"

inline namespace KIV_PRECISION_NS {

struct KIVdyn_tree::Impl {
    Impl(int dd, int bs, KIVsplitRule split) : index(dd, bs, split, true, KIVdynTuning()) {}
    // Searches hold it shared, updates alone.
    mutable KIVdynLock lock;
    KIVdynIndex index;
};

} // inline namespace KIV_PRECISION_NS

#endif
