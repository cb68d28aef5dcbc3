// The bytes of an opened index file: mapping a file, reading one (or a
// stream) into memory, copying or borrowing the caller's bytes.
#include "io/index_image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/large_block.h"
#include "io/index_format.h"
#include "io/parts_in_parallel.h"

inline namespace KIV_PRECISION_NS {

namespace {

// Heap copies start on a cache line, as mappings start on a page, so the
// sections, at multiples of 64 in the file, keep that alignment in memory.
constexpr std::align_val_t kImageAlign{kivindex::kAlign};
// A stream is read in pieces of this size.
constexpr std::size_t kPiece = std::size_t(1) << 20;
constexpr std::size_t kPage = 4096;

[[noreturn]] void kivImageFail(const std::string& msg) {
    kivError(msg.c_str(), KIVabort);
    std::abort();
}

std::string kivSysError(const char* what, const std::string& path, int err = errno) {
    return std::string(what) + " " + path + ": " + std::strerror(err);
}

struct KIVbufferFree {
    void operator()(unsigned char* p) const { ::operator delete(p, kImageAlign); }
};
typedef std::unique_ptr<unsigned char, KIVbufferFree> KIVbuffer;

KIVbuffer kivNewBuffer(std::size_t size) {
    return KIVbuffer(
        static_cast<unsigned char*>(::operator new(size == 0 ? 1 : size, kImageAlign)));
}

struct KIVunmap {
    std::size_t size;
    void operator()(unsigned char* p) const { ::munmap(p, size); }
};
typedef std::unique_ptr<unsigned char, KIVunmap> KIVmapping;

struct KIVunmapBlock {
    std::size_t size;
    void operator()(unsigned char* p) const { kivUnmapBlock(p, size); }
};
typedef std::unique_ptr<unsigned char, KIVunmapBlock> KIVsystemBlock;

// Memory for a copy whose size is known, from the system, in large pages
// where it offers them.
KIVsystemBlock kivSystemMemory(std::size_t size) {
    return KIVsystemBlock(static_cast<unsigned char*>(kivMapBlock(size, false)),
                          KIVunmapBlock{size});
}

// Fills a copy of `size` bytes at `at` (a kivSystemMemory block) in parts
// run at once: part i's bytes [from, from + len) by fill(i, at + from, from,
// len). Most of a large copy's time goes to the kernel making its pages,
// which several threads do faster than one; each part, cut at large pages,
// has its pages made at once (where the kernel can) before it fills them.
template <class Fill>
void kivFillInParts(unsigned char* at, std::size_t size, const Fill& fill) {
    const int parts = kivPartsFor(size);
    kivPartsInParallel(parts, [&](int i) {
        const std::size_t cut =
            size >= kivLargePage * static_cast<std::size_t>(parts) ? kivLargePage : kPage;
        const std::size_t from = size / parts * i / cut * cut;
        const std::size_t to = i + 1 == parts ? size : size / parts * (i + 1) / cut * cut;
        kivPopulate(at + from, to - from);
        fill(i, at + from, from, to - from);
    });
}

struct KIVfd {
    int fd;
    ~KIVfd() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads what the source delivers, to its end, through read(at, room), which
// returns the bytes read and 0 at the end. The buffer grows with what
// arrives, so a source claims no more memory than it delivers (twice over
// at most).
template <class Read>
KIVbuffer kivReadAll(std::size_t& size, Read read) {
    std::size_t cap = kPiece;
    KIVbuffer buf = kivNewBuffer(cap);
    size = 0;
    for (;;) {
        if (size == cap) {
            KIVbuffer bigger = kivNewBuffer(cap * 2);
            std::memcpy(bigger.get(), buf.get(), size);
            buf = std::move(bigger);
            cap *= 2;
        }
        const std::size_t got = read(buf.get() + size, cap - size);
        if (got == 0) return buf;
        size += got;
    }
}

} // namespace

KIVindexImage::KIVindexImage(How how, std::vector<KIVindexPiece> pieces, std::size_t mapped)
    : how_(how), pieces_(std::move(pieces)), mapped_(mapped) {
    for (const KIVindexPiece& p : pieces_) {
        starts_.push_back(size_);
        size_ += p.size;
    }
}

KIVindexImage::~KIVindexImage() {
    unsigned char* first =
        pieces_.empty() ? nullptr : static_cast<unsigned char*>(const_cast<void*>(pieces_[0].data));
    if (how_ == kMapped)
        ::munmap(first, mapped_);
    else if (how_ == kCopied)
        kivUnmapBlock(first, mapped_);
    else if (how_ == kOwned)
        KIVbufferFree()(first);
    delete[] rows_;
}

const unsigned char* KIVindexImage::span(std::uint64_t offset, std::uint64_t size) const {
    if (offset > size_ || size > size_ - offset) return nullptr;
    // The last piece that starts at or before the offset.
    std::size_t i = static_cast<std::size_t>(
        std::upper_bound(starts_.begin(), starts_.end(), offset) - starts_.begin());
    if (i == 0) return nullptr;
    i--;
    if (offset - starts_[i] + size > pieces_[i].size) return nullptr;
    return static_cast<const unsigned char*>(pieces_[i].data) + (offset - starts_[i]);
}

void KIVindexImage::notNeeded(std::uint64_t offset, std::uint64_t size) const {
    if (how_ != kMapped || pieces_.empty()) return;
    const std::uint64_t from = (offset + kPage - 1) / kPage * kPage;
    const std::uint64_t to = std::min<std::uint64_t>(offset + size, size_) / kPage * kPage;
    if (to <= from) return;
    unsigned char* base = static_cast<unsigned char*>(const_cast<void*>(pieces_[0].data));
    ::madvise(base + from, static_cast<std::size_t>(to - from), MADV_DONTNEED);
}

bool KIVindexImage::holds(const void* p) const {
    const unsigned char* c = static_cast<const unsigned char*>(p);
    for (const KIVindexPiece& piece : pieces_) {
        const unsigned char* d = static_cast<const unsigned char*>(piece.data);
        if (d != nullptr && c >= d && c < d + piece.size) return true;
    }
    return false;
}

KIVindexImage* KIVindexImage::mapFile(const std::string& path) {
    KIVfd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) kivImageFail(kivSysError("Cannot open the index file", path));
    struct stat st;
    if (::fstat(f.fd, &st) != 0) kivImageFail(kivSysError("Cannot examine the index file", path));
    if (!S_ISREG(st.st_mode))
        kivImageFail("Cannot map the index file " + path +
                     ": not a regular file (open it without mapping)");
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    // An empty file cannot be mapped; the reader refuses it as too short.
    if (size == 0) return new KIVindexImage(kBorrowed, {});
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, f.fd, 0);
    if (p == MAP_FAILED) kivImageFail(kivSysError("Cannot map the index file", path));
    KIVmapping m(static_cast<unsigned char*>(p), KIVunmap{size});
    KIVindexImage* image = new KIVindexImage(kMapped, {{m.get(), size}}, size);
    m.release();
    return image;
}

KIVindexImage* KIVindexImage::readFile(const std::string& path) {
    KIVfd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) kivImageFail(kivSysError("Cannot open the index file", path));
    struct stat st;
    if (::fstat(f.fd, &st) != 0) kivImageFail(kivSysError("Cannot examine the index file", path));
    // A regular file's size is known: it is read into memory of that size,
    // in parts at once. Anything else (a pipe, a device, or a file whose size
    // changed while it was read) is read to its end from the start.
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    if (S_ISREG(st.st_mode) && size > 0) {
        KIVsystemBlock buf = kivSystemMemory(size);
        const std::size_t parts = static_cast<std::size_t>(kivPartsFor(size));
        std::vector<int> errors(parts, 0);
        std::vector<char> short_read(parts, 0);
        kivFillInParts(
            buf.get(), size, [&](int part, unsigned char* at, std::size_t from, std::size_t len) {
                std::size_t done = 0;
                while (done < len) {
                    const ssize_t got =
                        ::pread(f.fd, at + done, len - done, static_cast<off_t>(from + done));
                    if (got > 0) {
                        done += static_cast<std::size_t>(got);
                    } else if (got == 0) {
                        short_read[static_cast<std::size_t>(part)] = 1;
                        return;
                    } else if (errno != EINTR) {
                        errors[static_cast<std::size_t>(part)] = errno;
                        return;
                    }
                }
            });
        for (int err : errors)
            if (err != 0) kivImageFail(kivSysError("Cannot read the index file", path, err));
        unsigned char more;
        const bool whole = std::find(short_read.begin(), short_read.end(), 1) == short_read.end() &&
                           ::pread(f.fd, &more, 1, static_cast<off_t>(size)) == 0;
        if (whole) {
            KIVindexImage* image = new KIVindexImage(kCopied, {{buf.get(), size}}, size);
            buf.release();
            return image;
        }
    }
    std::size_t got;
    KIVbuffer buf = kivReadAll(got, [&](unsigned char* at, std::size_t room) {
        for (;;) {
            const ssize_t n = ::read(f.fd, at, room);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) kivImageFail(kivSysError("Cannot read the index file", path));
        }
    });
    KIVindexImage* image = new KIVindexImage(kOwned, {{buf.get(), got}});
    buf.release();
    return image;
}

KIVindexImage* KIVindexImage::readStream(std::istream& in) {
    std::size_t size;
    KIVbuffer buf = kivReadAll(size, [&](unsigned char* at, std::size_t room) {
        in.read(reinterpret_cast<char*>(at), static_cast<std::streamsize>(std::min(room, kPiece)));
        if (in.bad()) kivImageFail("Cannot read the index from the stream");
        return static_cast<std::size_t>(in.gcount());
    });
    KIVindexImage* image = new KIVindexImage(kOwned, {{buf.get(), size}});
    buf.release();
    return image;
}

KIVindexImage* KIVindexImage::copyOf(const KIVindexPiece* pieces, int count) {
    std::size_t size = 0;
    for (int i = 0; i < count; i++) size += pieces[i].size;
    if (size == 0) return new KIVindexImage(kBorrowed, {});
    KIVsystemBlock buf = kivSystemMemory(size);
    kivFillInParts(buf.get(), size, [&](int, unsigned char* at, std::size_t from, std::size_t len) {
        // The pieces' bytes from `from` on, len of them.
        std::size_t start = 0;
        for (int i = 0; i < count && len > 0; i++) {
            const std::size_t end = start + pieces[i].size;
            if (from < end) {
                const std::size_t n = std::min(len, end - from);
                std::memcpy(at, static_cast<const unsigned char*>(pieces[i].data) + (from - start),
                            n);
                at += n;
                from += n;
                len -= n;
            }
            start = end;
        }
    });
    KIVindexImage* image = new KIVindexImage(kCopied, {{buf.get(), size}}, size);
    buf.release();
    return image;
}

KIVindexImage* KIVindexImage::borrow(const KIVindexPiece* pieces, int count) {
    std::vector<KIVindexPiece> v;
    for (int i = 0; i < count; i++)
        if (pieces[i].size > 0) v.push_back(pieces[i]);
    return new KIVindexImage(kBorrowed, std::move(v));
}

KIVpointArray KIVindexImage::rowPointers(const KIVcoord* block, int n, int dim) {
    std::call_once(rows_once_, [&] {
        KIVpointArray rows = new KIVpoint[n > 0 ? static_cast<std::size_t>(n) : 1];
        for (std::size_t i = 0; i < static_cast<std::size_t>(n); i++)
            rows[i] = const_cast<KIVcoord*>(block) + i * static_cast<std::size_t>(dim);
        rows_ = rows;
    });
    return rows_;
}

} // inline namespace KIV_PRECISION_NS
