// Writing a file safely: see safe_file.h.
#include "safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <streambuf>
#include <string>
#include <vector>

inline namespace KIV_PRECISION_NS {
namespace {

// A stream buffer over a file descriptor that keeps the first failure.
class KIVfdBuf : public std::streambuf {
public:
    KIVfdBuf(int fd, KIVinterruptCheck interrupted) : fd_(fd), interrupted_(interrupted) {
        setp(buf_, buf_ + sizeof buf_);
    }
    int error() const { return error_; }
    int sync() override { return flush() ? 0 : -1; }

protected:
    int_type overflow(int_type c) override {
        if (!flush()) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }

private:
    bool flush() {
        const char* p = pbase();
        while (p < pptr() && error_ == 0) {
            const ssize_t w = ::write(fd_, p, static_cast<std::size_t>(pptr() - p));
            if (w >= 0) {
                p += w;
            } else if (errno != EINTR || (interrupted_ != nullptr && interrupted_())) {
                error_ = errno;
            }
        }
        setp(buf_, buf_ + sizeof buf_);
        return error_ == 0;
    }

    int fd_;
    KIVinterruptCheck interrupted_;
    int error_ = 0;
    char buf_[1 << 16];
};

std::string dirOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The file the path names once its symbolic links are followed (a chain of
// them, each relative to its own directory), and whether it exists; st is
// its status then. As many links as the system follows in one path.
int kivFollowLinks(const std::string& path, std::string& target, bool& exists, struct stat& st) {
    std::string p = path;
    for (int links = 0;; links++) {
        if (lstat(p.c_str(), &st) != 0) {
            if (errno != ENOENT) return errno;
            target = p;
            exists = false;
            return 0;
        }
        if (!S_ISLNK(st.st_mode)) {
            target = p;
            exists = true;
            return 0;
        }
        if (links >= 40) return ELOOP;
        std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        ssize_t len;
        for (;;) {
            len = readlink(p.c_str(), buf.data(), buf.size());
            if (len < 0) return errno;
            if (static_cast<std::size_t>(len) < buf.size()) break;
            buf.resize(buf.size() * 2); // the link grew meanwhile
        }
        const std::string link(buf.data(), static_cast<std::size_t>(len));
        p = (!link.empty() && link[0] == '/') ? link : dirOf(p) + "/" + link;
    }
}

// Opens, retrying a wait a signal cut short unless told to give it up.
int kivOpen(const char* path, int flags, mode_t mode, KIVinterruptCheck interrupted, int& fd) {
    for (;;) {
        fd = ::open(path, flags | O_CLOEXEC, mode);
        if (fd >= 0) return 0;
        if (errno != EINTR || (interrupted != nullptr && interrupted())) return errno;
    }
}

// Writes through fd; the first failure, 0 when all went out.
int kivWriteTo(int fd, const std::function<void(std::ostream&)>& write,
               KIVinterruptCheck interrupted) {
    KIVfdBuf buf(fd, interrupted);
    std::ostream out(&buf);
    write(out);
    out.flush();
    if (buf.error() != 0) return buf.error();
    return out ? 0 : EIO;
}

int kivClose(int fd) { return ::close(fd) == 0 || errno == EINTR ? 0 : errno; }

// A new file in dir, not there before, with a name that marks it as
// unfinished: ".<name>.<pid>.<n>.tmp".
int kivCreateTemp(const std::string& dir, const std::string& name, std::string& tmp, int& fd) {
    static std::atomic<unsigned> counter{0};
    // Room for the additions within the longest name a directory takes.
    const std::string base = name.substr(0, 200);
    for (int attempt = 0;; attempt++) {
        tmp = dir + "/." + base + "." + std::to_string(getpid()) + "." +
              std::to_string(counter.fetch_add(1)) + ".tmp";
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return 0;
        if (errno != EEXIST || attempt >= 100) return errno;
    }
}

// Removes the unfinished file unless it was renamed into place.
struct KIVtempFile {
    std::string path;
    int fd = -1;
    bool placed = false;
    ~KIVtempFile() {
        if (fd >= 0) ::close(fd);
        if (!placed && !path.empty()) ::unlink(path.c_str());
    }
};

int kivReplace(const std::string& target, bool exists, const struct stat& st,
               const std::function<void(std::ostream&)>& write, KIVinterruptCheck interrupted) {
    const std::string dir = dirOf(target);
    const std::size_t slash = target.rfind('/');
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    KIVtempFile tmp;
    if (int err = kivCreateTemp(dir, name, tmp.path, tmp.fd)) {
        tmp.path.clear();
        return err;
    }
    if (exists && fchmod(tmp.fd, st.st_mode & 07777) != 0) return errno;
    if (int err = kivWriteTo(tmp.fd, write, interrupted)) return err;
    if (fsync(tmp.fd) != 0) return errno;
    const int fd = tmp.fd;
    tmp.fd = -1;
    if (int err = kivClose(fd)) return err;
    if (rename(tmp.path.c_str(), target.c_str()) != 0) return errno;
    tmp.placed = true;
    // The rename itself reaches the disk with the directory. The file is in
    // place by now, so a directory that cannot be synced is no failure.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        ::close(dfd);
    }
    return 0;
}

int kivWriteInPlace(const std::string& target, const std::function<void(std::ostream&)>& write,
                    KIVinterruptCheck interrupted) {
    int fd;
    if (int err = kivOpen(target.c_str(), O_WRONLY, 0, interrupted, fd)) return err;
    int err = 0;
    try {
        err = kivWriteTo(fd, write, interrupted);
    } catch (...) {
        ::close(fd);
        throw;
    }
    const int close_err = kivClose(fd);
    return err != 0 ? err : close_err;
}

} // namespace

int kivWriteFile(const char* path, const std::function<void(std::ostream&)>& write,
                 KIVinterruptCheck interrupted) {
    if (path == nullptr || path[0] == '\0') return ENOENT;
    std::string target;
    bool exists = false;
    struct stat st;
    if (int err = kivFollowLinks(path, target, exists, st)) return err;
    if (exists && !S_ISREG(st.st_mode)) return kivWriteInPlace(target, write, interrupted);
    return kivReplace(target, exists, st, write, interrupted);
}

int kivSaveBytes(const char* path, const void* data, std::size_t size,
                 KIVinterruptCheck interrupted) {
    return kivWriteFile(
        path,
        [data, size](std::ostream& out) {
            out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
        },
        interrupted);
}

} // inline namespace KIV_PRECISION_NS
