// The descent through each kind of node, written once for the three searches.
// Internal to the library.
//
// A search state S (KIVkdSearch, KIVprSearch, KIVfrSearch) says what differs:
//   S::kQueuesFarther   true: the farther side of a node is queued with
//                       s.defer(node, dist) before the nearer one is entered,
//                       and the visit limit is left to the loop over the
//                       queue; false: the farther side is entered after the
//                       nearer one, and a node is not entered once the
//                       search is over its limit;
//   s.admits(dist)      whether the farther side of a cut, at squared cell
//                       distance dist, may still hold an answer;
//   s.leafBound()       the bound a leaf's scan starts from;
//   s.offer(dist, idx)  what a leaf does with a point within the bound (it
//                       returns the bound for the points after it).
// kivEnter(node, dist, s) calls the node's own method for that search.
#ifndef KIV_KD_DESCENT_H
#define KIV_KD_DESCENT_H

#include "kiv/bd_tree.h"
#include "kiv/kd_fix_rad_search.h"
#include "kiv/kd_leaf_scan.h"
#include "kiv/kd_pr_search.h"
#include "kiv/kd_search.h"
#include "kiv/kd_tree.h"

inline namespace KIV_PRECISION_NS {

inline void kivEnter(KIVkd_ptr node, KIVdist d, KIVkdSearch& s) { node->kiv_search(d, s); }
inline void kivEnter(KIVkd_ptr node, KIVdist d, KIVprSearch& s) { node->kiv_pri_search(d, s); }
inline void kivEnter(KIVkd_ptr node, KIVdist d, KIVfrSearch& s) { node->kiv_FR_search(d, s); }

/// A splitting node: the child on the query's side of the cut first (the
/// high one when the query lies on the plane), with the parent's distance;
/// the other with the parent's distance, this dimension's share replaced.
template <class S>
inline void kivSplitDescent(const KIVkd_split& node, KIVdist box_dist, S& s) {
    if (!S::kQueuesFarther && s.overLimit()) return;
    const KIVcoord qc = s.q[node.cd];
    const KIVcoord cut_diff = qc - node.cv;
    const bool lo_near = cut_diff < 0;
    const KIVkd_ptr nearer = lo_near ? node.lo_child : node.hi_child;
    const KIVkd_ptr farther = lo_near ? node.hi_child : node.lo_child;
    KIVcoord box_diff = lo_near ? node.lbnd - qc : qc - node.hbnd;
    if (box_diff < 0) box_diff = 0;
    const KIVdist far_dist = box_dist + (cut_diff * cut_diff - box_diff * box_diff);
    if constexpr (S::kQueuesFarther) {
        if (farther != KD_TRIVIAL) s.defer(farther, far_dist);
        kivEnter(nearer, box_dist, s);
    } else {
        // The farther child is often visited after the nearer one returns;
        // its node is asked for now so that the visit does not wait for memory.
        __builtin_prefetch(farther);
        kivEnter(nearer, box_dist, s);
        if (s.admits(far_dist)) kivEnter(farther, far_dist, s);
    }
}

/// A shrinking node: the nearer of the inner box and the rest first (the
/// inner one on a tie); the inner child gets its own distance, the outer one
/// the cell's. The node never prunes: the nodes below do.
template <class S>
inline void kivShrinkDescent(const KIVbd_shrink& node, KIVdist box_dist, S& s) {
    if (!S::kQueuesFarther && s.overLimit()) return;
    const KIVdist inner_dist = kivInnerDist(s.q, node.n_halfspaces, node.halfspaces);
    const bool in_near = inner_dist <= box_dist;
    const KIVkd_ptr nearer = in_near ? node.in_child : node.out_child;
    const KIVkd_ptr farther = in_near ? node.out_child : node.in_child;
    const KIVdist near_dist = in_near ? inner_dist : box_dist;
    const KIVdist far_dist = in_near ? box_dist : inner_dist;
    if constexpr (S::kQueuesFarther) {
        if (farther != KD_TRIVIAL) s.defer(farther, far_dist);
        kivEnter(nearer, near_dist, s);
    } else {
        kivEnter(nearer, near_dist, s);
        kivEnter(farther, far_dist, s);
    }
}

/// A leaf: its points in bucket order, each within the bound offered.
template <class S>
inline void kivLeafDescent(const KIVkd_leaf& leaf, S& s) {
    kivScanBucket(s.q, s.pts, leaf.bucket, leaf.n_pts, s.dim, s.leafBound(),
                  [&s](KIVdist dist, KIVidx idx) { return s.offer(dist, idx); });
    s.visited += leaf.n_pts;
}

} // inline namespace KIV_PRECISION_NS

#endif
