// Standard search: depth-first, the nearer side of every cut first.
#include "search/standard_search.h"

#include "search/cell_bound.h"
#include "search/descent.h"
#include "search/search_args.h"
#include "search/search_entry.h"
#include "tree/tree_view.h"

// Answers a k-nearest query with one recursive descent from the root. The public overloads all end
// in one template, instantiated per summation order, which checks the arguments, seeds the root's
// gaps and distance, descends through kivEnter and writes out the list. State and list are locals;
// only the visit count goes to the shared KIVptsVisited.
inline namespace KIV_PRECISION_NS {

namespace {

template <class Order>
void kivStandardSearch(const KIVtreeView& t, const KIVcoord* qc, int k, KIVidxArray nbrIdx,
                       KIVdistArray nbrDist, const KIVsearchOptions& opt) {
    KIVpoint q = const_cast<KIVpoint>(qc);
    KIVkdSearchT<Order> s(q, t.dim, opt.eps, t.source(), kivVisitLimit(opt.max_pts));
    s.takeFilter(opt);
    // Precedes the checks, so a handler throwing from one leaves 0 here, not the previous query's
    // count.
    const KIVpublishVisits publish(s.visited, KIVptsVisited);
    if (k < 0) kivError("Requesting a negative number of near neighbors", KIVabort);
    // k equal to n_pts passes; the priority search accepts larger k too.
    if (t.n_pts < k) kivError("Requesting more near neighbors than data points", KIVabort);
    kivCheckEps(opt.eps);
    kivCheckQuery(q, t.dim);
    kivCheckOptions(opt);
    KIVkBest best(k, opt.max_sq_dist);
    s.best = &best;
    if (t.searchable()) {
        // Must precede rootAdmits and the descent, which read the gaps through a pointer that is
        // null until startGaps.
        kivBoxGaps(q, t.box_lo, t.box_hi, t.dim, s.startGaps());
        const KIVdist root_dist = kivBoxDistance(q, t.box_lo, t.box_hi, t.dim);
        // Without a distance bound the root is always entered.
        if (!(opt.max_sq_dist < std::numeric_limits<KIVdist>::infinity()) ||
            s.rootAdmits(root_dist))
            kivEnter(t.root, root_dist, s);
    }
    kivWriteAnswer(best, k, nbrIdx, nbrDist);
}

} // namespace

void KIVkd_tree::kivkSearch(KIVpoint q, int k, KIVidxArray nbrIdx, KIVdistArray nbrDist,
                            double eps) {
    // -1 selects the process-wide limit; 0 would mean none.
    kivkSearch(q, k, nbrIdx, nbrDist, eps, -1);
}

void KIVkd_tree::kivkSearch(KIVpoint q, int k, KIVidxArray nbrIdx, KIVdistArray nbrDist, double eps,
                            int maxPts) {
    kivStandardSearch<KIVinOrder>(KIVtreeView(*this), q, k, nbrIdx, nbrDist,
                                  kivOptionsOf(eps, maxPts));
}

void KIVkd_tree::kivkSearch(const KIVcoord* q, int k, KIVidxArray nbrIdx, KIVdistArray nbrDist,
                            const KIVsearchOptions& opt) {
    // Only the argument's type is used, to fix Order at compile time.
    kivWithOrder(opt.sum_order, [&](auto order) {
        kivStandardSearch<decltype(order)>(KIVtreeView(*this), q, k, nbrIdx, nbrDist, opt);
    });
}

} // inline namespace KIV_PRECISION_NS
