// The bytes of an opened index file, which a tree opened from it keeps for
// its life: a read-only mapping of the file, a copy in the tree's own
// memory, or memory the caller lends. Internal to the library.
#ifndef KIV_IO_INDEX_IMAGE_H
#define KIV_IO_INDEX_IMAGE_H

#include <cstddef>
#include <istream>
#include <mutex>
#include <string>

#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

/// Told of a copy's bytes as they arrive, so that they can be looked at
/// while they are still in the processor's cache: the first `done` bytes
/// at data are in (data may move between calls; bytes already told of keep
/// their values). done = 0 means that the copy starts again from nothing.
class KIVbytesArrived {
public:
    virtual void arrived(const unsigned char* data, std::size_t done) = 0;

protected:
    ~KIVbytesArrived() = default;
};

class KIVindexImage {
public:
    /// The file at path mapped read-only (a fatal error when it cannot be,
    /// also when it is not a regular file).
    static KIVindexImage* mapFile(const std::string& path);
    /// The whole file at path read into memory; any file that can be read
    /// to its end, pipes and devices included.
    static KIVindexImage* readFile(const std::string& path, KIVbytesArrived* told = nullptr);
    /// The rest of the stream read into memory.
    static KIVindexImage* readStream(std::istream& in, KIVbytesArrived* told = nullptr);
    /// A copy of size bytes at data.
    static KIVindexImage* copyOf(const void* data, std::size_t size, KIVbytesArrived* told = nullptr);
    /// The caller's bytes, used where they lie: they must outlive the image.
    static KIVindexImage* borrow(const void* data, std::size_t size);
    ~KIVindexImage();
    KIVindexImage(const KIVindexImage&) = delete;
    KIVindexImage& operator=(const KIVindexImage&) = delete;

    const unsigned char* data() const { return data_; }
    std::size_t size() const { return size_; }
    /// Whether p points into the image.
    bool holds(const void* p) const {
        const unsigned char* c = static_cast<const unsigned char*>(p);
        return c >= data_ && c < data_ + size_;
    }
    /// An array of n pointers to the rows of dim coordinates at block, made
    /// on the first call (from any thread) and kept with the image.
    KIVpointArray rowPointers(const KIVcoord* block, int n, int dim);

private:
    // kMapped: a mapping of `mapped` bytes, of the file or of memory of the
    // system's (a copy of known size), released with munmap; kOwned: a heap
    // block; kBorrowed: the caller's.
    enum How { kMapped, kOwned, kBorrowed };
    KIVindexImage(const unsigned char* data, std::size_t size, How how, std::size_t mapped = 0)
        : data_(data), size_(size), how_(how), mapped_(mapped) {}
    const unsigned char* data_;
    std::size_t size_;
    How how_;
    std::size_t mapped_;
    std::once_flag rows_once_;
    KIVpointArray rows_ = nullptr;
};

} // inline namespace KIV_PRECISION_NS

#endif
