// The inverse transform follows each row to the row after it in the text,
// a chain of dependent loads from a table of megabytes.  So that several
// such loads are in flight at once, kChains walks go side by side: one
// from the original's row, which begins the text, the others from rows
// spread over the table, whose places in the text are not known yet.  Each
// walk stops where the next row is another's start (or where its room
// ends: it goes on alone later); the walks' outputs then follow one
// another in the text, each after the one that stopped at its start,
// until the walk that reaches the original's row again.  Where
// that is before the block's end (the rows form several cycles, as those
// of a block of one pattern repeated do), the text goes round the
// original's cycle again, as decoding the rows in order does.
#include "formats/bzip2_unsort.h"

#include <cstring>

namespace disc {
namespace {

// A row's entry: the row after it in the text, 8 bits up, and its byte;
// a block has at most 900000 rows (20 bits), and the top bit marks a walk's
// start.
constexpr int kRowShift = 8;
constexpr uint32_t kRowMask = (uint32_t(1) << 23) - 1;  // below the start mark
constexpr uint32_t kStart = uint32_t(1) << 31;
constexpr uint32_t kChains = 8;

// Each row's entry: row j of the sorted rows begins with byte c, the k-th
// c of the first column, which is the k-th c of the last column, at row
// i; the text goes on from j to i.
void link_rows(const unsigned char* last, uint32_t n, const uint32_t* counts, uint32_t* rows) {
  uint32_t next[256];
  uint32_t sum = 0;
  for (int c = 0; c < 256; ++c) next[c] = sum, sum += counts[c];
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t c = last[i];
    rows[next[c]++] = i << kRowShift | c;
  }
}

// Room for each walk but the first, which writes the text itself: half
// the block.  A walk is longer than that rarely (with eight starts spread
// at random, in one block of about 16), and goes on alone after the rest.
inline uint32_t walk_room(uint32_t n) { return n / 2 + 1; }

// The n bytes of the text from row `origin` into `text` (n + 1 bytes), the
// other walks' output in `scratch` (kChains - 1 times walk_room(n) + 1).
void walk_rows(uint32_t* rows, uint32_t n, uint32_t origin, unsigned char* scratch, unsigned char* text) {
  const uint32_t chains = n < kChains ? n : kChains;
  uint32_t start[kChains], at[kChains], length[kChains], room[kChains];
  unsigned char* out[kChains];
  const uint32_t spread = n / chains;
  for (uint32_t c = 0; c < chains; ++c) {
    start[c] = (origin + c * spread) % n;
    rows[start[c]] |= kStart;
  }
  for (uint32_t c = 0; c < chains; ++c) {
    out[c] = c == 0 ? text : scratch + size_t(c - 1) * (walk_room(n) + 1);
    room[c] = c == 0 ? n : walk_room(n);
    const uint32_t e = rows[start[c]];
    out[c][0] = static_cast<unsigned char>(e);
    length[c] = 1;
    at[c] = (e >> kRowShift) & kRowMask;
  }
  for (bool going = true; going;) {
    going = false;
    for (uint32_t c = 0; c < chains; ++c) {
      const uint32_t e = rows[at[c]];
      const bool go = !(e & kStart) && length[c] < room[c];
      out[c][length[c]] = static_cast<unsigned char>(e);  // kept only while going
      length[c] += go;
      at[c] = go ? (e >> kRowShift) & kRowMask : at[c];
      going |= go;
    }
  }
  // The walks in the text's order, from the original's row round to it,
  // each one that ran out of room gone on with alone.
  uint32_t filled = length[0];
  for (uint32_t c = 0;;) {
    uint32_t row = at[c];
    for (; !(rows[row] & kStart) && filled < n; row = (rows[row] >> kRowShift) & kRowMask) {
      text[filled++] = static_cast<unsigned char>(rows[row]);
    }
    if (row == origin || filled >= n) break;
    c = 0;
    while (start[c] != row) ++c;
    const uint32_t take = length[c] < n - filled ? length[c] : n - filled;
    std::memcpy(text + filled, out[c], take);
    filled += take;
  }
  // Rows of several cycles: the original's again, to the block's end.
  for (uint32_t cycle = filled; filled < n; filled += cycle < n - filled ? cycle : n - filled) {
    std::memcpy(text + filled, text, cycle < n - filled ? cycle : n - filled);
  }
}

// The run-length codes of `in` undone into `output`: four bytes alike are
// followed by a count of as many more.
bool undo_runs(const unsigned char* in, size_t n, size_t bound, UnitBuffer& output) {
  // Each byte gives at most one byte but for the counts: room for the rest
  // of the input is kept ahead.
  if (!output.reserve(n + 1)) return false;
  unsigned char* out = output.data();
  size_t o = 0;
  for (size_t i = 0; i < n;) {
    const unsigned char c = in[i];
    size_t alike = 1;
    while (alike < 4 && i + alike < n && in[i + alike] == c) ++alike;
    std::memset(out + o, c, alike);
    o += alike;
    i += alike;
    if (alike < 4) continue;
    if (i == n) return false;  // bzip2 reads a count past the block: damage
    const size_t more = in[i++];
    if (o + more > bound) return false;
    if (output.capacity() - o < more + (n - i)) {
      size_t want = output.capacity() * 2;
      if (want < o + more + (n - i)) want = o + more + (n - i);
      output.resize(o);  // what reserve() keeps
      if (!output.reserve(want)) return false;
      out = output.data();
    }
    std::memset(out + o, c, more);
    o += more;
  }
  if (o > bound) return false;
  output.resize(o);
  return true;
}

}  // namespace

bool unsort_bzip2_block(const unsigned char* last, uint32_t n, const uint32_t* counts, uint32_t origin, size_t bound,
                        Bzip2UnsortBuffers& buffers, UnitBuffer& output) {
  if (n == 0 || origin >= n || n > kRowMask) return false;
  const size_t scratch = size_t(kChains - 1) * (walk_room(n) + 1);
  if (!buffers.links.reserve(size_t(n) * sizeof(uint32_t)) || !buffers.walk.reserve(scratch + n + 1)) return false;
  uint32_t* rows = reinterpret_cast<uint32_t*>(buffers.links.data());
  link_rows(last, n, counts, rows);
  unsigned char* text = buffers.walk.data() + scratch;
  walk_rows(rows, n, origin, buffers.walk.data(), text);
  return undo_runs(text, n, bound, output);
}

}  // namespace disc
