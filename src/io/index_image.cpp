// The bytes of an opened index file: mapping a file, reading one (or a
// stream) into memory, copying or borrowing the caller's bytes.
#include "index_image.h"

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

#include "index_format.h"

inline namespace KIV_PRECISION_NS {

namespace {

// Copies start on a cache line, as mapped files start on a page, so the
// sections, at multiples of 64 in the file, keep that alignment in memory.
constexpr std::align_val_t kImageAlign{kivindex::kAlign};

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

struct KIVfd {
    int fd;
    ~KIVfd() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads what the source delivers, to its end, through read(at, room), which
// returns the bytes read and 0 at the end. The buffer starts at `expect`
// bytes and grows with what arrives, so a source claims no more memory than
// it delivers (twice over at most).
template <class Read>
KIVbuffer kivReadAll(std::size_t expect, std::size_t& size, Read read) {
    std::size_t cap = std::max<std::size_t>(expect, 1 << 16);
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

}  // namespace

KIVindexImage::~KIVindexImage() {
    if (how_ == kMapped)
        ::munmap(const_cast<unsigned char*>(data_), size_);
    else if (how_ == kOwned)
        KIVbufferFree()(const_cast<unsigned char*>(data_));
    delete[] rows_;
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
    if (size == 0) return new KIVindexImage(nullptr, 0, kBorrowed);
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, f.fd, 0);
    if (p == MAP_FAILED) kivImageFail(kivSysError("Cannot map the index file", path));
    try {
        return new KIVindexImage(static_cast<unsigned char*>(p), size, kMapped);
    } catch (...) {
        ::munmap(p, size);
        throw;
    }
}

KIVindexImage* KIVindexImage::readFile(const std::string& path) {
    KIVfd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) kivImageFail(kivSysError("Cannot open the index file", path));
    struct stat st;
    if (::fstat(f.fd, &st) != 0) kivImageFail(kivSysError("Cannot examine the index file", path));
    // A regular file's size is known, and read in one buffer of that size;
    // a pipe or a device is read to its end.
    const std::size_t expect = S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) + 1 : 0;
    std::size_t size;
    KIVbuffer buf = kivReadAll(expect, size, [&](unsigned char* at, std::size_t room) {
        for (;;) {
            const ssize_t got = ::read(f.fd, at, room);
            if (got >= 0) return static_cast<std::size_t>(got);
            if (errno != EINTR) kivImageFail(kivSysError("Cannot read the index file", path));
        }
    });
    KIVindexImage* image = new KIVindexImage(buf.get(), size, kOwned);
    buf.release();
    return image;
}

KIVindexImage* KIVindexImage::readStream(std::istream& in) {
    std::size_t size;
    KIVbuffer buf = kivReadAll(0, size, [&](unsigned char* at, std::size_t room) {
        in.read(reinterpret_cast<char*>(at), static_cast<std::streamsize>(room));
        if (in.bad()) kivImageFail("Cannot read the index from the stream");
        return static_cast<std::size_t>(in.gcount());
    });
    KIVindexImage* image = new KIVindexImage(buf.get(), size, kOwned);
    buf.release();
    return image;
}

KIVindexImage* KIVindexImage::copyOf(const void* data, std::size_t size) {
    KIVbuffer buf = kivNewBuffer(size);
    if (size > 0) std::memcpy(buf.get(), data, size);
    KIVindexImage* image = new KIVindexImage(buf.get(), size, kOwned);
    buf.release();
    return image;
}

KIVindexImage* KIVindexImage::borrow(const void* data, std::size_t size) {
    return new KIVindexImage(static_cast<const unsigned char*>(data), size, kBorrowed);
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
