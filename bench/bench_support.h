// What the benchmarks share: their test data compressed in one call of
// zlib's deflate, and the median of their rounds.
#ifndef DISC_BENCH_SUPPORT_H
#define DISC_BENCH_SUPPORT_H

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

// `data` deflated with these settings of deflateInit2: a window of -15
// gives raw deflate data, 15 + 16 a gzip member.  The benchmark ends with
// status 3 if zlib fails.
inline std::string compressed(const std::string& data, int level, int window_bits, int mem_level = 8,
                              int strategy = Z_DEFAULT_STRATEGY) {
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, window_bits, mem_level, strategy) != Z_OK) std::exit(3);
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) std::exit(3);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// The middle value, or the mean of the two middle ones.
inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

#endif
