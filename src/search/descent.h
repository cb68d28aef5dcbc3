// The descent through each kind of node, written once for the three searches.
// Internal to the library.
//
// A search state S (KIVkdSearch, KIVprSearch, KIVfrSearch) says what differs:
//   S::kQueuesFarther   true: the farther side of a node is queued before
//                       the nearer one is entered (s.deferCut for a cut,
//                       s.defer with the record of s.innerRec or s.cur for
//                       a shrink, s.cur the record of the cell entered), and
//                       the visit limit is left to the loop over the queue;
//                       false: the farther side is entered after the nearer
//                       one, and a node is not entered once the search is
//                       over its limit;
//   s.enterFarther(node, dist, cd, gap)
//                       enters the farther side of a cut along cd, at
//                       squared cell distance dist and gap along cd, if it
//                       may still hold an answer;
//   s.enterInner(node, dist, n_bnds, bnds)
//                       enters a shrinking node's inner child;
//   s.leafBound()       the bound a leaf's scan starts from;
//   s.offer(dist, idx)  what a leaf does with a point within the bound (it
//                       returns the bound for the points after it).
// kivEnter(node, dist, s) enters a node of any kind for that search.
#ifndef KIV_SEARCH_DESCENT_H
#define KIV_SEARCH_DESCENT_H

#include "build/bd_build.h"
#include "search/fixed_radius_search.h"
#include "search/leaf_scan.h"
#include "search/priority_search.h"
#include "search/standard_search.h"
#include "tree/nodes.h"

inline namespace KIV_PRECISION_NS {

/// The node's own method for the search.
inline void kivNodeMethod(KIVkd_ptr node, KIVdist d, KIVkdSearch& s) { node->kiv_search(d, s); }
inline void kivNodeMethod(KIVkd_ptr node, KIVdist d, KIVprSearch& s) { node->kiv_pri_search(d, s); }
inline void kivNodeMethod(KIVkd_ptr node, KIVdist d, KIVfrSearch& s) { node->kiv_FR_search(d, s); }

/// Squared distance from q to the region of the half-spaces (the part shared
/// by the three searches of a shrinking node).
inline KIVdist kivInnerDist(const KIVpoint q, int n_bnds, const KIVorthHSArray bnds) {
    KIVdist inner = 0;
    for (int i = 0; i < n_bnds; i++) {
        const KIVdist t = q[bnds[i].cd] - bnds[i].cv;
        if (t * bnds[i].sd < 0) inner += t * t;
    }
    return inner;
}

template <class S>
inline void kivSplitDescent(const KIVkd_split& node, KIVdist box_dist, S& s);
template <class S>
inline void kivLeafDescent(const KIVkd_leaf& leaf, S& s);

template <class S>
inline void kivEnter(KIVkd_ptr node, KIVdist d, S& s) {
    if (node->kind == KIVkd_node::kSplit)
        kivSplitDescent(*static_cast<const KIVkd_split*>(node), d, s);
    else if (node->kind == KIVkd_node::kLeaf)
        kivLeafDescent(*static_cast<const KIVkd_leaf*>(node), s);
    else
        kivNodeMethod(node, d, s);
}

/// A splitting node: the child on the query's side of the cut first (the
/// high one when the query lies on the plane), with the parent's distance;
/// the other with the parent's distance, this dimension's share replaced.
template <class S>
inline void kivSplitDescent(const KIVkd_split& node, KIVdist box_dist, S& s) {
    if (!S::kQueuesFarther && s.overLimit()) return;
    const KIVcoord qc = s.q[node.cd];
    const KIVcoord cut_diff = qc - node.cv;
    // Which side is nearer is a coin toss for the processor: both sides'
    // values are made and one is picked by index, with no branch to
    // mispredict.
    const int lo_near = cut_diff < 0;
    const KIVkd_ptr kids[2] = {node.hi_child, node.lo_child};
    const KIVkd_ptr nearer = kids[lo_near];
    const KIVkd_ptr farther = kids[1 - lo_near];
    const KIVcoord diffs[2] = {qc - node.hbnd, node.lbnd - qc};
    KIVcoord box_diff = diffs[lo_near];
    if (box_diff < 0) box_diff = 0;
    const KIVdist far_dist = box_dist + (cut_diff * cut_diff - box_diff * box_diff);
    // The query's distance to the farther side's slab along cd.
    const KIVcoord gaps[2] = {cut_diff, -cut_diff};
    const KIVcoord gap = gaps[lo_near];
    if constexpr (S::kQueuesFarther) {
        if (farther != KD_TRIVIAL) s.deferCut(farther, far_dist, node.cd, gap);
        kivEnter(nearer, box_dist, s);
    } else {
        // The farther child is often visited after the nearer one returns;
        // its node is asked for now so that the visit does not wait for memory.
        __builtin_prefetch(farther);
        kivEnter(nearer, box_dist, s);
        s.enterFarther(farther, far_dist, node.cd, gap);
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
    if constexpr (S::kQueuesFarther) {
        const int in_rec = s.innerRec(node.n_halfspaces, node.halfspaces);
        if (in_near) {
            if (node.out_child != KD_TRIVIAL) s.defer(node.out_child, box_dist, s.cur);
            s.cur = in_rec;
            kivEnter(node.in_child, inner_dist, s);
        } else {
            if (node.in_child != KD_TRIVIAL) s.defer(node.in_child, inner_dist, in_rec);
            kivEnter(node.out_child, box_dist, s);
        }
    } else if (in_near) {
        s.enterInner(node.in_child, inner_dist, node.n_halfspaces, node.halfspaces);
        kivEnter(node.out_child, box_dist, s);
    } else {
        kivEnter(node.out_child, box_dist, s);
        s.enterInner(node.in_child, inner_dist, node.n_halfspaces, node.halfspaces);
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
