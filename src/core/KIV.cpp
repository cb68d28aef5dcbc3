// Core: points, distances, rectangles, half-spaces, the visit limit and
// error reporting.
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <new>

#include "kiv/kiv.h"

// Provides the basic operations on points and boxes: allocating, copying and freeing coordinates,
// squared distance, containment and half-space tests, plus the visit limit and error reporting.
// Rectangles own two points obtained from the point allocators and give them back on destruction.
// Bad sizes go to the error routine, which at the abort level does not return, so the allocators
// go on without a check of their own.
inline namespace KIV_PRECISION_NS {

const char* const KIVversion = KIV_VERSION_STRING;

std::atomic<int> KIVmaxPtsVisited{0};
// Each thread has its own count, so concurrent searches do not disturb one another, while the
// limit above is shared by all threads.
thread_local int KIVptsVisited = 0;

namespace {
std::atomic<KIVfatalHandler> fatal_handler{nullptr};
}

void kivMaxPtsVisit(int maxPts) { KIVmaxPtsVisited.store(maxPts, std::memory_order_relaxed); }

// Returns the handler that was in place, so a caller can put it back later.
KIVfatalHandler kivSetFatalHandler(KIVfatalHandler h) { return fatal_handler.exchange(h); }

void kivError(const char* msg, KIVerr level) {
    if (level == KIVabort) {
        KIVfatalHandler h = fatal_handler.load();
        // The handler may leave by throwing; if it returns, the message is still printed and the
        // process exits with status 1.
        if (h != nullptr) h(msg);
        std::cerr << "KIV: ERROR------->" << msg << "<-------------ERROR\n";
        std::cerr.flush();
        std::exit(1);
    }
    std::cerr << "KIV: WARNING----->" << msg << "<-------------WARNING\n";
}

// The result is the squared distance, with no root taken: (0,0) and (3,4) give 25.
KIVdist kivDist(int dim, KIVpoint p, KIVpoint q) {
    KIVdist dist = 0;
    for (int d = 0; d < dim; d++) {
        KIVcoord diff = p[d] - q[d];
        dist = dist + diff * diff;
    }
    return dist;
}

KIVpoint kivAllocPt(int dim, KIVcoord c) {
    if (dim < 0) kivError("Negative dimension", KIVabort);
    KIVpoint p = new KIVcoord[static_cast<std::size_t>(dim)];
    for (int i = 0; i < dim; i++) p[i] = c;
    return p;
}

// The pointer array carries one hidden slot in front of point 0 that holds
// the coordinate block, so an array of zero points can still be released.
KIVpointArray kivAllocPts(int n, int dim) {
    if (n < 0) kivError("Negative number of points", KIVabort);
    if (dim < 0) kivError("Negative dimension", KIVabort);
    const std::size_t nn = static_cast<std::size_t>(n), dd = static_cast<std::size_t>(dim);
    // Dividing the limit keeps the test itself from wrapping, as nn * dd could; dd is checked
    // first to avoid dividing by zero.
    if (dd != 0 && nn > std::numeric_limits<std::size_t>::max() / sizeof(KIVcoord) / dd)
        kivError("Too many coordinates to allocate", KIVabort);
    KIVpoint block = new KIVcoord[nn * dd];
    KIVpointArray slots;
    try {
        // One more slot for zero points, so that the pointer handed out lies
        // inside the allocation: leak checkers follow only such pointers.
        slots = new KIVpoint[nn == 0 ? 2 : nn + 1];
    } catch (...) {
        delete[] block;
        throw;
    }
    slots[0] = block;
    KIVpointArray pa = slots + 1;
    for (std::size_t i = 0; i < nn; i++) pa[i] = block + i * dd;
    return pa;
}

KIVpoint kivCopyPt(int dim, KIVpoint source) {
    KIVpoint p = kivAllocPt(dim);
    for (int i = 0; i < dim; i++) p[i] = source[i];
    return p;
}

void kivDeallocPt(KIVpoint& p) {
    if (p == nullptr) return;
    delete[] p;
    p = nullptr;
}

void kivDeallocPts(KIVpointArray& pa) {
    if (pa == nullptr) return;
    // Steps back to the hidden slot, so pa must be the exact pointer kivAllocPts returned.
    KIVpointArray slots = pa - 1;
    delete[] slots[0];
    delete[] slots;
    pa = nullptr;
}

void kivPrintPt(KIVpoint pt, int dim, std::ostream& out) {
    for (int j = 0; j < dim; j++) {
        if (j > 0) out << " ";
        out << pt[j];
    }
}

KIVorthRect::KIVorthRect(int dim, KIVcoord l, KIVcoord h) : lo(kivAllocPt(dim, l)), hi(nullptr) {
    try {
        hi = kivAllocPt(dim, h);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so lo is released
        // here.
        kivDeallocPt(lo);
        throw;
    }
}

KIVorthRect::KIVorthRect(int dim, KIVpoint l, KIVpoint h) : lo(kivCopyPt(dim, l)), hi(nullptr) {
    try {
        hi = kivCopyPt(dim, h);
    } catch (...) {
        kivDeallocPt(lo);
        throw;
    }
}

KIVorthRect::KIVorthRect(int dim, const KIVorthRect& r) : KIVorthRect(dim, r.lo, r.hi) {}

KIVorthRect::~KIVorthRect() {
    kivDeallocPt(lo);
    kivDeallocPt(hi);
}

// Both bounds are inclusive: a point on a face is inside.
KIVbool KIVorthRect::inside(int dim, const KIVcoord* q) {
    for (int i = 0; i < dim; i++) {
        if (q[i] < lo[i] || q[i] > hi[i]) return KIVfalse;
    }
    return KIVtrue;
}

void kivAssignRect(int dim, KIVorthRect& dest, const KIVorthRect& source) {
    for (int i = 0; i < dim; i++) {
        dest.lo[i] = source.lo[i];
        dest.hi[i] = source.hi[i];
    }
}

KIVorthHalfSpace::KIVorthHalfSpace() : cd(0), cv(0), sd(0) {}

KIVorthHalfSpace::KIVorthHalfSpace(int cdd, KIVcoord cvv, int sdd) : cd(cdd), cv(cvv), sd(sdd) {}

KIVbool KIVorthHalfSpace::out(KIVpoint q) const {
    // With cv 3 and sd 1, a coordinate of 2 gives -1 and is out; 3 gives 0 and is not. An sd of 0
    // puts no finite point out.
    return (q[cd] - cv) * static_cast<KIVcoord>(sd) < 0 ? KIVtrue : KIVfalse;
}

void KIVorthHalfSpace::project(KIVpoint& q) const {
    if (out(q)) q[cd] = cv;
}

} // inline namespace KIV_PRECISION_NS
