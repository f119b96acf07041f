// The member's reader: it takes the chunks in order, each only if it
// began where the one before was proved to end, gives their output out in
// whole fills with the member's CRC-32 and length kept, checks the
// trailer, and where anything does not join on, hands the member back to
// decoding in order at the last proved place.
#include "gzip/parallel/parallel_inflate.h"

#include <isa-l/igzip_lib.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "base/crc32.h"
#include "base/scoped_lock.h"
#include "deflate/window.h"
#include "gzip/gzip_framing.h"
#include "gzip/parallel/chunk_decoder.h"
#include "gzip/parallel/counts.h"
#include "gzip/parallel/crc_before.h"
#include "gzip/parallel/member_input.h"
#include "gzip/parallel/planner.h"
#include "gzip/parallel/pool.h"
#include "gzip/parallel/settings.h"
#include "gzip/parallel/window_bytes.h"

namespace disc {
namespace {

// Chunks after the handover (chunk 1 on) that find no place where a block
// begins before the member is taken for one that cannot be cut: one
// block, as ISA-L's level 0 writes a member.  Chunk 0 would run on to the
// member's end, with end searches and proofs all the way, while the other
// workers searched in vain: one thread in order is faster.  A block of
// the usual compressors is far shorter than kMinChunk compressed bytes;
// a shorter chunk (a test's) may lie inside one, and does not count.
constexpr long kChunksWithoutStart = 2;

}  // namespace

struct ParallelInflate::Impl final : Pool::Jobs {
  Impl(int file, off_t size, size_t fill_size, int threads)
      : fd(file), file_size(size), fill(fill_size), pool(this), planner(pool, threads, size),
        decoder(planner, pool.quit), windows(decoder) {}
  ~Impl();
  bool set_up(int threads);

  // The pool's jobs.
  void run(Slot& s, bool finishing) override;
  void plan() override { planner.dispatch(); }
  void note_no_start(const Slot& s);

  Piece next();
  Piece in_order(bool asked = false);
  bool accept(Slot*& s);
  uint32_t crc_with(const Slot& s) const;
  void add_segment(const Slot& s);
  uint32_t crc_at_given() const;
  bool trailer_matches(Slot& s, uint32_t member_crc, uint64_t length);
  void start_finish(Slot& s);
  void extend();
  void give_back(const unsigned char* data, size_t size);
  void forget_input();

  const int fd;
  const off_t file_size;
  const size_t fill;
  MemberInput input;            // the member's bytes, read once in order (where it started)
  Pool pool;
  Planner planner;
  ChunkDecoder decoder;
  WindowBytes windows;
  uint64_t handover_bit = 0;    // where it was handed over (a byte's first bit)
  ChunkBoundaries* boundaries = nullptr;
  bool stop_wanted = false;     // decoding in order takes over at the next proved place
  long chunks_without_start = 0;  // of chunks 1 to kChunksWithoutStart (lock held)
  std::atomic<bool> cannot_cut{false};  // ... all of them: decoding goes on in order

  // The consumer's own.
  long want = 0;                // the chunk to give out next
  uint64_t proved = 0;          // where it must begin (a proved block boundary)
  Window window;                // the output's last bytes
  unsigned char* held = nullptr;  // a fill being put together (fill bytes)
  size_t held_size = 0;
  bool held_given = false;       // held went out as the last piece
  uint32_t crc = 0;              // CRC-32 of the output to the end of the segment being
                                 // given out, from the workers' CRC-32s of whole segments
  uint64_t total = 0;            // the output taken so far (given out or held)
  uint64_t given = 0;            // ... given out
  unsigned char ahead[kWindowSize];  // the window of chunk ahead_chunk,
  size_t ahead_size = 0;             // worked out ahead of the consumer
  long ahead_chunk = -1;             // (-1: none)
  uint64_t ahead_bit = 0;            // ... which must begin here
  Slot* current = nullptr;       // the chunk being given out
  size_t current_at = 0;         // ... from here in its segment
  uint64_t current_bit = 0;      // where it began, the output before it,
  uint64_t current_total = 0;    // and that output's CRC and last bytes
  uint32_t current_crc = 0;
  Window current_window;         // ... as they were where the chunk being given out began
  size_t lent_out = 0;           // bytes of lent pieces not given back
  int slots_on_loan = 0;         // slots taken to their end, kept for what is lent
  bool verified = false;         // the member's trailer has been checked
  bool finished = false;         // kEnd or kInOrder has been given
  uint64_t unit_bytes = 0;       // Piece::unit_bytes and unit_ns, for the next piece
  uint64_t unit_ns = 0;
  Piece final_piece;
};

ParallelInflate::Impl::~Impl() {
  pool.stop_workers();  // first: they use the decoder and the window bytes' costs
  std::free(held);
}

bool ParallelInflate::Impl::set_up(int threads) {
  const bool made = pool.make(threads);
  held = static_cast<unsigned char*>(std::malloc(fill));
  if (!made || !held) return false;
  if (threads < kMinParallelThreads) return false;
  const bool shared = !parallel_settings().slot_reads &&
                      input.start(fd, static_cast<off_t>(handover_bit / 8), file_size, &pool.quit);
  if (!pool.fit_buffers(fd, file_size, shared ? &input : nullptr)) return false;
  {
    Lock lock(&pool.mutex);
    planner.dispatch();
  }
  return pool.start_workers(threads);
}

void ParallelInflate::Impl::run(Slot& s, bool finishing) {
  if (finishing) {
    windows.finish(s);
    return;
  }
  decoder.decode(s, false);
  note_no_start(s);
}

// Once the first chunks after the handover found no block start, the
// member is decoded on in order (from the last proved place), and the
// work of every worker, chunk 0's included, is given up at once.
void ParallelInflate::Impl::note_no_start(const Slot& s) {
  if (s.outcome != Outcome::kNoStart || s.chunk < 1 || s.chunk > kChunksWithoutStart || pool.quit ||
      s.end - s.begin < uint64_t{kMinChunk} * 8)
    return;
  Lock lock(&pool.mutex);
  if (++chunks_without_start < kChunksWithoutStart) return;
  cannot_cut = true;
  pool.quit = true;
  pthread_cond_broadcast(&pool.work_changed);
  pthread_cond_broadcast(&pool.slot_done);
}

// Chunk `s`, decoded and joined, its window known: its window bytes are
// put in by a worker.  First the window after it is worked out, for the
// next chunk.
void ParallelInflate::Impl::start_finish(Slot& s) {
  ahead_chunk = -1;
  if (s.outcome == Outcome::kProved && resolve_tail(s, ahead, &ahead_size)) {
    ahead_chunk = s.chunk + 1;
    ahead_bit = s.end_bit;
  }
  s.finish_queued = true;
  Lock lock(&pool.mutex);
  Pool::set_status(s, s.marked_end ? Status::kFinishQueued : Status::kFinished);
  pthread_cond_broadcast(&pool.work_changed);
}

// Chunks decoded since, that join on, get their windows and are finished
// ahead of the consumer.
void ParallelInflate::Impl::extend() {
  while (ahead_chunk >= 0) {
    Slot* n = nullptr;
    {
      Lock lock(&pool.mutex);
      n = pool.slot_of(ahead_chunk);
      if (!n || n->status != Status::kDone) return;  // not yet
    }
    if (n->known || n->finish_queued || n->start_bit != ahead_bit ||
        (n->outcome != Outcome::kProved && n->outcome != Outcome::kMemberEnd)) {
      ahead_chunk = -1;  // the consumer sees to it when it gets there
      return;
    }
    std::memcpy(n->window, ahead, ahead_size);
    n->window_size = ahead_size;
    start_finish(*n);
  }
}
// The member's CRC-32 after segment `s`, the next to be given out.
uint32_t ParallelInflate::Impl::crc_with(const Slot& s) const {
  return crc32_joined(crc, s.out_crc, s.out_size);
}

void ParallelInflate::Impl::add_segment(const Slot& s) {
  crc = crc_with(s);
  counters.given_out += s.out_size;
}

// The CRC-32 of the output given out, worked back from the end of the
// segment, all of it taken, over what is held.  Only for handing over to
// decoding in order.
uint32_t ParallelInflate::Impl::crc_at_given() const {
  return crc32_before(crc, held, static_cast<size_t>(total - given));
}

// Whether the trailer after chunk `s`, the member's last, holds the
// member's CRC-32 and length.
bool ParallelInflate::Impl::trailer_matches(Slot& s, uint32_t member_crc, uint64_t length) {
  size_t got = 0;
  const unsigned char* trailer = s.input.get(s.trailer_at, kTrailerSize, &got);
  return got >= kTrailerSize && trailer_crc_field(trailer) == member_crc &&
         trailer_length_field(trailer) == static_cast<uint32_t>(length);
}

// The member's bytes before the lowest place that a chunk not yet given
// out, or the consumer, may still read are given back.
void ParallelInflate::Impl::forget_input() {
  if (!input.started()) return;
  uint64_t lowest = proved;
  {
    Lock lock(&pool.mutex);
    for (int i = 0; i < pool.slot_count; ++i) {
      const Slot& s = pool.slots[i];
      if (s.status != Status::kFree && !s.on_loan) lowest = std::min(lowest, s.begin);
    }
  }
  input.forget_before(static_cast<off_t>(lowest / 8));
}

// Makes the chunk that begins at `proved` current: the next one if it
// began there, else the same range decoded again from there with the
// window now known.  False when the data cannot be decoded in parallel.
bool ParallelInflate::Impl::accept(Slot*& s) {
  for (;;) {
    {
      Lock lock(&pool.mutex);
      s = pool.slot_of(want);
      if (!s) {
        // Every range is handed out and passed: the place lies in the last.
        for (int i = 0; i < pool.slot_count && !s; ++i)
          if (pool.slots[i].status == Status::kFree) s = &pool.slots[i];
        if (!s) return false;
        s->chunk = want;
        s->begin = proved;
        s->end = static_cast<uint64_t>(file_size) * 8;
        s->last = true;
        s->start_index = -1;
        s->end_given = false;
        Pool::set_status(*s, Status::kDone);
        s->outcome = Outcome::kNoStart;
      }
      // A chunk passed already that no worker has begun is not decoded.
      if (!s->last && s->end <= proved && s->status == Status::kQueued) Pool::set_status(*s, Status::kDone);
    }
    pool.wait_for(*s, false);
    if (!s->last && s->end <= proved) {  // the chunk before ran past this one
      pool.release(*s);
      ++want;
      continue;
    }
    break;
  }
  // A chunk begun at a known place with a window that is not the output
  // before it is decoded again with the output's.
  const bool window_matches = s->start_index < 0 || (s->window_size == window.size() &&
                                                     std::memcmp(s->window, window.data(), window.size()) == 0);
  const bool usable = s->start_bit == proved && window_matches &&
                      (s->outcome == Outcome::kProved || s->outcome == Outcome::kMemberEnd || s->outcome == Outcome::kFull);
  if (!usable && s->outcome == Outcome::kFault && s->start_bit == proved) return false;  // damage
  if (usable && !s->known) ++counters.chained;
  if (usable && s->start_index >= 0) {
    unit_bytes = s->out_size;
    unit_ns = s->isal_ns;
  }
  if (!usable) {
    {
      Lock lock(&pool.mutex);  // begin is read by the chunk before's end search
      s->known = true;
      s->begin = proved;
      s->start_index = -1;
    }
    std::memcpy(s->window, window.data(), window.size());
    s->window_size = window.size();
    ++counters.decoded_again;
    decoder.decode(*s, false);
    if (s->outcome == Outcome::kFault || s->outcome == Outcome::kNoStart || s->outcome == Outcome::kGaveUp) return false;
  }
  // The window bytes, now that the window is known.
  if (!s->finish_queued) {
    std::memcpy(s->window, window.data(), window.size());
    s->window_size = window.size();
    start_finish(*s);
  }
  extend();
  pool.wait_for(*s, true);
  if (s->finish_failed) return false;  // reaches back before the member
  current_bit = proved;
  current_total = total;
  current_crc = crc;
  current_window = window;
  current = s;
  current_at = 0;
  // The handover's place is no block boundary, but every later chunk's is.
  if (boundaries && current_bit != handover_bit && boundaries->wants(current_bit, current_total))
    boundaries->chunk_begins(current_bit, current_total, current_window.data(), current_window.size());
  {
    Lock lock(&pool.mutex);
    planner.stat_in += (s->outcome == Outcome::kProved ? s->end_bit - s->start_bit : s->end - s->start_bit) / 8;
    planner.stat_out += s->out_size;
  }
  if (s->outcome == Outcome::kMemberEnd) {
    if (!trailer_matches(*s, crc_with(*s), total + s->out_size)) return false;
    verified = true;
  }
  add_segment(*s);
  return true;
}

// Decoding in order takes over at the start of the chunk being given out
// (or the next), with what is known there.
ParallelInflate::Piece ParallelInflate::Impl::in_order(bool asked) {
  finished = true;
  ++counters.in_order;
  Piece p;
  p.kind = Kind::kInOrder;
  p.asked = asked;
  if (asked) ++counters.stopped;
  if (!current) {
    current_bit = proved;
    current_total = total;
    current_crc = crc;
    current_window = window;
  }
  p.bit = current_bit;
  p.total = current_total;
  p.crc = current_crc;
  p.given = given;
  p.window = current_window.data();
  p.window_size = current_window.size();
  p.at_handover = current_bit == handover_bit;
  // The output between what was given out and the chunk's start.
  p.data = held;
  p.size = current_total > given ? static_cast<size_t>(current_total - given) : 0;
  p.given_crc = crc_at_given();
  return p;
}

ParallelInflate::Piece ParallelInflate::Impl::next() {
  if (finished) return final_piece;
  // In a forked child no workers run, and the pool's lock may have been
  // held at the fork: the segment being given out is given out to its
  // end, then decoding goes on in order.
  const bool forked = getpid() != pool.pid;
  if (held_given) {
    held_given = false;
    held_size = 0;
  }
  if (!forked) extend();
  for (;;) {
    if (current && current_at < current->out_size) {
      const unsigned char* at = current->out + current_at;
      const size_t left = current->out_size - current_at;
      Piece p;
      p.kind = Kind::kData;
      if (held_size) {
        const size_t n = std::min(left, fill - held_size);
        std::memcpy(held + held_size, at, n);
        total += n;
        held_size += n;
        current_at += n;
        if (held_size < fill) continue;
        p.data = held;
        p.size = fill;
        held_given = true;
      } else if (left >= fill) {
        p.data = at;
        p.size = left / fill * fill;
        total += p.size;
        current_at += p.size;
        // Lent where it lies, unless the slot's memory is to be decoded
        // into again, or enough slots are kept for loans already.
        p.lent = current->outcome != Outcome::kFull && slots_on_loan < kMaxSlotsOnLoan;
        if (p.lent) {
          current->lent += p.size;
          lent_out += p.size;
        }
      } else {
        std::memcpy(held, at, left);
        total += left;
        held_size = left;
        current_at += left;
        continue;
      }
      given += p.size;
      p.unit_bytes = std::exchange(unit_bytes, 0);
      p.unit_ns = std::exchange(unit_ns, 0);
      return p;
    }
    if (forked) return final_piece = in_order();
    if (current) {
      Slot& s = *current;
      window.append(s.out, s.out_size);
      if (s.outcome == Outcome::kFull) {
        decoder.decode(s, true);
        current_at = 0;
        if (s.outcome == Outcome::kFault || s.outcome == Outcome::kGaveUp || s.outcome == Outcome::kNoStart)
          return final_piece = in_order();
        add_segment(s);
        Lock lock(&pool.mutex);
        planner.stat_out += s.out_size;
        continue;
      }
      if (s.outcome == Outcome::kMemberEnd) {
        if (!verified && !trailer_matches(s, crc, total)) return final_piece = in_order();
        final_piece = Piece();
        final_piece.kind = Kind::kEnd;
        final_piece.end = s.trailer_at + 8;
        final_piece.crc = crc;
        final_piece.total = total;
        current = nullptr;
        finished = true;
        if (held_size) {
          Piece p;
          p.kind = Kind::kData;
          p.data = held;
          p.size = held_size;
          given += held_size;
          return p;
        }
        return final_piece;
      }
      proved = s.end_bit;
      if (boundaries && s.in_crc_known)
        boundaries->chunk_bytes(static_cast<off_t>((s.start_bit + 7) / 8), static_cast<off_t>(s.end_bit / 8), s.in_crc);
      current = nullptr;
      if (s.lent) {
        s.on_loan = true;
        ++slots_on_loan;
      } else {
        pool.release(s);
      }
      ++want;
      forget_input();
      if (stop_wanted) return final_piece = in_order(true);
    }
    if (cannot_cut || (parallel_settings().in_order_after && want >= parallel_settings().in_order_after) ||
        !accept(current)) {
      current = nullptr;
      return final_piece = in_order();
    }
  }
}

// A slot kept for its loans is released once they are all given back;
// not after kEnd or kInOrder (nothing more is planned then), nor in a
// forked child (the pool's lock may have been held at the fork).
void ParallelInflate::Impl::give_back(const unsigned char* data, size_t size) {
  lent_out -= size;
  for (int i = 0; i < pool.slot_count; ++i) {
    Slot& s = pool.slots[i];
    if (data < s.out || data >= s.out + s.capacity) continue;
    s.lent -= size;
    if (s.lent || !s.on_loan) return;
    s.on_loan = false;
    --slots_on_loan;
    if (!finished && getpid() == pool.pid) pool.release(s);
    return;
  }
}

std::unique_ptr<ParallelInflate> ParallelInflate::start(int fd, const Handover& from, off_t file_size, int threads,
                                                        size_t fill) {
  Impl* impl = new (std::nothrow) Impl(fd, file_size, fill, threads);
  if (!impl) return nullptr;
  std::memcpy(&impl->decoder.handover, from.state, sizeof impl->decoder.handover);
  impl->handover_bit = impl->proved = static_cast<uint64_t>(from.next_byte) * 8;
  impl->boundaries = from.boundaries;
  impl->decoder.crc_input = from.boundaries && from.boundaries->wants_bytes();
  impl->planner.plan_from(impl->handover_bit);
  if (!from.starts.empty() && from.unpack) impl->planner.plan_at(from.starts, from.unpack);
  impl->total = impl->given = from.total;
  impl->crc = from.crc;
  impl->window.append(from.window, from.window_size);
  // Chunks are sized by the output per compressed byte so far.
  if (from.total && from.next_byte > from.deflate_start) {
    impl->planner.stat_in = static_cast<uint64_t>(from.next_byte - from.deflate_start);
    impl->planner.stat_out = from.total;
  }
  if (!impl->set_up(threads)) {
    delete impl;
    return nullptr;
  }
  std::unique_ptr<ParallelInflate> parallel(new (std::nothrow) ParallelInflate(impl));
  if (!parallel) delete impl;
  else ++counters.started;
  return parallel;
}

ParallelInflate::~ParallelInflate() { delete impl_; }

ParallelInflate::Piece ParallelInflate::next() { return impl_->next(); }

void ParallelInflate::stop() { impl_->stop_wanted = true; }

void ParallelInflate::give_back(const unsigned char* data, size_t size) { impl_->give_back(data, size); }

size_t ParallelInflate::lent_out() const { return impl_->lent_out; }

void ParallelInflate::retire() {
  impl_->pool.stop_workers();
  impl_->input.release();  // no one reads it any more
}

}  // namespace disc
