// A saved tree's file opened once by the module: the loader reads its first
// bytes (an index file's head, or a dump's first line, which names the
// precision and the kind of a tree saved by KDTree.save) and then hands the
// same stream, from its first byte, to the library's reader. Opening the path a second time would wait for ever on a named pipe
// and miss what a first reader took from /dev/stdin.
#ifndef KIVPY_DUMP_FILE_H
#define KIVPY_DUMP_FILE_H

#include <pybind11/pybind11.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <istream>
#include <streambuf>
#include <string>
#include <vector>

namespace kivpy {

// Whether a signal handler raised (Ctrl-C): asked, with the interpreter
// lock, when a signal cuts a wait for the file short. The exception stays
// set for the caller to raise.
inline bool signalRaised() {
    pybind11::gil_scoped_acquire locked;
    return PyErr_CheckSignals() != 0;
}

class DumpFile {
public:
    // Opens the file and reads its first line, without the interpreter lock
    // (a named pipe waits for its writer). Raises OSError when the file
    // cannot be opened or read, and KeyboardInterrupt on Ctrl-C meanwhile.
    explicit DumpFile(const std::string& path) : path_(path), buf_(*this), in_(&buf_) {
        {
            pybind11::gil_scoped_release unlocked;
            for (;;) {
                fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd_ >= 0 || errno != EINTR) break;
                if (signalRaised()) {
                    interrupted_ = true;
                    break;
                }
            }
            if (fd_ < 0 && !interrupted_) error_ = errno;
            if (fd_ >= 0) buf_.readLine();
        }
        raiseIfFailed();
    }
    ~DumpFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    DumpFile(const DumpFile&) = delete;
    DumpFile& operator=(const DumpFile&) = delete;

    // The first line, without its newline (at most kLineMax bytes of it).
    pybind11::bytes header() const { return pybind11::bytes(buf_.firstLine()); }

    // The first n bytes (all of a shorter file), read without the
    // interpreter lock; they stay for the reader. For telling an index
    // file from a dump, and its precision.
    pybind11::bytes head(std::size_t n) {
        if (taken_) throw pybind11::value_error("the file has been read already");
        {
            pybind11::gil_scoped_release unlocked;
            buf_.readAtLeast(n);
        }
        raiseIfFailed();
        return pybind11::bytes(buf_.first(n));
    }

    // Whether the file is a regular file, which may be opened again by its
    // path (and mapped).
    bool regular() const {
        struct stat st;
        return fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    }

    // The whole file from its first byte, for the library's reader; the
    // caller runs it without the interpreter lock and calls raiseIfFailed
    // after. Only one reader may take it.
    std::istream& take() {
        if (taken_) throw pybind11::value_error("the dump file has been read already");
        taken_ = true;
        return in_;
    }

    // Raises what stopped the reading, if anything did: the Python error a
    // signal handler set, or OSError for a failed open or read.
    void raiseIfFailed() const {
        if (interrupted_) throw pybind11::error_already_set();
        if (error_ != 0) {
            errno = error_;
            PyErr_SetFromErrnoWithFilename(PyExc_OSError, path_.c_str());
            throw pybind11::error_already_set();
        }
    }
    bool failed() const { return interrupted_ || error_ != 0; }

private:
    static const std::size_t kLineMax = 4096;

    // Reads the file in blocks; the first ones stay until the first line is
    // complete, so the reader still sees that line.
    class Buf : public std::streambuf {
    public:
        explicit Buf(DumpFile& f) : f_(f) {}

        void readLine() {
            while (line_end_ == std::string::npos && data_.size() < kLineMax && more())
                line_end_ = std::string(data_.data(), data_.size()).find('\n');
            setg(data_.data(), data_.data(), data_.data() + data_.size());
        }
        void readAtLeast(std::size_t n) {
            while (data_.size() < n && more()) {
            }
            setg(data_.data(), data_.data(), data_.data() + data_.size());
        }
        std::string first(std::size_t n) const {
            return std::string(data_.data(), n < data_.size() ? n : data_.size());
        }
        std::string firstLine() const {
            const std::size_t n = line_end_ == std::string::npos ? data_.size() : line_end_;
            return std::string(data_.data(), n < kLineMax ? n : kLineMax);
        }

    protected:
        int_type underflow() override {
            if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
            data_.clear();
            if (!more()) return traits_type::eof();
            setg(data_.data(), data_.data(), data_.data() + data_.size());
            return traits_type::to_int_type(*gptr());
        }

    private:
        // Appends the next block; false at the end of the file or on a failure.
        bool more() {
            if (f_.failed() || f_.fd_ < 0) return false;
            const std::size_t at = data_.size();
            data_.resize(at + kBlock);
            for (;;) {
                const ssize_t r = ::read(f_.fd_, data_.data() + at, kBlock);
                if (r > 0) {
                    data_.resize(at + static_cast<std::size_t>(r));
                    return true;
                }
                data_.resize(at);
                if (r == 0) return false;
                if (errno != EINTR) {
                    f_.error_ = errno;
                    return false;
                }
                if (signalRaised()) {
                    f_.interrupted_ = true;
                    return false;
                }
            }
        }

        static const std::size_t kBlock = 1 << 16;
        DumpFile& f_;
        std::vector<char> data_;
        std::size_t line_end_ = std::string::npos;
    };

    std::string path_;
    int fd_ = -1;
    int error_ = 0;
    bool interrupted_ = false;
    bool taken_ = false;
    Buf buf_;
    std::istream in_;
};

} // namespace kivpy

#endif
