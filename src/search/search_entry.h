// What every search entry does around its descent: the answer written from
// the k-best list. Internal to the library.
#ifndef KIV_SEARCH_SEARCH_ENTRY_H
#define KIV_SEARCH_SEARCH_ENTRY_H

#include "kiv/kiv.h"
#include "search/k_best.h"

inline namespace KIV_PRECISION_NS {

/// Writes the k slots of the answer from best, nearest first; slots past the
/// list's pairs get KIV_NULL_IDX and KIV_DIST_INF. Either array may be null.
inline void kivWriteAnswer(const KIVkBest& best, int k, KIVidxArray nbrIdx, KIVdistArray nbrDist) {
    for (int i = 0; i < k; i++) {
        if (nbrDist != nullptr) nbrDist[i] = best.keyAt(i);
        if (nbrIdx != nullptr) nbrIdx[i] = best.infoAt(i);
    }
}

} // inline namespace KIV_PRECISION_NS

#endif
