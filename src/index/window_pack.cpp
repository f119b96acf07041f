#include "index/window_pack.h"

#include <zlib.h>

#include "base/tuning.h"

namespace disc {

bool pack_window(const unsigned char* data, size_t size, std::string* packed) {
  z_stream stream{};
  if (size > kWindowSize ||
      deflateInit2(&stream, kIndexWindowLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return false;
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

bool unpack_window(const std::string& packed, size_t size, unsigned char* out) {
  if (size > kWindowSize) return false;
  z_stream stream{};
  if (inflateInit2(&stream, -15) != Z_OK) return false;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  stream.avail_in = static_cast<uInt>(packed.size());
  stream.next_out = out;
  stream.avail_out = static_cast<uInt>(kWindowSize);
  const int status = inflate(&stream, Z_FINISH);
  const bool whole = status == Z_STREAM_END && stream.avail_in == 0 && stream.total_out == size;
  inflateEnd(&stream);
  return whole;
}

}  // namespace disc
