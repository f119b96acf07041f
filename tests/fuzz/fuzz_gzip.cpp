// Any bytes as a gzip-named data file (the first byte picks the block
// size).  The module must deliver exactly the whole blocks that zlib's own
// gzread loop yields from the same bytes, and report exactly the damage
// that zlib reports (and `unexpected end of file` where gzread ends
// silently inside a member), with either gzip reader; the ISA-L reader
// may differ only in the documented way (damage that zlib finds in data
// that ISA-L let through), whether it decodes on one thread or several.
#include <cstdint>
#include <string>

#include "fuzz_oracle.h"
#ifdef DISC_HAVE_ISAL
#include "gzip/parallel/parallel_inflate.h"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static disc_test::ScratchDir dir;
  if (size == 0) return 0;
  static const int kSizes[] = {1, 7, 512, 4096, 16384, 65536};
  const int blocksize = kSizes[data[0] % 6];
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
#ifdef DISC_HAVE_ISAL
  // Tiny chunks, so that a member of a few KiB is decoded on several threads.
  disc::ParallelSettings settings;
  settings.chunk = 256;
  settings.output = 4096;
  settings.pace = disc::ParallelPace::kAlways;  // from each member's start
  disc::set_parallel_settings(settings);
#endif
  const disc_test::GzipComparison comparison = disc_test::compare_with_zlib(bytes, blocksize, {1, 2, 4, 8});
  if (!comparison.difference.empty() && !comparison.documented)
    disc_fuzz::fail("a reading other than zlib's", comparison.difference);
  return 0;
}
