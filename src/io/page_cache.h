// Whether a file's bytes are in the page cache, without reading them: a
// file that is not comes from its device, whose pace may be the reader's.
#ifndef DISC_IO_PAGE_CACHE_H
#define DISC_IO_PAGE_CACHE_H

#include <sys/types.h>

namespace disc {

// The share (0 to 1) of the pages of [offset, offset + length) of the
// file open as `fd` that are in the page cache (of the range's first 32
// MiB); negative when the system cannot tell.  The range is mapped, never
// touched.
double cached_share(int fd, off_t offset, off_t length);

}  // namespace disc

#endif
