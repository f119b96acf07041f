/*
 * Maps the range without touching it, asks mincore which pages are resident, and returns their
 * fraction.
 */
#include "io/page_cache.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

namespace disc {

double cached_share(int fd, off_t offset, off_t length) {
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0 || offset < 0 || length <= 0) return -1;
  unsigned char resident[8192];  // a page each: the first 32 MiB of the range, at 4 KiB pages
  // mmap needs a page-aligned offset: with 4096-byte pages, offset 5000 and length 100 give begin
  // 4096 and size 1004, counted below as one page.
  const off_t begin = offset / page * page;
  const size_t size = std::min(static_cast<size_t>(offset + length - begin), sizeof resident * static_cast<size_t>(page));
  void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, begin);
  if (map == MAP_FAILED) return -1;
  const size_t pages = (size + static_cast<size_t>(page) - 1) / static_cast<size_t>(page);
  const bool told = mincore(map, size, resident) == 0;
  munmap(map, size);
  if (!told) return -1;
  size_t in = 0;
  // Only the low bit of a mincore byte tells residency.
  for (size_t i = 0; i < pages; ++i) in += resident[i] & 1;
  return static_cast<double>(in) / static_cast<double>(pages);
}

}  // namespace disc
