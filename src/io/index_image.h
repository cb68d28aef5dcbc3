// The bytes of an opened index file, which a tree opened from it keeps for
// its life: a read-only mapping of the file, a copy in the tree's own
// memory, or memory the caller lends, in one piece or several. Internal to
// the library.
#ifndef KIV_IO_INDEX_IMAGE_H
#define KIV_IO_INDEX_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <istream>
#include <mutex>
#include <string>
#include <vector>

#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

class KIVindexImage {
public:
    /// The file at path mapped read-only (a fatal error when it cannot be,
    /// also when it is not a regular file).
    static KIVindexImage* mapFile(const std::string& path);
    /// The whole file at path read into memory; any file that can be read
    /// to its end, pipes and devices included.
    static KIVindexImage* readFile(const std::string& path);
    /// The rest of the stream read into memory.
    static KIVindexImage* readStream(std::istream& in);
    /// A copy of the pieces, one after another, in one block.
    static KIVindexImage* copyOf(const KIVindexPiece* pieces, int count);
    /// The caller's pieces, used where they lie: they must outlive the image.
    static KIVindexImage* borrow(const KIVindexPiece* pieces, int count);
    ~KIVindexImage();
    KIVindexImage(const KIVindexImage&) = delete;
    KIVindexImage& operator=(const KIVindexImage&) = delete;

    /// All the bytes, the pieces one after another.
    std::uint64_t size() const { return size_; }
    /// Where the bytes at [offset, offset + size) lie, when they lie in one
    /// piece; null otherwise, and when they lie beyond the end.
    const unsigned char* span(std::uint64_t offset, std::uint64_t size) const;
    /// Whether p points into the image.
    bool holds(const void* p) const;
    /// Tells a mapped file's image that bytes [offset, offset + size) will
    /// not be read for a while: the whole pages among them leave the
    /// process (the file's pages stay in the page cache, and come back when
    /// read). Nothing for other images, whose bytes are their only copy.
    void notNeeded(std::uint64_t offset, std::uint64_t size) const;
    /// An array of n pointers to the rows of dim coordinates at block, made
    /// on the first call (from any thread) and kept with the image.
    KIVpointArray rowPointers(const KIVcoord* block, int n, int dim);

private:
    // kMapped: a mapping of the file, released with munmap; kCopied: a
    // kivMapBlock block for a copy of known size, released with
    // kivUnmapBlock; both `mapped_` bytes. kOwned: one heap block; kBorrowed: the caller's pieces.
    enum How { kMapped, kCopied, kOwned, kBorrowed };
    KIVindexImage(How how, std::vector<KIVindexPiece> pieces, std::size_t mapped = 0);
    How how_;
    std::vector<KIVindexPiece> pieces_;
    std::vector<std::uint64_t> starts_; // where each piece starts among all the bytes
    std::uint64_t size_ = 0;
    std::size_t mapped_;
    std::once_flag rows_once_;
    KIVpointArray rows_ = nullptr;
};

} // inline namespace KIV_PRECISION_NS

#endif
