// What every search keeps for one query, whatever its kind. Internal.
#ifndef KIV_SEARCH_SEARCH_STATE_H
#define KIV_SEARCH_SEARCH_STATE_H

#include "core/point_source.h"
#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

/// The visit limit of a search given maxPts: maxPts itself, or, when it is
/// negative, the process-wide setting as the search starts.
inline int kivVisitLimit(int maxPts) {
    return maxPts >= 0 ? maxPts : KIVmaxPtsVisited.load(std::memory_order_relaxed);
}

/// The part of a search's state that the three searches share. Each search
/// entry point makes its own state object and passes it down the nodes, so
/// nothing of a search lives outside the call: searches on different
/// threads, or with different visit limits, do not meet.
struct KIVsearchState {
    KIVpoint q;         ///< the query
    int dim;            ///< dimension of the tree searched
    double max_err;     ///< (1 + eps)^2
    KIVpointSource pts; ///< the tree's points
    int visited;        ///< data points visited so far
    int max_visited;    ///< the visit limit of this search, 0 for none
    /// The point filter: mask[i] != 0 keeps point i out of the answer; null
    /// for none. A leaf's scan tests it only for the points within its bound,
    /// and a search without one runs the scan that does not test at all.
    const unsigned char* mask = nullptr;
    /// One more point kept out, or KIV_NULL_IDX.
    KIVidx exclude = KIV_NULL_IDX;

    KIVsearchState(KIVpoint qq, int dd, double eps, const KIVpointSource& src, int max_pts)
        : q(qq),
          dim(dd),
          max_err((1 + eps) * (1 + eps)),
          pts(src),
          visited(0),
          max_visited(max_pts) {}

    /// Whether the search has visited more points than its limit allows.
    bool overLimit() const { return max_visited != 0 && visited > max_visited; }
    /// Whether the search keeps any point out.
    bool filters() const { return mask != nullptr || exclude != KIV_NULL_IDX; }
    /// Whether point idx is kept out by the filter.
    bool filtered(KIVidx idx) const {
        return idx == exclude || (mask != nullptr && mask[idx] != 0);
    }
    /// The options' filter taken on.
    void takeFilter(const KIVsearchOptions& opt) {
        mask = opt.mask;
        exclude = opt.exclude;
    }
};

/// Enters node, at squared cell distance d, for the search s (defined in
/// search/descent.h).
template <class S>
void kivEnter(KIVkd_ptr node, KIVdist d, S& s);

/// Copies a search's count into the caller's counter when the search is
/// over, whether it returns or a fatal-error handler throws out of it.
class KIVpublishVisits {
public:
    KIVpublishVisits(const int& from, int& to) : from_(from), to_(to) {}
    ~KIVpublishVisits() { to_ = from_; }
    KIVpublishVisits(const KIVpublishVisits&) = delete;
    KIVpublishVisits& operator=(const KIVpublishVisits&) = delete;

private:
    const int& from_;
    int& to_;
};

} // inline namespace KIV_PRECISION_NS

#endif
