// The index-file seeds of one precision, compiled once for each: a tree read
// from a seed dump, saved as an index, and dynamic trees saved.
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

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

void kivWriteDynIndexSeed(int dim, int bucket, const std::vector<double>& coords, int removed_every,
                          const std::string& path) {
    KIVdyn_tree t(dim, bucket);
    std::vector<KIVcoord> c(coords.begin(), coords.end());
    const std::int64_t n = static_cast<std::int64_t>(c.size()) / dim;
    t.kivAddBlock(c.data(), n);
    std::vector<KIVid> gone;
    for (KIVid id = 0; removed_every > 0 && id < n; id += removed_every) gone.push_back(id);
    t.kivRemove(gone.data(), static_cast<std::int64_t>(gone.size()));
    std::ofstream out(path, std::ios::binary);
    t.SaveIndex(out);
}

} // inline namespace KIV_PRECISION_NS
