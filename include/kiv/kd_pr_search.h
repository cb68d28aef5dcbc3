// State of the priority search in progress (one per thread). Internal.
#ifndef KIV_KD_PR_SEARCH_H
#define KIV_KD_PR_SEARCH_H

#include "kiv/box_queue.h"
#include "kiv/k_best.h"
#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

extern thread_local int KIVprDim;              ///< dimension of the tree searched
extern thread_local KIVpoint KIVprQ;           ///< the query
extern thread_local double KIVprMaxErr;        ///< (1 + eps)^2
extern thread_local KIVpointArray KIVprPts;    ///< the tree's points
extern thread_local const KIVcoord* KIVprBlock; ///< their block, or null
extern thread_local KIVboxQueue* KIVprBoxPQ;   ///< cells waiting to be visited
extern thread_local KIVkBest* KIVprPointMK;    ///< the k best so far

/// A queued cell's gaps (see cell_bound.h) as a chain of records: those of
/// the cell of record `parent` (-1: the tree's box) with the gap along cd
/// raised to gap. A cell queued by a cut adds one record, a shrink's inner
/// box one per face that the query lies outside of.
struct KIVprGapRec {
    int parent;
    int cd;
    KIVcoord gap;
};
/// This search's records, in one place so that a node reaches them at once.
struct KIVprGapRecs {
    KIVprGapRec* at; ///< the records
    int n;           ///< how many
    int room;        ///< room for how many
    int cur;         ///< the record of the cell being descended
};
extern thread_local KIVprGapRecs KIVprRecs;

/// Makes room for more records.
void kivPrGrowRecs();
/// Appends a record and returns its index.
inline int kivPrPushRec(int parent, int cd, KIVcoord gap) {
    KIVprGapRecs& r = KIVprRecs;
    if (r.n == r.room) kivPrGrowRecs();
    r.at[r.n] = KIVprGapRec{parent, cd, gap};
    return r.n++;
}

} // inline namespace KIV_PRECISION_NS

#endif
