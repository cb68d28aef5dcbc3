// Dump files: the writer and the reader of saved trees.
#include "kiv/bd_tree.h"
#include "kiv/kd_tree.h"

inline namespace KIV_PRECISION_NS {

void KIVkd_tree::Dump(KIVbool, std::ostream&) {}
void KIVkd_leaf::dump(std::ostream&) {}
void KIVkd_split::dump(std::ostream&) {}
void KIVbd_shrink::dump(std::ostream&) {}

KIVkd_tree::KIVkd_tree(std::istream&) { SkeletonTree(0, 0, 1); }
KIVbd_tree::KIVbd_tree(std::istream& in) : KIVkd_tree(0, 0, 1) { (void)in; }

} // inline namespace KIV_PRECISION_NS
