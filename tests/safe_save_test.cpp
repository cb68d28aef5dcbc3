// KIVkd_tree::SaveExact: what each kind of target becomes, and that every
// failure is reported and leaves the old file as it was.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "kiv/kiv.h"
#include "kivtest.h"

namespace {

// A small tree and its exact dump.
class Saved : public ::testing::Test {
protected:
    // The tree is built over pts_ and dumped once with its points; text_ is the text that every
    // successful save below must reproduce byte for byte.
    Saved() : pts_(5, 2), dir_(kivtest::scratchDir("safe_save")) {
        kivtest::Rng rng(2301);
        kivtest::fill(pts_, kivtest::Shape::Uniform, rng);
        tree_.reset(new KIVkd_tree(pts_.pts(), pts_.n(), pts_.dim(), 2));
        std::ostringstream out;
        tree_->DumpExact(KIVtrue, out);
        text_ = out.str();
    }
    // The tree goes before kivClose, so the fixture holds no tree when the library is closed.
    ~Saved() override {
        tree_.reset();
        kivClose();
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    int save(const std::string& p) { return tree_->SaveExact(p.c_str()); }

    // The names in the scratch directory: no unfinished file may stay.
    std::set<std::string> names() const {
        std::set<std::string> s;
        DIR* d = opendir(dir_.c_str());
        // The two entries every directory has are dropped, but other names starting with a dot
        // stay in the set, so a hidden temporary file would show up too.
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                s.insert(e->d_name);
        closedir(d);
        return s;
    }

    // readlink adds no terminating null, so the string is built from the returned length. A path
    // that is not a link gives the empty string.
    static std::string linkOf(const std::string& p) {
        char buf[4096];
        const ssize_t n = readlink(p.c_str(), buf, sizeof buf);
        return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
    }
    // lstat reports a link as the link itself, not as its target. A path that cannot be examined
    // gives 0, which passes none of the S_IS tests.
    static mode_t modeOf(const std::string& p) {
        struct stat st;
        return lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
    }

    // Declared before tree_, so the points are built before the tree that reads them and destroyed
    // after it.
    kivtest::Points pts_;
    std::string dir_;
    std::unique_ptr<KIVkd_tree> tree_;
    std::string text_;
};

TEST_F(Saved, RegularFilesAreReplacedKeepingTheirModeAndNewOnesTakeTheUmask) {
    const std::string f = path("tree.dmp");
    kivtest::writeFile(f, "old text");
    ASSERT_EQ(chmod(f.c_str(), 0640), 0);
    ASSERT_EQ(save(f), 0);
    EXPECT_EQ(kivtest::readFile(f), text_);
    EXPECT_EQ(modeOf(f) & 07777, 0640u);
    // The file names use the mask in decimal: 022 is 18 and 077 is 63. The modes expected are 0644
    // and 0600.
    for (mode_t mask : {022, 077}) {
        // The umask belongs to the whole process, so it is put back as soon as the save is done.
        const mode_t old = umask(mask);
        const std::string g = path("new" + std::to_string(mask) + ".dmp");
        EXPECT_EQ(save(g), 0);
        umask(old);
        EXPECT_EQ(modeOf(g) & 07777, 0666 & ~mask);
        EXPECT_EQ(kivtest::readFile(g), text_);
    }
    EXPECT_EQ(names(), (std::set<std::string>{"tree.dmp", "new18.dmp", "new63.dmp"}));
}

TEST_F(Saved, LinksAreFollowedToTheFileTheyNameAndStayLinks) {
    // A chain: a relative link to a link in another directory, which names
    // a file there; and a dangling link, whose target is created.
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    const std::string target = path("sub/target.dmp");
    kivtest::writeFile(target, "old");
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    // A relative link counts from its own directory: target.dmp here means sub/target.dmp.
    // Resolved from the scratch directory it would make a stray file there, which the last check
    // would find.
    ASSERT_EQ(symlink("target.dmp", path("sub/inner").c_str()), 0);
    ASSERT_EQ(symlink("sub/inner", path("outer").c_str()), 0);
    ASSERT_EQ(save(path("outer")), 0);
    EXPECT_EQ(kivtest::readFile(target), text_);
    EXPECT_EQ(modeOf(target) & 07777, 0600u);
    EXPECT_EQ(linkOf(path("outer")), "sub/inner");
    EXPECT_EQ(linkOf(path("sub/inner")), "target.dmp");

    ASSERT_EQ(symlink(path("sub/made.dmp").c_str(), path("dangling").c_str()), 0);
    ASSERT_EQ(save(path("dangling")), 0);
    EXPECT_TRUE(S_ISLNK(modeOf(path("dangling"))));
    EXPECT_EQ(kivtest::readFile(path("sub/made.dmp")), text_);

    ASSERT_EQ(symlink("loop", path("loop").c_str()), 0);
    EXPECT_EQ(save(path("loop")), ELOOP);
    EXPECT_EQ(names(), (std::set<std::string>{"sub", "outer", "dangling", "loop"}));
}

TEST_F(Saved, DevicesAreWrittenInPlaceAndTheirFailuresReported) {
    // /dev/full refuses every write with ENOSPC, directly and through a link;
    // it stays the device it was.
    ASSERT_TRUE(S_ISCHR(modeOf("/dev/full")));
    EXPECT_EQ(save("/dev/full"), ENOSPC);
    ASSERT_EQ(symlink("/dev/full", path("full").c_str()), 0);
    EXPECT_EQ(save(path("full")), ENOSPC);
    EXPECT_TRUE(S_ISCHR(modeOf("/dev/full")));
    EXPECT_EQ(linkOf(path("full")), "/dev/full");
    // The null device accepts every write, so the save succeeds and must still leave a character
    // device behind.
    EXPECT_EQ(save("/dev/null"), 0);
    EXPECT_TRUE(S_ISCHR(modeOf("/dev/null")));
    // What cannot be opened for writing, or has no directory.
    EXPECT_EQ(save(dir_), EISDIR);
    EXPECT_EQ(save(path("no/such/dir.dmp")), ENOENT);
    EXPECT_EQ(save(""), ENOENT);
    EXPECT_EQ(names(), (std::set<std::string>{"full"}));
}

TEST_F(Saved, AFifoIsWrittenInPlace) {
    const std::string f = path("fifo");
    ASSERT_EQ(mkfifo(f.c_str(), 0600), 0);
    std::string got;
    // Opening a fifo for writing waits for a reader, so the reading runs in a second thread. The
    // text is compared only after the join.
    std::thread reader([&] { got = kivtest::readFile(f); });
    EXPECT_EQ(save(f), 0);
    reader.join();
    EXPECT_EQ(got, text_);
    EXPECT_TRUE(S_ISFIFO(modeOf(f)));
}

std::atomic<int> g_asked{0};
// The counter is at least 1 after the increment, so the first question already ends the wait.
bool giveUp() { return ++g_asked > 0; }
// An empty handler is enough to interrupt a system call; an ignored signal would not, and the
// default action would end the process.
void noteSignal(int) {}

TEST_F(Saved, AnInterruptedWaitOnAFifoEndsWhenAsked) {
    // No reader ever opens the fifo: the open waits until a signal comes and
    // the check gives up.
    const std::string f = path("fifo");
    ASSERT_EQ(mkfifo(f.c_str(), 0600), 0);
    struct sigaction sa = {}, old = {};
    sa.sa_handler = noteSignal; // no SA_RESTART: the open returns EINTR
    sigaction(SIGUSR1, &sa, &old);
    std::atomic<bool> done{false};
    // Signals go to this very thread, and repeatedly, because one that arrives before the open
    // blocks interrupts nothing.
    const pthread_t saver = pthread_self();
    std::thread poker([&] {
        while (!done) {
            pthread_kill(saver, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    g_asked = 0;
    EXPECT_EQ(tree_->SaveExact(f.c_str(), KIVtrue, giveUp), EINTR);
    // The poker is stopped and joined before the old action returns, since a late SIGUSR1 under
    // the default action would kill the test.
    done = true;
    poker.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_GT(g_asked.load(), 0);
    EXPECT_TRUE(S_ISFIFO(modeOf(f)));
}

// Runs in the child process of EXPECT_EXIT, so neither the limit nor the ignored signal reaches
// the other tests. With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of
// killing the process. Status 0 means that SaveExact returned that error, 2 anything else.
void saveUnderSizeLimit(KIVkd_tree& big, const std::string& f) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim;
    lim.rlim_cur = lim.rlim_max = 4096;
    setrlimit(RLIMIT_FSIZE, &lim);
    std::exit(big.SaveExact(f.c_str()) == EFBIG ? 0 : 2);
}

TEST_F(Saved, AFailedWriteKeepsTheOldFileAndLeavesNothingBehind) {
    const std::string f = path("tree.dmp");
    ASSERT_EQ(save(f), 0);
    // These are 6000 coordinates, far more than the 4096 bytes allowed, so the write fails
    // partway.
    kivtest::Points many(2000, 3);
    kivtest::Rng rng(2302);
    kivtest::fill(many, kivtest::Shape::Uniform, rng);
    KIVkd_tree big(many.pts(), many.n(), many.dim());
    EXPECT_EXIT(saveUnderSizeLimit(big, f), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(kivtest::readFile(f), text_);
    EXPECT_EQ(names(), (std::set<std::string>{"tree.dmp"}));
}

} // namespace
