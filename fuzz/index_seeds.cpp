// The index-file seeds of one precision, compiled once for each: a tree read
// from a seed dump, saved as an index.
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

void kivWriteIndexSeed(const std::string& dump, bool bd, bool leaf_order, const std::string& path) {
    std::istringstream in(dump);
    std::unique_ptr<KIVkd_tree> t(bd ? new KIVbd_tree(in) : new KIVkd_tree(in));
    t->kivLeafOrder(leaf_order);
    std::ofstream out(path, std::ios::binary);
    t->SaveIndex(out);
    KIVpointArray pa = t->thePoints();
    t.reset();
    kivDeallocPts(pa);
}

} // inline namespace KIV_PRECISION_NS
