// The nodes of a tree as a table, rows in preorder.
#include <cstddef>
#include <vector>

#include "kiv/kiv.h"
#include "tree/nodes.h"

inline namespace KIV_PRECISION_NS {

void KIVkd_tree::kivNodes(std::vector<KIVnodeRow>& rows,
                          std::vector<KIVorthHalfSpace>& halfspaces) const {
    rows.clear();
    halfspaces.clear();
    // A tree without points is one empty leaf.
    if (root == nullptr) {
        rows.push_back(KIVnodeRow{0, -1, 0, -1, -1, 0, 0, 0, 0, 0});
        return;
    }
    struct Item {
        const KIVkd_node* node;
        int depth;
        int parent; // row of the parent, -1 for the root
        bool greater;
    };
    // An explicit stack: a tree may be as deep as KIV_MAX_DEPTH.
    std::vector<Item> todo{{root, 0, -1, false}};
    // Rows whose subtree is not finished yet, to close their runs.
    std::vector<int> open;
    int offset = 0;
    auto closeTo = [&](int depth) {
        while (!open.empty() && rows[static_cast<std::size_t>(open.back())].level >= depth) {
            rows[static_cast<std::size_t>(open.back())].end = offset;
            open.pop_back();
        }
    };
    while (!todo.empty()) {
        const Item it = todo.back();
        todo.pop_back();
        closeTo(it.depth);
        const int row = static_cast<int>(rows.size());
        if (it.parent >= 0) {
            KIVnodeRow& p = rows[static_cast<std::size_t>(it.parent)];
            (it.greater ? p.greater : p.lesser) = row;
        }
        rows.push_back(KIVnodeRow{0, -1, 0, -1, -1, offset, offset, it.depth, 0, 0});
        KIVnodeRow& r = rows.back();
        if (const KIVkd_leaf* leaf = kivAsLeaf(it.node)) {
            if (leaf != KD_TRIVIAL && leaf->n_pts > 0) {
                // Every built or read tree lays its leaves out as the runs of
                // its index array in preorder; the table shows them so.
                if (leaf->bucket != pt_idx + offset)
                    kivError("A leaf is not the next run of the index array", KIVabort);
                offset += leaf->n_pts;
            }
            r.end = offset;
        } else if (const KIVkd_split* split = kivAsSplit(it.node)) {
            r.kind = 1;
            r.cut_dim = split->cd;
            r.cut_val = split->cv;
            open.push_back(row);
            todo.push_back({split->hi_child, it.depth + 1, row, true});
            todo.push_back({split->lo_child, it.depth + 1, row, false});
        } else {
            const KIVbd_shrink* shrink = kivAsShrink(it.node);
            r.kind = 2;
            r.first_hs = static_cast<int>(halfspaces.size());
            r.n_hs = shrink->n_halfspaces;
            for (int j = 0; j < shrink->n_halfspaces; j++)
                halfspaces.push_back(shrink->halfspaces[j]);
            open.push_back(row);
            todo.push_back({shrink->out_child, it.depth + 1, row, true});
            todo.push_back({shrink->in_child, it.depth + 1, row, false});
        }
    }
    closeTo(0);
}

} // inline namespace KIV_PRECISION_NS
