// Printing a tree in human-readable form.
#include <ostream>

#include "kiv/kiv.h"
#include "tree/nodes.h"

// Writes a tree to a stream as text: a version line, the points if asked for, then a recursive
// walk from the root. An inner node is written between its two subtrees, which are indented one
// level deeper, so the output reads as the tree turned on its side, root at the left.
inline namespace KIV_PRECISION_NS {

namespace {
// The indentation of a node printed at depth level.
void kivPrintIndent(int level, std::ostream& out) {
    // Level 2 gives four blanks and then "...."; the root gets the blanks alone.
    out << "    ";
    for (int i = 0; i < level; i++) out << "..";
}

} // namespace

void kivPrintNode(const KIVkd_node* node, int level, std::ostream& out) {
    if (const KIVkd_leaf* leaf = kivAsLeaf(node)) {
        kivPrintIndent(level, out);
        // The trivial leaf is recognised by its address, and the return comes before its bucket
        // would be listed.
        if (leaf == KD_TRIVIAL) {
            out << "Leaf (trivial)\n";
            return;
        }
        out << "Leaf n=" << leaf->n_pts << " <";
        for (int j = 0; j < leaf->n_pts; j++) {
            if (j > 0) out << ",";
            out << leaf->bucket[j];
        }
        out << ">\n";
    } else if (const KIVkd_split* split = kivAsSplit(node)) {
        // The high side goes first, so larger coordinates along cd stand above the split's own
        // line.
        kivPrintNode(split->hi_child, level + 1, out);
        kivPrintIndent(level, out);
        out << "Split cd=" << split->cd << " cv=" << split->cv << " lbnd=" << split->lbnd
            << " hbnd=" << split->hbnd << "\n";
        kivPrintNode(split->lo_child, level + 1, out);
    } else {
        const KIVbd_shrink* shrink = kivAsShrink(node);
        kivPrintNode(shrink->out_child, level + 1, out);
        kivPrintIndent(level, out);
        out << "Shrink";
        for (int i = 0; i < shrink->n_halfspaces; i++) {
            const KIVorthHalfSpace& h = shrink->halfspaces[i];
            // The break comes before each pair, i = 0 included, so "Shrink" ends its line first;
            // five half-spaces take lines of 2, 2 and 1.
            if (i % 2 == 0) { // two half-spaces to a line
                out << "\n";
                for (int j = 0; j < level + 2; j++) out << "  ";
            }
            out << "  ([" << h.cd << "]" << (h.sd > 0 ? ">=" : "< ") << h.cv << ")";
        }
        out << "\n";
        kivPrintNode(shrink->in_child, level + 1, out);
    }
}

void KIVkd_tree::Print(KIVbool with_pts, std::ostream& out) {
    out << "KIV Version " << KIVversion << "\n";
    if (with_pts == KIVtrue) {
        out << "    Points:\n";
        // An empty tree object has no point array to list.
        const KIVpointArray pa = thePoints();
        const int n = pa == nullptr ? 0 : n_pts;
        for (int i = 0; i < n; i++) {
            out << "\t" << i << ": ";
            kivPrintPt(pa[i], dim, out);
            out << "\n";
        }
    }
    if (root == nullptr)
        out << "    Null tree.\n";
    else
        kivPrintNode(root, 0, out);
}

} // inline namespace KIV_PRECISION_NS
