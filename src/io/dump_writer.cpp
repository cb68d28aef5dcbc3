// Dump files: the writer of saved trees.
#include <limits>
#include <ostream>

#include "io/dump_writer.h"

#include "io/safe_file.h"
#include "kiv/kiv.h"
#include "tree/nodes.h"

// Writes a tree as text that the stream constructors can read back. Dump and DumpExact differ in
// the digits and header note they pass to dumpWith, which writes the header, the optional points,
// the tree line, the two box corners and then the node records through kivDumpNode. SaveExact
// sends the DumpExact text to a file. kivReadDump reads by position, so the order of sections and
// fields must match it.
inline namespace KIV_PRECISION_NS {

namespace {

// The dim zeros that stand for the corner of a tree without a bounding box.
void kivDumpZeros(int dim, std::ostream& out) {
    for (int j = 0; j < dim; j++) out << (j > 0 ? " 0" : "0");
}

} // namespace

void kivDumpNode(const KIVkd_node* node, std::ostream& out) {
    if (const KIVkd_leaf* leaf = kivAsLeaf(node)) {
        // The shared empty leaf is known by its address; the reader turns a count of 0 back into
        // KD_TRIVIAL.
        if (leaf == KD_TRIVIAL) {
            out << "leaf 0\n";
            return;
        }
        out << "leaf " << leaf->n_pts;
        for (int j = 0; j < leaf->n_pts; j++) out << " " << leaf->bucket[j];
        out << "\n";
    } else if (const KIVkd_split* split = kivAsSplit(node)) {
        out << "split " << split->cd << " " << split->cv << " " << split->lbnd << " " << split->hbnd
            << "\n";
        // The reader takes the first finished subtree as child 0 and checks its points against the
        // low side of the cut, so the low child must come first.
        kivDumpNode(split->lo_child, out);
        kivDumpNode(split->hi_child, out);
    } else {
        // What is neither leaf nor split is taken as a shrink unchecked, so a new node kind needs
        // its own branch above.
        const KIVbd_shrink* shrink = kivAsShrink(node);
        out << "shrink " << shrink->n_halfspaces << "\n";
        for (int j = 0; j < shrink->n_halfspaces; j++)
            out << shrink->halfspaces[j].cd << " " << shrink->halfspaces[j].cv << " "
                << shrink->halfspaces[j].sd << "\n";
        kivDumpNode(shrink->in_child, out);
        kivDumpNode(shrink->out_child, out);
    }
}

void KIVkd_tree::Dump(KIVbool with_pts, std::ostream& out) {
    dumpWith(with_pts, out, KIVcoordPrec, "");
}

void KIVkd_tree::DumpExact(KIVbool with_pts, std::ostream& out) {
    const bool single = sizeof(KIVcoord) == sizeof(float);
    const bool bd = dynamic_cast<KIVbd_tree*>(this) != nullptr;
    const char* note = single ? (bd ? " exact single bd" : " exact single kd")
                              : (bd ? " exact double bd" : " exact double kd");
    // max_digits10 is 17 for double and 9 for float, enough for a finite value to read back
    // unchanged.
    dumpWith(with_pts, out, std::numeric_limits<KIVcoord>::max_digits10, note);
}

int KIVkd_tree::SaveExact(const char* path, KIVbool with_pts, KIVinterruptCheck interrupted) {
    return kivWriteFile(
        path, [&](std::ostream& out) { DumpExact(with_pts, out); }, interrupted);
}

void KIVkd_tree::dumpWith(KIVbool with_pts, std::ostream& out, int digits, const char* note) {
    const std::streamsize old_prec = out.precision();
    out << "#KIV " << KIVversion << note << "\n";
    out.precision(digits);
    // Without a point array there is nothing to save; the tree is written as
    // one of 0 points, which keeps the file readable.
    const KIVpointArray pa = thePoints();
    const int n = pa == nullptr ? 0 : n_pts;
    // kivReadDump refuses a file that lacks this section.
    if (with_pts != KIVfalse) {
        out << "points " << dim << " " << n << "\n";
        for (int i = 0; i < n; i++) {
            out << i << " ";
            kivPrintPt(pa[i], dim, out);
            out << "\n";
        }
    }
    out << "tree " << dim << " " << n << " " << bucket_size << "\n";
    if (box_lo != nullptr)
        kivPrintPt(box_lo, dim, out);
    else
        kivDumpZeros(dim, out);
    out << "\n";
    if (box_hi != nullptr)
        kivPrintPt(box_hi, dim, out);
    else
        kivDumpZeros(dim, out);
    out << "\n";
    if (root == nullptr)
        out << "null\n";
    else
        kivDumpNode(root, out);
    out.precision(old_prec);
}

} // inline namespace KIV_PRECISION_NS
