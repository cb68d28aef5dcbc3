// The descent through each kind of node, written once for every search.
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
//   s.enter(node, dist) enters any other child of a shrinking node;
//   s.leafBound()       the bound a leaf's scan starts from;
//   s.offer(dist, idx)  what a leaf does with a point within the bound (it
//                       returns the bound for the points after it);
//   S::Order            the order in which a point's distance is summed.
// kivEnter(node, dist, s) enters a node of any kind for that search.
#ifndef KIV_SEARCH_DESCENT_H
#define KIV_SEARCH_DESCENT_H

#include "search/fixed_radius_search.h"
#include "search/leaf_scan.h"
#include "search/priority_search.h"
#include "search/standard_search.h"
#include "tree/nodes.h"

inline namespace KIV_PRECISION_NS {

template <class S>
inline void kivSplitDescent(const KIVkd_split& node, KIVdist box_dist, S& s);
template <class S>
void kivLeafDescent(const KIVkd_leaf& leaf, S& s);

// A shrinking node, entered for each search by a routine of its own, out of
// line: bd_search.cpp, bd_pr_search.cpp and bd_fix_rad_search.cpp, which
// make the forms the searches use.
template <class Order>
void kivEnterShrink(const KIVbd_shrink& node, KIVdist box_dist, KIVkdSearchT<Order>& s);
template <class Order>
void kivEnterShrink(const KIVbd_shrink& node, KIVdist box_dist, KIVprSearchT<Order>& s);
template <class Order, class Sink>
void kivEnterShrink(const KIVbd_shrink& node, KIVdist box_dist, KIVfrSearchT<Order, Sink>& s);

/// Enters node, at squared cell distance d, for the search s: splits and
/// leaves, the nodes of nearly every step, by a direct call; shrinking nodes
/// by their routine.
template <class S>
inline void kivEnter(KIVkd_ptr node, KIVdist d, S& s) {
    if (node->kind == KIVkd_node::kSplit)
        kivSplitDescent(*static_cast<const KIVkd_split*>(node), d, s);
    else if (node->kind == KIVkd_node::kLeaf)
        kivLeafDescent(*static_cast<const KIVkd_leaf*>(node), s);
    else
        kivEnterShrink(*static_cast<const KIVbd_shrink*>(node), d, s);
}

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
    const KIVdist far_dist = S::Order::cutUpdate(box_dist, cut_diff, box_diff);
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
            s.enter(node.in_child, inner_dist);
        } else {
            if (node.in_child != KD_TRIVIAL) s.defer(node.in_child, inner_dist, in_rec);
            s.enter(node.out_child, box_dist);
        }
    } else if (in_near) {
        s.enterInner(node.in_child, inner_dist, node.n_halfspaces, node.halfspaces);
        s.enter(node.out_child, box_dist);
    } else {
        s.enter(node.out_child, box_dist);
        s.enterInner(node.in_child, inner_dist, node.n_halfspaces, node.halfspaces);
    }
}

/// A leaf: its points in bucket order, each within the bound offered. Kept
/// out of the descent that calls it: the scan's loop then has the registers
/// to itself (inlined into the recursion it loads the point block's address
/// and stride anew for every point).
template <class S>
__attribute__((noinline)) void kivLeafDescent(const KIVkd_leaf& leaf, S& s) {
    // Without a filter the scan that never looks for one: the same code, and
    // the same registers, as a search without filters.
    if (!s.filters())
        kivScanBucket<typename S::Order>(
            s.q, s.pts, leaf.bucket, leaf.n_pts, s.dim, s.leafBound(),
            [&s](KIVdist dist, KIVidx idx) { return s.offer(dist, idx); });
    else
        kivScanBucket<typename S::Order>(s.q, s.pts, leaf.bucket, leaf.n_pts, s.dim, s.leafBound(),
                                         [&s](KIVdist dist, KIVidx idx) {
                                             return s.filtered(idx) ? s.leafBound()
                                                                    : s.offer(dist, idx);
                                         });
    s.visited += leaf.n_pts;
}

} // inline namespace KIV_PRECISION_NS

#endif
