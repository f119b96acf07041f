#include "index/window_pack.h"

#include <zlib.h>

#ifdef DISC_HAVE_ISAL
#include <isa-l/igzip_lib.h>

#include <memory>
#endif

#include "base/tuning.h"

namespace disc {
namespace {

// zlib's deflate at its fastest level.  Made for each window (its
// tables are a quarter MiB), so only where ISA-L's is not to be had.
bool pack_with_zlib(const unsigned char* data, size_t size, std::string* packed) {
  z_stream stream{};
  if (deflateInit2(&stream, kIndexWindowLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  packed->assign(deflateBound(&stream, size), '\0');
  stream.next_in = const_cast<unsigned char*>(data);
  stream.avail_in = static_cast<uInt>(size);
  stream.next_out = reinterpret_cast<Bytef*>(&(*packed)[0]);
  stream.avail_out = static_cast<uInt>(packed->size());
  const int status = deflate(&stream, Z_FINISH);
  packed->resize(stream.total_out);
  deflateEnd(&stream);
  return status == Z_STREAM_END;
}

#ifdef DISC_HAVE_ISAL
// ISA-L's deflate at its level 1, in one call: on windows of event data
// seven times faster than zlib's level 1 (which took a first read keeping
// its index 4 % of its time), and as small.
bool pack_with_isal(const unsigned char* data, size_t size, std::string* packed) {
  constexpr size_t kLevelBuffer = ISAL_DEF_LVL1_SMALL;  // enough for 32 KiB of input
  const std::unique_ptr<unsigned char[]> level_buffer(new (std::nothrow) unsigned char[kLevelBuffer]);
  if (!level_buffer) return false;
  isal_zstream stream;
  isal_deflate_stateless_init(&stream);
  stream.level = 1;
  stream.level_buf = level_buffer.get();
  stream.level_buf_size = kLevelBuffer;
  stream.gzip_flag = IGZIP_DEFLATE;
  stream.end_of_stream = 1;
  stream.flush = NO_FLUSH;
  // Room for data that does not compress: stored blocks, and a header.
  packed->assign(size + size / 16 + 2 * ISAL_DEF_MAX_HDR_SIZE, '\0');
  stream.next_in = const_cast<unsigned char*>(data);
  stream.avail_in = static_cast<uint32_t>(size);
  stream.next_out = reinterpret_cast<unsigned char*>(&(*packed)[0]);
  stream.avail_out = static_cast<uint32_t>(packed->size());
  if (isal_deflate_stateless(&stream) != COMP_OK || stream.avail_in != 0) return false;
  packed->resize(stream.total_out);
  return true;
}
#endif

}  // namespace

bool pack_window(const unsigned char* data, size_t size, std::string* packed) {
  if (size > kWindowSize) return false;
#ifdef DISC_HAVE_ISAL
  if (pack_with_isal(data, size, packed)) return true;
#endif
  return pack_with_zlib(data, size, packed);
}

bool unpack_window(const char* packed, size_t packed_size, size_t size, unsigned char* out) {
  if (size > kWindowSize) return false;
  z_stream stream{};
  if (inflateInit2(&stream, -15) != Z_OK) return false;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed));
  stream.avail_in = static_cast<uInt>(packed_size);
  stream.next_out = out;
  stream.avail_out = static_cast<uInt>(kWindowSize);
  const int status = inflate(&stream, Z_FINISH);
  const bool whole = status == Z_STREAM_END && stream.avail_in == 0 && stream.total_out == size;
  inflateEnd(&stream);
  return whole;
}

}  // namespace disc
