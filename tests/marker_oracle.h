// Raw deflate data read by zlib's inflate after a known window, and by
// the marker decoder with the window unknown and the markers replaced
// with it afterwards; and what differs.  Shared by the marker decoder's
// tests and its fuzz target.
#ifndef DISC_TEST_MARKER_ORACLE_H
#define DISC_TEST_MARKER_ORACLE_H

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "deflate/marker_inflate.h"

namespace disc_test {

struct Decoded {
  bool ended = false;        // the final block ended
  bool data_error = false;   // rejected (else: ran out of input)
  std::string message;
  std::string bytes;         // the output (the decoder's: markers replaced)
  uint64_t end_bit = 0;      // where decoding ended
};

// zlib's inflate of raw deflate from bit `start`, after `window`.
inline Decoded zlib_inflate(const std::string& data, uint64_t start, const std::string& window) {
  Decoded d;
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return d;
  if (!window.empty())
    inflateSetDictionary(&z, reinterpret_cast<const Bytef*>(window.data()), static_cast<uInt>(window.size()));
  const size_t byte = start / 8;
  const unsigned shift = start % 8;
  if (shift && byte < data.size()) inflatePrime(&z, static_cast<int>(8 - shift), static_cast<unsigned char>(data[byte]) >> shift);
  const size_t first = std::min(data.size(), byte + (shift ? 1 : 0));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + first));
  z.avail_in = static_cast<uInt>(data.size() - first);
  std::vector<unsigned char> out(1 << 16);
  int code;
  do {
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    code = inflate(&z, Z_NO_FLUSH);
    d.bytes.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
  } while (code == Z_OK);
  d.ended = code == Z_STREAM_END;
  d.data_error = code == Z_DATA_ERROR;
  if (z.msg) d.message = z.msg;
  d.end_bit = (first + z.total_in) * 8 - (z.data_type & 63);
  inflateEnd(&z);
  return d;
}

struct Ours {
  Decoded decoded;
  std::vector<uint16_t> symbols;
  disc::MarkerInflate::Status status = disc::MarkerInflate::Status::kError;
  uint64_t marker_end = 0;
  uint64_t block_end_bit = 0;
  bool markers_before_window = false;  // a marker named a byte before the window given
  bool total_wrong = false;            // total() is not the count of symbols written
  bool marker_end_wrong = false;       // at some stop, marker_end() was not after the last marker
};

// How the marker decoder is driven: output room (0: 1 Mi symbols), kept
// to its last 32 KiB whenever full; input given `piece` bytes at a time
// (0: all at once), moved on as it is used.  marker_end() is checked
// at every stop.
struct Drive {
  size_t capacity = 0;
  size_t piece = 0;
  disc::MarkerInflate::Stop stop;
  bool every_block = false;  // the stop is at every block end, and decoding goes on after it
};

inline Ours our_inflate(const std::string& data, uint64_t start, const std::string& window, const Drive& drive = {}) {
  using Status = disc::MarkerInflate::Status;
  Ours o;
  disc::MarkerInflate d;
  d.begin(start);
  const size_t capacity = drive.capacity ? drive.capacity : size_t{1} << 20;
  std::unique_ptr<uint16_t[]> buffer_memory(new uint16_t[capacity]);  // left uninitialised, as a chunk's
  uint16_t* const buffer = buffer_memory.get();
  size_t flushed = 0;  // buffer symbols already in o.symbols
  d.set_output(buffer, capacity, 0);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  size_t given = drive.piece ? std::min(data.size(), start / 8 + drive.piece) : data.size();
  d.set_input(bytes, given, 0, given == data.size());
  size_t looked = 0;        // buffer symbols looked through for markers
  uint64_t marker_end = 0;  // the true marker_end() so far
  for (;;) {
    o.status = d.decode(drive.stop);
    for (; looked < d.out_size(); ++looked)
      if (buffer[looked] >= disc::kMarkerBase) marker_end = d.total() - (d.out_size() - looked) + 1;
    if (d.marker_end() != marker_end) o.marker_end_wrong = true;
    if (o.status == Status::kStopped && drive.every_block) continue;
    if (o.status == Status::kNeedInput && given < data.size()) {
      given = std::min(data.size(), given + drive.piece);
      const size_t from = d.bit() / 8;  // the input moved on
      d.set_input(bytes + from, given - from, from, given == data.size());
      continue;
    }
    if (o.status != Status::kOutputFull) break;
    o.symbols.insert(o.symbols.end(), buffer + flushed, buffer + d.out_size());
    const size_t keep = std::min<size_t>(d.out_size(), disc::kWindowSize);
    std::copy(buffer + (d.out_size() - keep), buffer + d.out_size(), buffer);
    d.set_output(buffer, capacity, keep);
    flushed = looked = keep;
  }
  o.symbols.insert(o.symbols.end(), buffer + flushed, buffer + d.out_size());
  o.decoded.ended = o.status == Status::kFinalBlock;
  o.decoded.data_error = o.status == Status::kError && d.error() != disc::MarkerInflate::Error::kTruncated;
  o.decoded.message = d.message();
  o.decoded.end_bit = d.bit();
  o.marker_end = d.marker_end();
  o.block_end_bit = d.block_end_bit();
  o.total_wrong = o.symbols.size() != d.total();
  o.decoded.bytes.resize(o.symbols.size());
  o.markers_before_window = !disc::replace_markers(o.symbols.data(), o.symbols.size(),
                                                   reinterpret_cast<const unsigned char*>(window.data()), window.size(),
                                                   reinterpret_cast<unsigned char*>(&o.decoded.bytes[0]));
  return o;
}

// The symbol count after the last marker.
inline uint64_t true_marker_end(const std::vector<uint16_t>& symbols) {
  for (size_t i = symbols.size(); i > 0; --i)
    if (symbols[i - 1] >= disc::kMarkerBase) return i;
  return 0;
}

// What differs between zlib's reading and the marker decoder's ("": none):
// the end, the verdict, zlib's message, the bytes, the end bit (zlib's
// rounded up to a byte after the final block), and where the last marker
// is said to be.
inline std::string marker_difference(const Decoded& zlib, const Ours& ours) {
  const Decoded& o = ours.decoded;
  std::string d;
  if (o.ended != zlib.ended) d += std::string("final block ended: zlib ") + (zlib.ended ? "yes" : "no") + "; ";
  if (o.data_error != zlib.data_error || (zlib.data_error && o.message != zlib.message))
    d += "verdict: zlib \"" + zlib.message + "\", ours \"" + o.message + "\"; ";
  if (!zlib.ended && !zlib.data_error && o.message != "unexpected end of input")
    d += "zlib wants more input, ours says \"" + o.message + "\"; ";
  if (o.bytes != zlib.bytes)
    d += "bytes: zlib " + std::to_string(zlib.bytes.size()) + ", ours " + std::to_string(o.bytes.size()) + "; ";
  if (zlib.ended && ((o.end_bit + 7) / 8 * 8 != zlib.end_bit || o.end_bit + 8 <= zlib.end_bit))
    d += "end bit: zlib " + std::to_string(zlib.end_bit) + ", ours " + std::to_string(o.end_bit) + "; ";
  if (ours.marker_end != true_marker_end(ours.symbols) || ours.marker_end_wrong)
    d += "marker_end() is not after the last marker; ";
  if (ours.markers_before_window) d += "a marker names a byte before the window; ";
  if (ours.total_wrong) d += "total() is not the symbols' count; ";
  return d;
}

}  // namespace disc_test

#endif
