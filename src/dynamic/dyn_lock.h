// The lock of a dynamic tree: searches share it, an update holds it alone,
// and an update that waits holds back the searches that come after it.
// Internal to the library.
#ifndef KIV_DYN_LOCK_H
#define KIV_DYN_LOCK_H

#include <pthread.h>

#include <system_error>

#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

/// A readers-writer lock that prefers the writer: with searches arriving
/// one after another on many threads, a lock that lets every new reader in
/// while a writer waits would keep the writer out as long as they come
/// (glibc's default). Shared and exclusive as std::shared_mutex is, for
/// std::shared_lock and std::unique_lock.
class KIVdynLock {
public:
    KIVdynLock() {
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
#if defined(__GLIBC__)
        pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
#endif
        const int err = pthread_rwlock_init(&lock_, &attr);
        pthread_rwlockattr_destroy(&attr);
        if (err != 0) throw std::system_error(err, std::generic_category(), "pthread_rwlock_init");
    }
    ~KIVdynLock() { pthread_rwlock_destroy(&lock_); }
    KIVdynLock(const KIVdynLock&) = delete;
    KIVdynLock& operator=(const KIVdynLock&) = delete;

    void lock() { check(pthread_rwlock_wrlock(&lock_)); }
    void unlock() { pthread_rwlock_unlock(&lock_); }
    void lock_shared() { check(pthread_rwlock_rdlock(&lock_)); }
    void unlock_shared() { pthread_rwlock_unlock(&lock_); }

private:
    // Only a lock taken twice by one thread fails, or one taken by more
    // readers than the system counts; neither may pass unnoticed.
    static void check(int err) {
        if (err != 0) throw std::system_error(err, std::generic_category(), "pthread_rwlock");
    }
    pthread_rwlock_t lock_;
};

} // inline namespace KIV_PRECISION_NS

#endif
