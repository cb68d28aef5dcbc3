// Dump files: the writer of saved trees.
#include <limits>
#include <ostream>

#include "build/bd_build.h"
#include "io/safe_file.h"
#include "kiv/kiv.h"
#include "tree/nodes.h"

inline namespace KIV_PRECISION_NS {

namespace {

// The dim zeros that stand for the corner of a tree without a bounding box.
void kivDumpZeros(int dim, std::ostream& out) {
    for (int j = 0; j < dim; j++) out << (j > 0 ? " 0" : "0");
}

}  // namespace

void KIVkd_tree::Dump(KIVbool with_pts, std::ostream& out) {
    dumpWith(with_pts, out, KIVcoordPrec, "");
}

void KIVkd_tree::DumpExact(KIVbool with_pts, std::ostream& out) {
    const bool single = sizeof(KIVcoord) == sizeof(float);
    const bool bd = dynamic_cast<KIVbd_tree*>(this) != nullptr;
    const char* note = single ? (bd ? " exact single bd" : " exact single kd")
                              : (bd ? " exact double bd" : " exact double kd");
    dumpWith(with_pts, out, std::numeric_limits<KIVcoord>::max_digits10, note);
}

int KIVkd_tree::SaveExact(const char* path, KIVbool with_pts, KIVinterruptCheck interrupted) {
    return kivWriteFile(path, [&](std::ostream& out) { DumpExact(with_pts, out); }, interrupted);
}

void KIVkd_tree::dumpWith(KIVbool with_pts, std::ostream& out, int digits, const char* note) {
    const std::streamsize old_prec = out.precision();
    out << "#KIV " << KIVversion << note << "\n";
    out.precision(digits);
    // Without a point array there is nothing to save; the tree is written as
    // one of 0 points, which keeps the file readable.
    const int n = pts == nullptr ? 0 : n_pts;
    if (with_pts != KIVfalse) {
        out << "points " << dim << " " << n << "\n";
        for (int i = 0; i < n; i++) {
            out << i << " ";
            kivPrintPt(pts[i], dim, out);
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
        root->dump(out);
    out.precision(old_prec);
}

void KIVkd_leaf::dump(std::ostream& out) {
    if (this == KD_TRIVIAL) {
        out << "leaf 0\n";
        return;
    }
    out << "leaf " << n_pts;
    for (int j = 0; j < n_pts; j++) out << " " << bucket[j];
    out << "\n";
}

void KIVkd_split::dump(std::ostream& out) {
    out << "split " << cd << " " << cv << " " << lbnd << " " << hbnd << "\n";
    lo_child->dump(out);
    hi_child->dump(out);
}

void KIVbd_shrink::dump(std::ostream& out) {
    out << "shrink " << n_halfspaces << "\n";
    for (int j = 0; j < n_halfspaces; j++)
        out << halfspaces[j].cd << " " << halfspaces[j].cv << " " << halfspaces[j].sd << "\n";
    in_child->dump(out);
    out_child->dump(out);
}

}  // inline namespace KIV_PRECISION_NS
