// The dump records of a subtree. Internal to the library.
#ifndef KIV_IO_DUMP_WRITER_H
#define KIV_IO_DUMP_WRITER_H

#include <ostream>

#include "kiv/kiv.h"
#include "tree/nodes.h"

inline namespace KIV_PRECISION_NS {

/// The records of the subtree of node, in preorder: a node before its low (or
/// inner) subtree, that before its high (or outer) one.
void kivDumpNode(const KIVkd_node* node, std::ostream& out);

} // inline namespace KIV_PRECISION_NS

#endif
