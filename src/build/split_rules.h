// Splitting rules: each chooses a cut for a cell of n >= 2 points and
// permutes the cell's indices so that the n_lo points of the low side come
// first. Internal to the library.
#ifndef KIV_BUILD_SPLIT_RULES_H
#define KIV_BUILD_SPLIT_RULES_H

#include "build/point_set.h"
#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

/// The type shared by all splitting rules.
typedef void (*KIVsplitFunc)(const KIVpointSource& pa, KIVidxArray pidx, const KIVorthRect& bnds,
                             int n, int dim, int& cut_dim, KIVcoord& cut_val, int& n_lo);

/// Median of the dimension of largest spread (KIV_SPLIT_STD).
void kd_split(const KIVpointSource& pa, KIVidxArray pidx, const KIVorthRect& bnds, int n, int dim,
              int& cut_dim, KIVcoord& cut_val, int& n_lo);
/// Middle of a longest side (KIV_SPLIT_MIDPT).
void midpt_split(const KIVpointSource& pa, KIVidxArray pidx, const KIVorthRect& bnds, int n,
                 int dim, int& cut_dim, KIVcoord& cut_val, int& n_lo);
/// Fair split (KIV_SPLIT_FAIR).
void fair_split(const KIVpointSource& pa, KIVidxArray pidx, const KIVorthRect& bnds, int n, int dim,
                int& cut_dim, KIVcoord& cut_val, int& n_lo);
/// Sliding midpoint (KIV_SPLIT_SL_MIDPT and KIV_SPLIT_SUGGEST).
void sl_midpt_split(const KIVpointSource& pa, KIVidxArray pidx, const KIVorthRect& bnds, int n,
                    int dim, int& cut_dim, KIVcoord& cut_val, int& n_lo);
/// Sliding fair split (KIV_SPLIT_SL_FAIR).
void sl_fair_split(const KIVpointSource& pa, KIVidxArray pidx, const KIVorthRect& bnds, int n,
                   int dim, int& cut_dim, KIVcoord& cut_val, int& n_lo);

} // inline namespace KIV_PRECISION_NS

#endif
