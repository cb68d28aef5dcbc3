// Ball searches: every point within a radius, collected, handed to a
// visitor, or counted.
#include "search/fixed_radius_search.h"
#include "search/radius_entry.h"
#include "tree/tree_view.h"

// Each public search wraps its output in a sink and hands it to one shared template, which fixes
// the summation order and runs the same tree search for all three.
inline namespace KIV_PRECISION_NS {

namespace {

// The radius comes squared, as the cell distances are: a ball of radius 3 takes sqRad 9.
template <class Sink>
int kivBall(const KIVkd_tree& tree, const KIVcoord* q, KIVdist sqRad, const Sink& sink,
            const KIVsearchOptions& opt) {
    return kivWithOrder(opt.sum_order, [&](auto order) {
        // Only the type of order matters here. Each pair of order and sink needs its
        // kivEnterShrink form from bd_fix_rad_search.cpp, so a new sink must be added there too or
        // the program does not link.
        return kivRadiusSearch<decltype(order)>(KIVtreeView(tree), q, sqRad, sink, opt, nullptr,
                                                nullptr, [] {});
    });
}

} // namespace

int KIVkd_tree::kivBallSearch(const KIVcoord* q, KIVdist sqRad, std::vector<KIVidx>& idx,
                              std::vector<KIVdist>* dist, const KIVsearchOptions& opt) const {
    return kivBall(*this, q, sqRad, KIVcollectSink{&idx, dist}, opt);
}

int KIVkd_tree::kivBallVisit(const KIVcoord* q, KIVdist sqRad, KIVballVisitor visit, void* ctx,
                             const KIVsearchOptions& opt) const {
    return kivBall(*this, q, sqRad, KIVvisitSink{visit, ctx}, opt);
}

int KIVkd_tree::kivBallCount(const KIVcoord* q, KIVdist sqRad, const KIVsearchOptions& opt) const {
    return kivBall(*this, q, sqRad, KIVcountSink{}, opt);
}

} // inline namespace KIV_PRECISION_NS
