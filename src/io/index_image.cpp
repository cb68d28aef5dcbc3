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

#include "io/index_format.h"

inline namespace KIV_PRECISION_NS {

namespace {

// Heap copies start on a cache line, as mappings start on a page, so the
// sections, at multiples of 64 in the file, keep that alignment in memory.
constexpr std::align_val_t kImageAlign{kivindex::kAlign};
// Copies are made in pieces of this size, each looked at by the one told
// while it is still in the cache.
constexpr std::size_t kPiece = std::size_t(1) << 20;

[[noreturn]] void kivImageFail(const std::string& msg) {
    kivError(msg.c_str(), KIVabort);
    std::abort();
}

std::string kivSysError(const char* what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

struct KIVbufferFree {
    void operator()(unsigned char* p) const { ::operator delete(p, kImageAlign); }
};
typedef std::unique_ptr<unsigned char, KIVbufferFree> KIVbuffer;

KIVbuffer kivNewBuffer(std::size_t size) {
    return KIVbuffer(static_cast<unsigned char*>(::operator new(size == 0 ? 1 : size, kImageAlign)));
}

struct KIVunmap {
    std::size_t size;
    void operator()(unsigned char* p) const { ::munmap(p, size); }
};
typedef std::unique_ptr<unsigned char, KIVunmap> KIVmapping;

// Memory for a copy whose size is known, from the system, its pages made at
// once: the kernel then sets a whole copy's pages up in one go rather than
// one by one as they are first written, which on a large index is most of
// a copying open's time.
KIVmapping kivPopulated(std::size_t size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return KIVmapping(static_cast<unsigned char*>(p), KIVunmap{size});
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
KIVbuffer kivReadAll(std::size_t& size, KIVbytesArrived* told, Read read) {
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
        const std::size_t got = read(buf.get() + size, std::min(cap - size, kPiece));
        if (got == 0) return buf;
        size += got;
        if (told != nullptr) told->arrived(buf.get(), size);
    }
}

}  // namespace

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

KIVindexImage* KIVindexImage::readFile(const std::string& path, KIVbytesArrived* told) {
    KIVfd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) kivImageFail(kivSysError("Cannot open the index file", path));
    struct stat st;
    if (::fstat(f.fd, &st) != 0) kivImageFail(kivSysError("Cannot examine the index file", path));
    auto read = [&](unsigned char* at, std::size_t room) {
        for (;;) {
            const ssize_t got = ::read(f.fd, at, room);
            if (got >= 0) return static_cast<std::size_t>(got);
            if (errno != EINTR) kivImageFail(kivSysError("Cannot read the index file", path));
        }
    };
    // A regular file's size is known: it is read into memory of that size.
    // Anything else (a pipe, a device, or a file whose size changed while it
    // was read) is read to its end.
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    if (S_ISREG(st.st_mode) && size > 0) {
        KIVmapping buf = kivPopulated(size);
        std::size_t done = 0;
        while (done < size) {
            const std::size_t got = read(buf.get() + done, std::min(size - done, kPiece));
            if (got == 0) break;
            done += got;
            if (told != nullptr) told->arrived(buf.get(), done);
        }
        unsigned char more;
        if (done == size && read(&more, 1) == 0) {
            KIVindexImage* image = new KIVindexImage(kMapped, {{buf.get(), size}}, size);
            buf.release();
            return image;
        }
        if (::lseek(f.fd, 0, SEEK_SET) != 0)
            kivImageFail(kivSysError("Cannot read the index file", path));
        if (told != nullptr) told->arrived(nullptr, 0);
    }
    std::size_t got;
    KIVbuffer buf = kivReadAll(got, told, read);
    KIVindexImage* image = new KIVindexImage(kOwned, {{buf.get(), got}});
    buf.release();
    return image;
}

KIVindexImage* KIVindexImage::readStream(std::istream& in, KIVbytesArrived* told) {
    std::size_t size;
    KIVbuffer buf = kivReadAll(size, told, [&](unsigned char* at, std::size_t room) {
        in.read(reinterpret_cast<char*>(at), static_cast<std::streamsize>(room));
        if (in.bad()) kivImageFail("Cannot read the index from the stream");
        return static_cast<std::size_t>(in.gcount());
    });
    KIVindexImage* image = new KIVindexImage(kOwned, {{buf.get(), size}});
    buf.release();
    return image;
}

KIVindexImage* KIVindexImage::copyOf(const KIVindexPiece* pieces, int count, KIVbytesArrived* told) {
    std::size_t size = 0;
    for (int i = 0; i < count; i++) size += pieces[i].size;
    if (size == 0) return new KIVindexImage(kBorrowed, {});
    KIVmapping buf = kivPopulated(size);
    std::size_t done = 0;
    for (int i = 0; i < count; i++) {
        const unsigned char* from = static_cast<const unsigned char*>(pieces[i].data);
        for (std::size_t at = 0; at < pieces[i].size;) {
            const std::size_t piece = std::min(pieces[i].size - at, kPiece);
            std::memcpy(buf.get() + done, from + at, piece);
            at += piece;
            done += piece;
            if (told != nullptr) told->arrived(buf.get(), done);
        }
    }
    KIVindexImage* image = new KIVindexImage(kMapped, {{buf.get(), size}}, size);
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
