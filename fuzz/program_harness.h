// kivdraw and kiv_demo on outside input: one harness shared by the fuzz
// targets and by the test that replays the regression corpus.
//
// An input becomes the program's input files and a command line (the choice
// of options follows from a hash of the input, so a replay makes the same
// choice). The program runs in a child process, since its fatal paths end
// the process by design: the fuzz targets fork and call the program's own
// main compiled into them (so that its coverage guides the fuzzer), the
// replay test executes the built program. Either way the run must end with
// exit status 0 or 1, by the program's own exit, with output of the shape
// the program promises: one framed error as the last message of a failed
// run, a well-formed FIG file or result listing after a successful one.
#ifndef KIV_FUZZ_PROGRAM_HARNESS_H
#define KIV_FUZZ_PROGRAM_HARNESS_H

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace kivfuzz {

/// One run of a program: its arguments after the program name, the files
/// it reads (name, content) in its working directory, the file it writes.
struct ProgramRun {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> files;
    std::string out_file;
};

/// How a run ended and what it wrote.
struct Outcome {
    bool own_exit = false; ///< ended through the program's exit() or main's return
    int status = -1;       ///< exit status, -1 when killed by a signal
    int signal = 0;
    std::string out, err, written;
};

/// The exit status a sanitizer uses when told to, so that its reports are not
/// taken for a fatal path of the program (which exits with 1).
const int kSanitizerExit = 86;

inline std::uint32_t inputHash(const std::uint8_t* data, std::size_t size) {
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < size; i++) h = (h ^ data[i]) * 16777619u;
    // FNV's low bits follow the inputs' low bits alone; mix them all in.
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h;
}

// ---------------------------------------------------------------------------
// Inputs
// ---------------------------------------------------------------------------

/// kivdraw: the input is the dump file; the options pick the view.
inline ProgramRun kivdrawRun(const std::uint8_t* data, std::size_t size) {
    static const std::vector<std::vector<std::string>> options = {
        {},
        {"-dx", "1", "-dy", "0"},
        {"-dy", "2"},
        {"-dx", "2", "-sv", "0.5"},
        {"-sl", "2", "0.25", "-sl", "3", "1"},
        {"-upi", "1e300", "-ps", "0x7fffffff"},
        {"-dx", "0", "-dy", "0"},
        {"-sz", "0", "-x", "-1e308"},
    };
    ProgramRun r;
    r.args = options[inputHash(data, size) % options.size()];
    r.args.push_back("in");
    r.files.push_back({"in.dmp", std::string(reinterpret_cast<const char*>(data), size)});
    r.out_file = "in.fig";
    return r;
}

/// The settings a kiv_demo run was given.
struct DemoSettings {
    int dim, k, max;
};

inline DemoSettings demoSettings(const std::uint8_t* data, std::size_t size) {
    const std::uint32_t h = inputHash(data, size);
    static const int dims[] = {2, 1, 3, 5};
    static const int ks[] = {1, 0, 2, 3, 7};
    return DemoSettings{dims[h % 4], ks[(h / 4) % 5], (h / 20) % 4 == 0 ? 3 : 1000};
}

/// kiv_demo: the data file up to the first zero byte, the query file after it.
inline ProgramRun kivDemoRun(const std::uint8_t* data, std::size_t size) {
    const DemoSettings s = demoSettings(data, size);
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = text.find('\0');
    ProgramRun r;
    r.args = {"-d",   std::to_string(s.dim), "-nn", std::to_string(s.k),
              "-max", std::to_string(s.max)};
    if ((inputHash(data, size) / 80) % 2 == 1) {
        r.args.push_back("-e");
        r.args.push_back("0.5");
    }
    r.args.insert(r.args.end(), {"-df", "data.pts", "-qf", "query.pts"});
    r.files.push_back({"data.pts", text.substr(0, cut)});
    r.files.push_back(
        {"query.pts", cut == std::string::npos ? std::string() : text.substr(cut + 1)});
    return r;
}

// ---------------------------------------------------------------------------
// Checks
// ---------------------------------------------------------------------------

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> v;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        v.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return v;
}

inline bool startsWith(const std::string& s, const std::string& p) {
    return s.compare(0, p.size(), p) == 0;
}
inline bool endsWith(const std::string& s, const std::string& p) {
    return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

/// Parses exactly `count` space-separated decimal integers (after `prefix`).
inline bool ints(const std::string& line, const std::string& prefix, std::size_t count,
                 std::vector<long long>& v) {
    if (!startsWith(line, prefix)) return false;
    v.clear();
    std::size_t pos = prefix.size();
    while (v.size() < count) {
        if (!v.empty()) {
            if (pos >= line.size() || line[pos] != ' ') return false;
            pos++;
        }
        std::size_t end = pos;
        if (end < line.size() && line[end] == '-') end++;
        const std::size_t digits = end;
        while (end < line.size() && line[end] >= '0' && line[end] <= '9') end++;
        if (end == digits || end - digits > 18) return false;
        v.push_back(std::stoll(line.substr(pos, end - pos)));
        pos = end;
    }
    return pos == line.size();
}

inline bool inInt(long long v) { return v >= -2147483648LL && v <= 2147483647LL; }

/// "" when the FIG text is what kivdraw writes, else what is wrong.
inline std::string checkFig(const std::string& fig, const std::string& caption) {
    if (fig.empty()) return ""; // the section word was "null"
    if (!endsWith(fig, "\n")) return "FIG file does not end with a newline";
    const std::vector<std::string> l = lines(fig);
    std::vector<long long> v;
    if (l.size() < 5 || l[0] != "#FIG 3.1" || l[1] != "Portrait" || l[2] != "Center" ||
        l[3] != "Inches" || !ints(l[4], "", 2, v) || v[1] != 2 || !inInt(v[0]))
        return "bad FIG header";
    const std::string point = "1 3 0 1 -1 7 0 0 0 0.000 1 0.0000 ";
    const std::string box = "2 2 0 1 -1 7 0 0 -1 0.000 0 0 -1 0 0 5";
    const std::string line = "2 1 0 1 -1 7 0 0 -1 0.000 0 0 -1 0 0 2";
    const std::string text = "4 0 -1 0 0 0 20 0.0000 4 255 2000 ";
    int objects = 0, captions = 0;
    for (std::size_t i = 5; i < l.size(); i++, objects++) {
        const std::string& s = l[i];
        if (startsWith(s, point)) {
            if (!ints(s, point, 8, v)) return "bad point line: " + s;
            for (int j = 0; j < 6; j++)
                if (!inInt(v[j])) return "point coordinate beyond int: " + s;
            if (v[2] != v[3] || v[4] != v[0] || v[5] != v[1] || v[6] != v[0] + v[2] ||
                v[7] != v[1] + v[2])
                return "inconsistent point line: " + s;
            if (objects < 2) return "a point before the bounding box and caption";
        } else if (s == box) {
            if (++i >= l.size() || !ints(l[i], "\t", 10, v)) return "bad box corners";
            for (long long x : v)
                if (!inInt(x)) return "box corner beyond int";
            if (v[0] != v[6] || v[0] != v[8] || v[2] != v[4] || v[1] != v[3] || v[1] != v[9] ||
                v[5] != v[7])
                return "box corners do not close a box";
        } else if (s == line) {
            if (++i >= l.size() || !ints(l[i], "\t", 4, v)) return "bad line ends";
            for (long long x : v)
                if (!inInt(x)) return "line end beyond int";
            if (objects < 2) return "a line before the bounding box and caption";
        } else if (startsWith(s, text)) {
            std::size_t pos = text.size();
            std::vector<long long> xy;
            // X and Y, then the caption text and the FIG string end.
            std::size_t sp1 = s.find(' ', pos),
                        sp2 = sp1 == std::string::npos ? sp1 : s.find(' ', sp1 + 1);
            if (sp2 == std::string::npos || !ints(s.substr(0, sp2), text, 2, xy))
                return "bad caption: " + s;
            if (s.substr(sp2 + 1) != caption + "\\001")
                return "caption is not the command line: " + s;
            if (objects != 1) return "the caption is not the second object";
            captions++;
        } else {
            return "unknown FIG line: " + s;
        }
        if (objects == 0 && s != box) return "the first object is not the bounding box";
    }
    if (captions != 1) return "no caption";
    return "";
}

inline bool framed(const std::string& line, const std::string& prefix, const std::string& suffix) {
    return startsWith(line, prefix) && endsWith(line, suffix) &&
           line.size() > prefix.size() + suffix.size();
}

/// "" when a kivdraw run ended as kivdraw may end, else what is wrong.
inline std::string checkKivdraw(const Outcome& o, const std::string& caption) {
    if (o.signal != 0) return "killed by signal " + std::to_string(o.signal);
    if (!o.own_exit)
        return "did not end through its own exit (exit status " + std::to_string(o.status) + ")";
    if (o.status != 0 && o.status != 1) return "exit status " + std::to_string(o.status);
    if (!o.out.empty()) return "wrote to standard output";
    if (!o.err.empty() && !endsWith(o.err, "\n"))
        return "standard error does not end with a newline";
    int errors = 0;
    const std::vector<std::string> l = lines(o.err);
    for (std::size_t i = 0; i < l.size(); i++) {
        const std::string& s = l[i];
        if (framed(s, "kivdraw: ERROR------->", "<-------------ERROR") ||
            framed(s, "KIV: ERROR------->", "<-------------ERROR")) {
            errors++;
            if (i + 1 != l.size()) return "an error message is not the last message";
        } else if (framed(s, "kivdraw: WARNING----->", "<-------------WARNING")) {
        } else if (startsWith(s, "Input string: ")) {
            if (i + 2 != l.size()) return "\"Input string\" is not right before the error";
        } else {
            return "unexpected message: " + s;
        }
    }
    if (o.status == 1 && errors != 1) return "exit status 1 without an error message";
    if (o.status == 0 && errors != 0) return "an error message, but exit status 0";
    if (o.status == 0) return checkFig(o.written, caption);
    return "";
}

/// "" when a kiv_demo run ended as kiv_demo may end, else what is wrong.
inline std::string checkKivDemo(const Outcome& o, const DemoSettings& s) {
    if (o.signal != 0) return "killed by signal " + std::to_string(o.signal);
    if (!o.own_exit)
        return "did not end through its own exit (exit status " + std::to_string(o.status) + ")";
    if (o.status != 0 && o.status != 1) return "exit status " + std::to_string(o.status);
    const std::vector<std::string> l = lines(o.out);
    if (l.empty() || l[0] != "Data Points:") return "output does not begin with \"Data Points:\"";
    if (!endsWith(o.out, "\n")) return "output does not end with a newline";
    // A printed point: "(" dim coordinates separated by ", " ")".
    auto isPoint = [&](const std::string& p) {
        if (p.size() < 2 || p.front() != '(' || p.back() != ')') return false;
        int commas = 0;
        for (std::size_t i = 0; i + 1 < p.size(); i++)
            if (p[i] == ',') {
                if (p[i + 1] != ' ') return false;
                commas++;
            }
        return commas == s.dim - 1;
    };
    std::size_t i = 1;
    int n = 0;
    while (i < l.size() && isPoint(l[i])) i++, n++;
    if (n > s.max) return "more data points echoed than -max allows";
    const std::string knn =
        "KIV: ERROR------->Requesting more near neighbors than data points<-------------ERROR\n";
    while (i < l.size()) {
        if (!startsWith(l[i], "Query point: ") || !isPoint(l[i].substr(13)))
            return "bad query line: " + l[i];
        i++;
        if (s.k > n) {
            if (o.status != 1 || o.err != knn || i != l.size())
                return "k > n did not stop at the first query";
            return "";
        }
        if (i >= l.size() || l[i] != "\tNN:\tIndex\tDistance") return "no result heading";
        i++;
        double last = -1;
        for (int j = 0; j < s.k; j++, i++) {
            if (i >= l.size()) return "missing result lines";
            std::istringstream in(l[i]);
            int jj = -1, idx = -1;
            std::string dist, rest;
            if (l[i].empty() || l[i][0] != '\t' || !(in >> jj >> idx >> dist) || (in >> rest) ||
                jj != j)
                return "bad result line: " + l[i];
            // (strtod, unlike stream extraction, takes the "inf" of a point
            // too far off for its squared distance to be finite.)
            char* end = nullptr;
            const double d = std::strtod(dist.c_str(), &end);
            if (end == dist.c_str() || *end != '\0' || d != d)
                return "bad distance in result line: " + l[i];
            if (idx < 0 || idx >= n) return "result index out of range: " + l[i];
            if (!(d >= last)) return "results out of order";
            last = d;
        }
    }
    if (o.status != 0) return "exit status 1 after a complete run";
    if (!o.err.empty()) return "messages after a complete run: " + o.err;
    return "";
}

// ---------------------------------------------------------------------------
// Running
// ---------------------------------------------------------------------------

inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeAll(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

/// A scratch directory for this process, made on first use and removed at
/// exit (children end without exit handlers, so only this process does).
inline const std::string& scratch() {
    static std::string dir;
    if (dir.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kivfuzz.XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) {
            std::perror("kivfuzz: mkdtemp");
            std::abort();
        }
        dir = buf.data();
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(scratch(), ec);
        });
    }
    return dir;
}

inline void prepare(const ProgramRun& run) {
    const std::string& dir = scratch();
    for (const auto& f : run.files) writeAll(dir + "/" + f.first, f.second);
    for (const char* name : {"/stdout", "/stderr"}) std::remove((dir + name).c_str());
    if (!run.out_file.empty()) std::remove((dir + "/" + run.out_file).c_str());
}

inline void collect(const ProgramRun& run, Outcome& o) {
    const std::string& dir = scratch();
    o.out = readAll(dir + "/stdout");
    o.err = readAll(dir + "/stderr");
    if (!run.out_file.empty()) o.written = readAll(dir + "/" + run.out_file);
}

/// In a child: working directory the scratch directory, standard streams to
/// files there, and a time limit of its own (an endless loop is a fault).
inline void childSetup() {
    const std::string& dir = scratch();
    if (chdir(dir.c_str()) != 0) _exit(125);
    int fi = open("/dev/null", O_RDONLY);
    int fo = open((dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int fe = open((dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fi < 0 || fo < 0 || fe < 0) _exit(125);
    dup2(fi, 0);
    dup2(fo, 1);
    dup2(fe, 2);
    signal(SIGALRM, SIG_DFL);
    alarm(20);
}

inline void waitFor(pid_t pid, Outcome& o) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(st)) o.status = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) o.signal = WTERMSIG(st);
}

/// Executes the built program at `path` (the replay test). A sanitizer in
/// the program reports with kSanitizerExit, a status the program never uses.
inline Outcome runExecutable(const std::string& path, const char* name, const ProgramRun& run) {
    prepare(run);
    pid_t pid = fork();
    if (pid == 0) {
        childSetup();
        for (const char* var : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
            const char* old = std::getenv(var);
            std::string v = std::string(old != nullptr ? old : "") +
                            ":exitcode=" + std::to_string(kSanitizerExit);
            setenv(var, v.c_str(), 1);
        }
        std::vector<std::string> words = run.args;
        words.insert(words.begin(), name);
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(&w[0]);
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    Outcome o;
    waitFor(pid, o);
    o.own_exit = o.signal == 0 && o.status != kSanitizerExit && o.status != 127;
    collect(run, o);
    return o;
}

// In-process running (the fuzz targets). The program's main runs in a forked
// child; when it exits, the child hands its exit status and its coverage
// counters to the parent through a pipe and ends at once, before the fuzzer's
// own exit handler could take the exit for a fault. A child that ends any
// other way (a signal, a sanitizer report) sends nothing.
typedef int (*MainFn)(int, char**);
typedef void (*FlushFn)();

/// The coverage counters of the running fuzz target (counters.cpp).
std::uint8_t* coverageCounters(std::size_t& size);

const char kExitToken[8] = {'K', 'I', 'V', 'E', 'X', 'I', 'T', '\0'};

struct ChildState {
    int fd = -1;
    FlushFn flush = nullptr;
    std::uint8_t* counters = nullptr;
    std::size_t n_counters = 0;
};

inline ChildState& childState() {
    static ChildState s;
    return s;
}

inline void writeFully(int fd, const void* p, std::size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
        ssize_t w = write(fd, c, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        c += w;
        n -= static_cast<std::size_t>(w);
    }
}

inline void childExit(int status, void*) {
    ChildState& s = childState();
    if (s.flush != nullptr) s.flush();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    writeFully(s.fd, kExitToken, sizeof kExitToken);
    writeFully(s.fd, &status, sizeof status);
    writeFully(s.fd, s.counters, s.n_counters);
    _exit(status);
}

inline Outcome runInProcess(MainFn main_fn, FlushFn flush, const char* name,
                            const ProgramRun& run) {
    prepare(run);
    std::size_t n_counters = 0;
    std::uint8_t* counters = coverageCounters(n_counters);
    int fds[2];
    if (pipe(fds) != 0) {
        std::perror("kivfuzz: pipe");
        std::abort();
    }
    std::cout.flush();
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        childState().fd = fds[1];
        childState().flush = flush;
        childState().counters = counters;
        childState().n_counters = n_counters;
        childSetup();
        on_exit(childExit, nullptr);
        std::vector<std::string> words = run.args;
        words.insert(words.begin(), name);
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(&w[0]);
        argv.push_back(nullptr);
        std::exit(main_fn(static_cast<int>(words.size()), argv.data()));
    }
    close(fds[1]);
    std::string msg;
    char buf[65536];
    for (;;) {
        ssize_t r = read(fds[0], buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        msg.append(buf, static_cast<std::size_t>(r));
    }
    close(fds[0]);
    Outcome o;
    waitFor(pid, o);
    const std::size_t head = sizeof kExitToken + sizeof(int);
    if (msg.size() == head + n_counters &&
        msg.compare(0, sizeof kExitToken, kExitToken, sizeof kExitToken) == 0) {
        int status;
        std::memcpy(&status, msg.data() + sizeof kExitToken, sizeof status);
        o.own_exit = o.signal == 0 && status == o.status;
        // What the child covered counts as covered by this input.
        const std::uint8_t* c = reinterpret_cast<const std::uint8_t*>(msg.data() + head);
        for (std::size_t i = 0; i < n_counters; i++)
            if (c[i] > counters[i]) counters[i] = c[i];
    }
    collect(run, o);
    return o;
}

/// Reports a failed check with what the program wrote, then aborts.
inline void verdict(const std::string& problem, const Outcome& o) {
    if (problem.empty()) return;
    std::fprintf(stderr, "kivfuzz: %s\n--- standard error of the program:\n%s\n", problem.c_str(),
                 o.err.c_str());
    std::abort();
}

inline std::string captionOf(const char* name, const ProgramRun& run) {
    std::string c = name;
    for (const auto& a : run.args) c += " " + a;
    return c;
}

} // namespace kivfuzz

#endif
