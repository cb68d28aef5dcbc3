// A build on several threads: the largest cells on the whole team, the
// others handed out to its threads one cell at a time.
#include "build/parallel_build.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "build/bd_build.h"
#include "build/kd_build.h"
#include "build/local_cell.h"
#include "build/scratch.h"
#include "build/split_cell.h"

inline namespace KIV_PRECISION_NS {

KIVbuildGrain kivBuildGrain(int n, int members) {
    KIVbuildGrain g;
    members = std::max(1, members);
    // The team cuts the top levels together until they hold a few cells for
    // each thread, and further down any cell holding more than a thread's
    // share of the points (skewed data), which one thread alone would take
    // too long on; but no cell so small that handing out its passes costs
    // more than the team saves on them.
    g.levels = 1;
    while ((1 << g.levels) < 4 * members && g.levels < 20) g.levels++;
    g.shared = 1 << 15;
    g.large = n / members;
    // Cells built whole are small enough for the last ones to even out the
    // threads' finishing times, large enough to be handed out rarely.
    g.whole = std::min(std::max(n / (16 * members), 2048), 1 << 16);
    return g;
}

int kivBuildMembers(int n, int threads) {
    // Below some thousands of points a thread costs more to start than it
    // saves.
    const int kPointsPerThread = 16384;
    return std::max(1, std::min(kivThreadsFor(threads), n / kPointsPerThread));
}

namespace {

// A cell waiting for a thread: its run of the index array, its cell, its
// depth, and where the root of its subtree goes (a child of a node made
// already, or the tree's root).
struct Job {
    KIVidxArray pidx = nullptr;
    int n = 0;
    int depth = 0;
    KIVkd_ptr* out = nullptr;
    std::unique_ptr<KIVorthRect> box;
};

class TeamBuild {
public:
    TeamBuild(KIVthreadTeam& team, const KIVpointSource& src, int n, const KIVbuildRules& rules,
              const KIVbuildGrain& grain)
        : team_(team),
          src_(src),
          shared_src_(src),
          rules_(rules),
          grain_(grain),
          local_below_(kivLocalBelow(n, rules.dim)) {
        shared_src_.team = &team;
        shared_src_.scratch = &scratch_;
        // Blocks sized for each thread's share of the nodes, so that the
        // unused ends of the threads' last blocks stay small beside the tree.
        const std::size_t chunk = kivNodeChunk(n / team.size(), rules.bucket);
        arenas_.reserve(static_cast<std::size_t>(team.size()));
        for (int t = 0; t < team.size(); t++)
            arenas_.push_back(std::unique_ptr<KIVnodeArena>(new KIVnodeArena(chunk)));
    }

    KIVkd_ptr build(KIVidxArray pidx, int n, KIVorthRect& box, KIVnodeArena& arena,
                    KIVcoord* leaf_copy, std::size_t* leaf_put) {
        KIVkd_ptr root = nullptr;
        KIVarenaNodes top{arena};
        leaf_copy_ = leaf_copy;
        leaf_base_ = pidx;
        scratch_.leaf_copy = leaf_copy;
        scratch_.leaf_base = pidx;
        put_.assign(static_cast<std::size_t>(team_.size()), 0);
        cutShared(pidx, n, box, 0, &root, top);
        team_.run(team_.size(), [this](int t) { work(t); });
        if (error_) std::rethrow_exception(error_);
        for (auto& a : arenas_) arena.adopt(*a);
        if (leaf_put != nullptr) {
            *leaf_put = scratch_.leaf_put;
            for (std::size_t k : put_) *leaf_put += k;
        }
        return root;
    }

private:
    // The top cells, one at a time on the caller's thread, every pass over
    // their points on the whole team; the others wait for the threads.
    void cutShared(KIVidxArray pidx, int n, KIVorthRect& box, int depth, KIVkd_ptr* out,
                   KIVarenaNodes& nodes) {
        if (n < grain_.shared || n <= grain_.whole ||
            (depth >= grain_.levels && n < grain_.large)) {
            push(pidx, n, box, depth, out);
            return;
        }
        cut(shared_src_, pidx, n, box, depth, out, nodes,
            [&](KIVidxArray p, int m, KIVorthRect& b, int d, KIVkd_ptr* o) {
                cutShared(p, m, b, d, o, nodes);
            });
    }

    // Makes the node of a cell too large to build whole (or its leaf) in
    // `nodes`, as the builders do, and hands each side to
    // child(pidx, n, box, depth, out), the low or inner side first.
    template <class Child>
    void cut(const KIVpointSource& src, KIVidxArray pidx, int n, KIVorthRect& box, int depth,
             KIVkd_ptr* out, KIVarenaNodes& nodes, Child child) {
        const int dim = rules_.dim;
        if (kivLeafCell(n, rules_.bucket, depth)) {
            *out = kivLeafOf(nodes, src, n, pidx);
            return;
        }
        std::unique_ptr<KIVorthRect> inner;
        KIVcellStep step;
        if (rules_.bd) {
            inner.reset(new KIVorthRect(dim));
            step = kivBdStep(src, pidx, n, dim, box, rules_.splitter, rules_.shrink, *inner);
        } else {
            step = kivKdStep(src, pidx, n, dim, box, rules_.splitter);
        }
        if (step.kind == KIVcellStep::kLeaf) {
            *out = kivLeafOf(nodes, src, n, pidx);
        } else if (step.kind == KIVcellStep::kShrink) {
            KIVbd_shrink* node = kivAsShrink(
                kivShrinkNode(nodes, nodes.reserveShrink(), *inner, box, dim, nullptr, nullptr));
            *out = node;
            child(pidx, step.n_in, *inner, depth + 1, &node->in_child);
            child(pidx + step.n_in, n - step.n_in, box, depth + 1, &node->out_child);
        } else {
            const int cd = step.cd;
            const KIVcoord lv = box.lo[cd], hv = box.hi[cd];
            KIVkd_split* node = kivAsSplit(
                nodes.split(nodes.reserveSplit(), cd, step.cv, lv, hv, nullptr, nullptr));
            *out = node;
            box.hi[cd] = step.cv;
            child(pidx, step.n_lo, box, depth + 1, &node->lo_child);
            box.hi[cd] = hv;
            box.lo[cd] = step.cv;
            child(pidx + step.n_lo, n - step.n_lo, box, depth + 1, &node->hi_child);
            box.lo[cd] = lv;
        }
    }

    // Part t of the team's pass, with arena t: cells from the queue until
    // none is left or one has failed.
    void work(int t) {
        KIVarenaNodes nodes{*arenas_[t]};
        KIVbuildScratch scratch;
        scratch.local_below = local_below_;
        scratch.leaf_copy = leaf_copy_;
        scratch.leaf_base = leaf_base_;
        KIVpointSource src = src_;
        src.scratch = &scratch;
        Job job;
        while (pop(job)) {
            try {
                run(src, job, nodes);
            } catch (...) {
                fail(std::current_exception());
            }
            finished();
        }
        put_[t] = scratch.leaf_put;
    }

    // A cell of the queue: built whole when small enough, else cut, its low
    // side taken on by this thread and its high side queued.
    void run(const KIVpointSource& src, Job& job, KIVarenaNodes& nodes) {
        for (;;) {
            if (job.n <= grain_.whole) {
                *job.out =
                    rules_.bd
                        ? kivBuildBdTree(src, job.pidx, job.n, rules_.dim, rules_.bucket, *job.box,
                                         rules_.splitter, rules_.shrink, nodes, job.depth)
                        : kivBuildKdTree(src, job.pidx, job.n, rules_.dim, rules_.bucket, *job.box,
                                         rules_.splitter, nodes, job.depth);
                return;
            }
            Job next;
            bool more = false;
            cut(src, job.pidx, job.n, *job.box, job.depth, job.out, nodes,
                [&](KIVidxArray p, int m, KIVorthRect& b, int d, KIVkd_ptr* o) {
                    if (more) {
                        push(p, m, b, d, o);
                        return;
                    }
                    next = Job{p, m, d, o,
                               std::unique_ptr<KIVorthRect>(new KIVorthRect(rules_.dim, b))};
                    more = true;
                });
            if (!more) return;
            job = std::move(next);
        }
    }

    void push(KIVidxArray pidx, int n, KIVorthRect& box, int depth, KIVkd_ptr* out) {
        Job job{pidx, n, depth, out,
                std::unique_ptr<KIVorthRect>(new KIVorthRect(rules_.dim, box))};
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(job));
        changed();
    }

    // The next cell, or false once the queue is empty and no thread can add
    // to it, or after a failure. A thread that finds nothing spins a while
    // for the queue to change before it sleeps: cells are queued closely
    // at the start, when few have been cut.
    bool pop(Job& job) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (failed_) return false;
            if (!queue_.empty()) {
                job = std::move(queue_.front());
                queue_.pop_front();
                busy_++;
                return true;
            }
            if (busy_ == 0) return false;
            const unsigned long seen = changes_.load(std::memory_order_relaxed);
            lock.unlock();
            int i = 0;
            while (changes_.load(std::memory_order_acquire) == seen && i++ < kKivSpins) kivRelax();
            lock.lock();
            if (changes_.load(std::memory_order_relaxed) == seen) {
                sleepers_++;
                wake_.wait(lock, [&] { return changes_.load(std::memory_order_relaxed) != seen; });
                sleepers_--;
            }
        }
    }

    void finished() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--busy_ == 0 && queue_.empty()) changed();
    }

    void fail(std::exception_ptr e) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!error_) error_ = e;
        failed_ = true;
        queue_.clear();
        changed();
    }

    // With mutex_ held: the queue or the state has changed; waiting threads
    // look again.
    void changed() {
        changes_.fetch_add(1, std::memory_order_release);
        if (sleepers_ > 0) wake_.notify_all();
    }

    KIVthreadTeam& team_;
    const KIVpointSource src_;
    KIVbuildScratch scratch_; // the caller's thread's, for the largest cells
    KIVpointSource shared_src_;
    const KIVbuildRules rules_;
    const KIVbuildGrain grain_;
    const int local_below_;
    KIVcoord* leaf_copy_ = nullptr;
    const KIVidx* leaf_base_ = nullptr;
    std::vector<std::size_t> put_; // the leaf copy's positions put by each part
    std::vector<std::unique_ptr<KIVnodeArena>> arenas_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    int busy_ = 0;
    int sleepers_ = 0;
    std::atomic<unsigned long> changes_{0};
    bool failed_ = false;
    std::exception_ptr error_;
};

} // namespace

KIVkd_ptr kivBuildOnTeam(KIVthreadTeam& team, const KIVpointSource& src, KIVidxArray pidx, int n,
                         KIVorthRect& bnd_box, const KIVbuildRules& rules, KIVnodeArena& arena,
                         const KIVbuildGrain& grain, KIVcoord* leaf_copy, std::size_t* leaf_put) {
    TeamBuild build(team, src, n, rules, grain);
    return build.build(pidx, n, bnd_box, arena, leaf_copy, leaf_put);
}

} // inline namespace KIV_PRECISION_NS
