// The shared empty leaf: made by the first tree, released by kivClose once
// no tree holds it.
#include <mutex>

#include "tree/nodes.h"

inline namespace KIV_PRECISION_NS {

namespace {
KIVidx IDX_TRIVIAL[] = {0};
std::mutex trivial_mutex;
// Trees alive, each holding the shared empty leaf. The parts of a program may
// use the library independently, so one part's kivClose cannot know that no
// other part holds or is building a tree: the leaf is released only once
// none is left, by the last tree to go when kivClose came first.
long trivial_holders = 0;
bool close_requested = false;

void kivFreeTrivial() {
    delete KD_TRIVIAL;
    KD_TRIVIAL = nullptr;
    close_requested = false;
}
} // namespace

KIVkd_leaf* KD_TRIVIAL = nullptr;

void kivHoldTrivial() {
    std::lock_guard<std::mutex> lock(trivial_mutex);
    if (KD_TRIVIAL == nullptr) KD_TRIVIAL = new KIVkd_leaf(0, IDX_TRIVIAL);
    trivial_holders++;
}

void kivReleaseTrivial() {
    std::lock_guard<std::mutex> lock(trivial_mutex);
    if (--trivial_holders == 0 && close_requested) kivFreeTrivial();
}

void kivClose() {
    std::lock_guard<std::mutex> lock(trivial_mutex);
    if (trivial_holders > 0)
        close_requested = true;
    else if (KD_TRIVIAL != nullptr)
        kivFreeTrivial();
}

} // inline namespace KIV_PRECISION_NS
