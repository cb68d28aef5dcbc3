// Writing a file so that a failure never passes for success and never costs
// what the path named before. Internal to the library.
//
// The path is followed through its symbolic links to the file they name (a
// link is never replaced by a file of its own). What that file is decides
// how it is written:
//  * a regular file is replaced atomically: the text goes to a new file in
//    the same directory, which gets the old file's permission bits, is
//    flushed to the disk and then renamed over it; the directory is synced,
//    so that the rename lasts too. When anything fails the old file stays as
//    it was and the new one is removed.
//  * a path naming nothing (also the target of a dangling link) is created
//    the same way, with the permission bits the process's umask leaves of
//    0666.
//  * anything else that exists (a device, a fifo) is written in place; a
//    directory or a socket cannot be opened for writing and fails.
// Every failure of a write, a flush, a sync or a close is reported as the
// errno value of the first one (ENOSPC from a full disk or /dev/full, EFBIG
// past a size limit, EIO).
#ifndef KIV_IO_SAFE_FILE_H
#define KIV_IO_SAFE_FILE_H

#include <functional>
#include <ostream>

#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

/// Writes what `write` puts on the stream it is given to the file that
/// `path` names, as described above. Returns 0, or the errno value of the
/// first failure. A wait that a signal cuts short (opening a fifo that no
/// reader has opened yet, writing to a full pipe) asks `interrupted`, when
/// given, whether to give up: true ends the write with EINTR. An exception
/// of `write` removes what was begun and passes on.
int kivWriteFile(const char* path, const std::function<void(std::ostream&)>& write,
                 KIVinterruptCheck interrupted = nullptr);

} // inline namespace KIV_PRECISION_NS

#endif
