// An index built the way a reader builds it, by an in-order walk of a gzip
// file with zlib's inflate stopping at every block boundary (Z_BLOCK); and
// the check that a checkpoint is right: zlib's raw inflate begun at its bit
// with its window gives exactly the file's output up to the next one.
#ifndef DISC_TEST_INDEX_WALKER_H
#define DISC_TEST_INDEX_WALKER_H

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "base/tuning.h"
#include "index/index_builder.h"
#include "index/window_pack.h"

namespace disc_test {

struct IndexWalk {
  std::optional<disc::WindowIndex> index;
  disc::IndexError error;
  std::string output;  // the file's whole output
};

inline uint32_t le32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Reads `file`'s bytes back for a builder.
inline disc::IndexBuilder::ReadBack read_back_from(const std::string& file) {
  return [&file](uint64_t offset, unsigned char* to, size_t size) {
    if (offset > file.size() || size > file.size() - offset) return false;
    std::memcpy(to, file.data() + offset, size);
    return true;
  };
}

// Walks `file`'s members from offset 0, giving the builder the file's bytes
// `lookahead` ahead of the decoder, as a reader's input buffer does.  With
// `bad_trailer`, the trailer of member `bad_trailer - 1` is reported as not
// matching; with `stop_early`, the last member is left before its end; with
// `some_by_crc`, every other piece of bytes is given by its CRC-32 alone.
inline IndexWalk walk_gzip(const std::string& file, const disc::FileIdentity& identity, uint64_t step,
                           size_t lookahead = 100000, size_t bad_trailer = 0, bool stop_early = false,
                           bool some_by_crc = false) {
  IndexWalk walk;
  const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
  disc::IndexBuilder builder(identity, step, read_back_from(file));
  size_t fed = 0;
  bool by_crc = false;
  const auto feed_to = [&](size_t want) {
    want = std::min(file.size(), want + lookahead);
    if (want > fed && by_crc)
      builder.input_crc(want - fed, static_cast<uint32_t>(crc32_z(0, bytes + fed, want - fed)));
    else if (want > fed)
      builder.input(bytes + fed, want - fed);
    if (want > fed) by_crc = some_by_crc && !by_crc;
    fed = std::max(fed, want);
  };
  size_t pos = 0;
  size_t member_number = 0;
  while (pos + 2 <= file.size() && bytes[pos] == 0x1f && bytes[pos + 1] == 0x8b) {
    z_stream s{};
    inflateInit2(&s, 31);
    s.next_in = const_cast<unsigned char*>(bytes + pos);
    s.avail_in = static_cast<uInt>(file.size() - pos);
    std::string member;
    int status = Z_OK;
    unsigned char out[16384];
    while (status == Z_OK) {
      s.next_out = out;
      s.avail_out = sizeof out;
      status = inflate(&s, Z_BLOCK);
      member.append(reinterpret_cast<char*>(out), sizeof out - s.avail_out);
      if (status == Z_OK && (s.data_type & 128) && !(s.data_type & 64)) {
        const uint64_t bit = (pos + s.total_in) * 8 - (s.data_type & 7);
        if (builder.due(bit, member.size())) {
          feed_to((bit + 7) / 8);
          const size_t window = std::min(member.size(), disc::kWindowSize);
          builder.checkpoint(bit, member.size(),
                             reinterpret_cast<const unsigned char*>(member.data()) + member.size() - window, window);
        }
      }
      if (stop_early && status == Z_OK && pos + s.total_in + 1000 >= file.size()) status = Z_DATA_ERROR;
    }
    const size_t end = pos + s.total_in;
    inflateEnd(&s);
    walk.output += member;
    if (status != Z_STREAM_END) break;  // as a reader that meets damage: the file is not whole
    feed_to(end);
    disc::MemberEnd member_end;
    member_end.trailer_crc = le32(file, end - 8);
    member_end.trailer_isize = le32(file, end - 4);
    member_end.output_crc = static_cast<uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(member.data()), member.size()));
    if (++member_number == bad_trailer) member_end.output_crc ^= 1;
    member_end.output_size = member.size();
    member_end.end = end;
    builder.member_end(member_end);
    pos = end;
  }
  feed_to(file.size());
  walk.index = builder.finish(&walk.error);
  return walk;
}

// Whether zlib's raw inflate, begun at checkpoint `k` of `index` with its
// window, gives exactly `output`'s bytes from there to the next checkpoint
// (to the member's end, which it must find, for a member's last).
inline bool decodes_from(const std::string& file, const disc::WindowIndex& index, size_t k,
                         const std::string& output) {
  const disc::Checkpoint& point = index.checkpoints[k];
  const disc::IndexMember* member = nullptr;
  for (const disc::IndexMember& m : index.members)
    if (k >= m.first && k < m.first + m.count) member = &m;
  if (member == nullptr || point.bit / 8 >= file.size()) return false;
  const bool last = k + 1 == member->first + member->count;
  const uint64_t until = last ? member->out_size : index.checkpoints[k + 1].member_out;
  if (until < point.member_out || point.file_out + (until - point.member_out) > output.size()) return false;
  const size_t want = static_cast<size_t>(until - point.member_out);
  unsigned char window[disc::kWindowSize];
  if (!disc::unpack_window(index.packed_window(point), point.packed_size, point.window_size, window)) return false;
  z_stream s{};
  inflateInit2(&s, -15);
  if (point.window_size) inflateSetDictionary(&s, window, point.window_size);
  const size_t first = static_cast<size_t>((point.bit + 7) / 8);
  if (point.bit % 8)
    inflatePrime(&s, static_cast<int>(8 - point.bit % 8),
                 static_cast<unsigned char>(file[point.bit / 8]) >> (point.bit % 8));
  std::string got(want + 1, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(file.data())) + first;
  s.avail_in = static_cast<uInt>(file.size() - first);
  s.next_out = reinterpret_cast<Bytef*>(&got[0]);
  s.avail_out = static_cast<uInt>(last ? want + 1 : want);
  const int status = inflate(&s, Z_SYNC_FLUSH);
  got.resize(s.total_out);
  inflateEnd(&s);
  const bool ended_right = last ? status == Z_STREAM_END : status == Z_OK || status == Z_BUF_ERROR;
  return ended_right && got == output.substr(static_cast<size_t>(point.file_out), want);
}

}  // namespace disc_test

#endif
