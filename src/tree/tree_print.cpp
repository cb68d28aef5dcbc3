// Printing a tree in human-readable form.
#include <ostream>

#include "kiv/kiv.h"
#include "tree/nodes.h"

inline namespace KIV_PRECISION_NS {

namespace {
// The indentation of a node printed at depth level.
void kivPrintIndent(int level, std::ostream& out) {
    out << "    ";
    for (int i = 0; i < level; i++) out << "..";
}

}  // namespace

void KIVkd_tree::Print(KIVbool with_pts, std::ostream& out) {
    out << "KIV Version " << KIVversion << "\n";
    if (with_pts == KIVtrue) {
        out << "    Points:\n";
        // An empty tree object has no point array to list.
        const int n = pts == nullptr ? 0 : n_pts;
        for (int i = 0; i < n; i++) {
            out << "\t" << i << ": ";
            kivPrintPt(pts[i], dim, out);
            out << "\n";
        }
    }
    if (root == nullptr)
        out << "    Null tree.\n";
    else
        root->print(0, out);
}

void KIVkd_leaf::print(int level, std::ostream& out) {
    kivPrintIndent(level, out);
    if (this == KD_TRIVIAL) {
        out << "Leaf (trivial)\n";
        return;
    }
    out << "Leaf n=" << n_pts << " <";
    for (int j = 0; j < n_pts; j++) {
        if (j > 0) out << ",";
        out << bucket[j];
    }
    out << ">\n";
}

void KIVkd_split::print(int level, std::ostream& out) {
    hi_child->print(level + 1, out);
    kivPrintIndent(level, out);
    out << "Split cd=" << cd << " cv=" << cv << " lbnd=" << lbnd << " hbnd=" << hbnd << "\n";
    lo_child->print(level + 1, out);
}

void KIVbd_shrink::print(int level, std::ostream& out) {
    out_child->print(level + 1, out);
    kivPrintIndent(level, out);
    out << "Shrink";
    for (int i = 0; i < n_halfspaces; i++) {
        if (i % 2 == 0) {  // two half-spaces to a line
            out << "\n";
            for (int j = 0; j < level + 2; j++) out << "  ";
        }
        out << "  ([" << halfspaces[i].cd << "]" << (halfspaces[i].sd > 0 ? ">=" : "< ")
            << halfspaces[i].cv << ")";
    }
    out << "\n";
    in_child->print(level + 1, out);
}

} // inline namespace KIV_PRECISION_NS
