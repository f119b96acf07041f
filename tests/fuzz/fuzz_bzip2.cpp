// Our bzip2 block decoder against libbz2.  Any bytes, read as a bzip2
// stream (of the level its header says, else 9): each range from a mark to
// the next, and to the one after, decoded by both; wherever ours takes a
// block, libbz2 must decode it clean to the same bytes.
#include <cstdint>
#include <string>

#ifdef DISC_HAVE_BZIP2
#include "formats/bzip2_blocks.h"
#endif
#include "fuzz_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
#ifdef DISC_HAVE_BZIP2
  constexpr size_t kMostMarks = 24;
  disc::Bzip2Mark marks[kMostMarks];
  const size_t found = disc::find_bzip2_marks(data, size, 0, uint64_t(size) * 8, marks, kMostMarks);
  const int level = disc::bzip2_stream_level(data, size, 0);
  static disc::Bzip2BlockBuffers ours, theirs;
  for (size_t m = 0; m < found; ++m) {
    for (size_t to = m + 1; to < found && to <= m + 2; ++to) {
      const uint64_t start = marks[m].bit, end = marks[to].bit;
      if (!disc::decode_bzip2_block_fast(data, size, start, end, level ? level : 9, ours.fast, ours.output)) continue;
      const disc::Bzip2BlockResult r =
          disc::decode_bzip2_block_by_libbz2(data, size, start, end, level ? level : 9, theirs);
      if (r.status != disc::Bzip2BlockResult::kClean) disc_fuzz::fail("our decoder took a block libbz2 fails", r.error);
      const std::string a(reinterpret_cast<const char*>(ours.output.data()), ours.output.size());
      const std::string b(reinterpret_cast<const char*>(theirs.output.data()), theirs.output.size());
      if (a != b) disc_fuzz::fail("our decoder's bytes differ from libbz2's", std::to_string(start));
    }
  }
#else
  (void)data, (void)size;
#endif
  return 0;
}
