// Finding block starts, for decoding on several threads.  Any bytes: every
// place the finder takes must hold a block header that zlib's inflate
// accepts whole.  The same bytes compressed (the first byte picks how) and
// read as a gzip file with tiny chunks, on 4 and 8 threads: every place
// found is proved or refused, so the blocks and messages are exactly
// zlib's.
#include <zlib.h>

#include <cstdint>
#include <string>

#include "deflate/block_finder.h"
#include "fuzz_oracle.h"
#ifdef DISC_HAVE_ISAL
#include "gzip/parallel/parallel_inflate.h"
#endif

namespace {

// zlib's verdict on a block header at bit `at`: false only if it finds
// the header invalid (it may run out of bytes first).
bool zlib_accepts_header(const uint8_t* data, size_t size, uint64_t at) {
  z_stream stream{};
  if (inflateInit2(&stream, -15) != Z_OK) disc_fuzz::fail("inflateInit2");
  const size_t byte = static_cast<size_t>(at / 8);
  const unsigned shift = at % 8;
  if (shift) inflatePrime(&stream, static_cast<int>(8 - shift), data[byte] >> shift);
  const size_t first = byte + (shift ? 1 : 0);
  unsigned char out[1 << 16];
  stream.next_in = const_cast<Bytef*>(data + first);
  stream.avail_in = static_cast<uInt>(size - first);
  stream.next_out = out;
  stream.avail_out = sizeof out;
  const int code = inflate(&stream, Z_TREES);  // returns after the header
  inflateEnd(&stream);
  return code != Z_DATA_ERROR;
}

#ifdef DISC_HAVE_ISAL
std::string gzip_of(const uint8_t* data, size_t size, unsigned how) {
  static const int kStrategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE};
  z_stream stream{};
  // A small memory level makes small blocks, so that there are many.
  if (deflateInit2(&stream, static_cast<int>(how % 10), Z_DEFLATED, 15 + 16, 1 + (how / 10) % 9,
                   kStrategies[how >> 6]) != Z_OK)
    disc_fuzz::fail("deflateInit2");
  std::string out(deflateBound(&stream, size) + 64, '\0');
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = static_cast<uInt>(size);
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) disc_fuzz::fail("deflate");
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static disc_test::ScratchDir dir;
  if (size == 0) return 0;
  for (uint64_t at = disc::find_block_start(data, size, 0, size * 8); at < size * 8;
       at = disc::find_block_start(data, size, at + 1, size * 8)) {
    if (!zlib_accepts_header(data, size, at))
      disc_fuzz::fail("a block start that zlib's inflate rejects", "bit " + std::to_string(at));
  }
#ifdef DISC_HAVE_ISAL
  disc::ParallelSettings settings;
  settings.chunk = static_cast<size_t>(64 + data[0] % 4 * 128);
  settings.output = 4096;
  settings.pace = disc::ParallelPace::kAlways;  // from each member's start
  disc::set_parallel_settings(settings);
  const std::string member = gzip_of(data + 1, size - 1, data[0]);
  const disc_test::GzipComparison comparison = disc_test::compare_with_zlib(member, 512, {4, 8});
  if (!comparison.difference.empty()) disc_fuzz::fail("decoding in parallel, a reading other than zlib's", comparison.difference);
  disc::set_parallel_settings({});
#endif
  return 0;
}
