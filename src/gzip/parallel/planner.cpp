#include "gzip/parallel/planner.h"

#include <algorithm>

#include "base/scoped_lock.h"
#include "deflate/block_finder.h"
#include "gzip/parallel/settings.h"

namespace disc {

// A chunk's size follows the output that chunks so far gave per
// compressed byte, so that its output fits.
void Planner::dispatch() {
  const ParallelSettings& settings = parallel_settings();
  const uint64_t file_end = static_cast<uint64_t>(file_size_) * 8;
  for (int i = 0; i < pool_.slot_count && !ranges_done_; ++i) {
    Slot& s = pool_.slots[i];
    if (s.status != Status::kFree) continue;
    if (!starts_.empty()) {  // from one known place to the next; the last to the end
      s.chunk = next_chunk_++;
      s.begin = next_begin_;
      s.last = next_start_ == starts_.size();
      s.end = s.last ? file_end : starts_[next_start_].bit;
      s.end_given = !s.last;
      s.start_index = s.chunk == 0 ? -1 : static_cast<long>(next_start_) - 1;
      s.known = true;
      s.handed_over = s.chunk == 0;
      s.window_size = 0;
      s.candidate_known = false;
      Pool::set_status(s, Status::kQueued);
      next_begin_ = s.end;
      ++next_start_;
      ranges_done_ = s.last;
      continue;
    }
    s.start_index = -1;
    s.end_given = false;
    size_t size = settings.chunk;
    if (!size) {
      size = kFirstChunk;
      if (stat_in && stat_out) {
        const double per_byte = static_cast<double>(stat_out) / static_cast<double>(stat_in);
        size = static_cast<size_t>(static_cast<double>(kTargetOutput) / per_byte);
        size = std::min(kMaxChunk, std::max(kMinChunk, size));
      }
      // The first chunks, which the workers all begin at once, grow from a
      // small one to the full size: they then end one after another, the
      // first soon, instead of all together after the reader waited.
      if (next_chunk_ < threads_)
        size = std::max(kMinChunk, size * static_cast<size_t>(next_chunk_ + 1) / static_cast<size_t>(threads_));
      // Chunks 1 and 2 the smallest: where they find no block start, the
      // member cannot be cut (member_reader.cpp), and that is known soon.
      if (next_chunk_ == 1 || next_chunk_ == 2) size = kMinChunk;
      // Toward the end, smaller chunks, so that the workers end together.
      const size_t left = static_cast<size_t>((file_end - next_begin_) / 8);
      if (left / size < static_cast<size_t>(threads_)) size = std::max(kMinChunk, left / static_cast<size_t>(threads_));
    }
    s.chunk = next_chunk_++;
    s.begin = next_begin_;
    s.end = next_begin_ + static_cast<uint64_t>(size) * 8;
    // The trailer, and a last piece shorter than half a chunk, go with
    // the chunk before.
    s.last = s.end + static_cast<uint64_t>(size / 2 + 8) * 8 >= file_end;
    if (s.last) s.end = file_end;
    s.known = s.handed_over = s.chunk == 0;
    s.window_size = 0;
    s.candidate_known = false;
    Pool::set_status(s, Status::kQueued);
    next_begin_ = s.end;
    ranges_done_ = s.last;
  }
  pthread_cond_broadcast(&pool_.work_changed);
}

bool Planner::take_start(Slot& s) {
  const ChunkStart& start = starts_[static_cast<size_t>(s.start_index)];
  uint32_t crc = 0;
  if (!s.input.crc_of(static_cast<off_t>(start.span_begin), static_cast<off_t>(start.span_end), &crc) ||
      crc != start.span_crc || !unpack_(start.packed_window.get(), start.packed_size, start.window_size, s.window))
    return false;
  s.window_size = start.window_size;
  return true;
}

uint64_t Planner::find(Slot& s, uint64_t from, uint64_t to) {
  while (from < to && !pool_.quit) {
    const off_t at = static_cast<off_t>(from / 8);
    size_t got = 0;
    const unsigned char* data = s.input.get(at, kSearchSpan + kHeaderMargin, &got);
    if (got == 0) break;
    // Places in the span are looked at; their headers may run on into the margin.
    const bool file_ends = got <= kSearchSpan;
    const uint64_t base = static_cast<uint64_t>(at) * 8;
    const uint64_t limit = std::min(to, base + static_cast<uint64_t>(file_ends ? got : kSearchSpan) * 8);
    const uint64_t found = find_block_start(data, got, from - base, limit - base);
    if (found < limit - base) return base + found;
    if (file_ends) break;
    from = limit;
  }
  return to;
}

bool Planner::told_candidate(Slot& s, uint64_t* start) {
  Lock lock(&pool_.mutex);
  *start = s.candidate;
  return s.candidate_known;
}

void Planner::note_candidate(Slot& s, uint64_t start) {
  Lock lock(&pool_.mutex);
  s.candidate_known = true;
  s.candidate = start;
}

uint64_t Planner::first_candidate_after(Slot& s) {
  Lock lock(&pool_.mutex);
  for (int i = 0; i < pool_.slot_count; ++i) {
    const Slot& n = pool_.slots[i];
    if (n.chunk == s.chunk + 1 && n.begin == s.end && n.candidate_known && n.status != Status::kFree)
      return n.candidate;
  }
  return kNone;
}

void Planner::share_candidate(Slot& s, uint64_t candidate) {
  Lock lock(&pool_.mutex);
  for (int i = 0; i < pool_.slot_count; ++i) {
    Slot& n = pool_.slots[i];
    if (n.chunk == s.chunk + 1 && n.begin == s.end && n.status == Status::kQueued && !n.candidate_known &&
        !n.known && candidate < n.end) {
      n.candidate_known = true;
      n.candidate = candidate;
    }
  }
}

}  // namespace disc
