#include "parallel_inflate.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "block_finder.h"
#include "scoped_lock.h"

namespace disc {
namespace {

constexpr size_t kFirstChunk = 128 << 10;     // compressed bytes of the first chunk
constexpr size_t kSmallestMember = 2 << 20;   // ... of a member decoded in parallel
constexpr size_t kMinChunk = 128 << 10;       // ... and the bounds chunks adapt between
constexpr size_t kMaxChunk = 4 << 20;
constexpr size_t kDefaultOutput = 8 << 20;    // output a chunk holds at most
constexpr size_t kTargetOutput = 5 << 20;     // output a chunk is sized for
constexpr size_t kPiece = 64 << 10;           // compressed bytes given a decoder at a time (b is
                                              // compared with a, and may stop, after each)
constexpr size_t kSearchSpan = 256 << 10;     // compressed bytes searched at a time
constexpr size_t kHeaderMargin = 1024;        // longer than any block header
constexpr size_t kInputSize = 1 << 20;        // a chunk's input buffer
constexpr size_t kMarkSample = 256 << 10;    // output in which window bytes are counted
constexpr size_t kProofRoom = 4 << 10;        // output room a proof may use (it makes none where it holds)
constexpr uint64_t kNone = ~uint64_t{0};

ParallelSettings settings_for_tests;
std::atomic<uint64_t> chunks_chained{0}, chunks_decoded_again{0}, members_in_order{0}, decoding_started{0},
    decoding_stopped{0};

size_t output_capacity() { return settings_for_tests.output ? settings_for_tests.output : kDefaultOutput; }
size_t piece_size() { return settings_for_tests.piece ? settings_for_tests.piece : kPiece; }

uint64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// The file's compressed bytes, read with pread into a buffer that slides
// forward as a chunk is decoded.
struct Input {
  int fd = -1;
  off_t file_size = 0;
  unsigned char* buffer = nullptr;  // kInputSize bytes
  off_t offset = 0;                 // the file offset of buffer[0]
  size_t size = 0;                  // bytes held

  // The bytes from `at`, at least `want` of them (want <= kInputSize)
  // unless the file ends (or cannot be read) sooner: their count goes to
  // `*got`.
  const unsigned char* get(off_t at, size_t want, size_t* got) {
    const off_t held_end = offset + static_cast<off_t>(size);
    if (at < offset || at > held_end) {
      offset = at;
      size = 0;
    } else if (held_end - at < static_cast<off_t>(want)) {
      const size_t keep = static_cast<size_t>(held_end - at);
      std::memmove(buffer, buffer + (at - offset), keep);
      offset = at;
      size = keep;
    }
    while (size < want && offset + static_cast<off_t>(size) < file_size) {
      const ssize_t n = pread(fd, buffer + size, kInputSize - size, offset + static_cast<off_t>(size));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      size += static_cast<size_t>(n);
    }
    const size_t from = static_cast<size_t>(at - offset);
    *got = size > from ? size - from : 0;
    return buffer + from;
  }
};

// The bits of `byte` before bit `shift`, then a final empty stored block
// (BFINAL 1, BTYPE 00, padding, LEN 0, NLEN 0xffff): what ends a decoder
// cleanly at a block boundary there.  Returns its length.
size_t final_stored_block(unsigned char byte, unsigned shift, unsigned char (&tail)[6]) {
  size_t size = 0;
  tail[size++] = static_cast<unsigned char>((byte & ((1u << shift) - 1)) | (1u << shift));
  if (shift > 5) tail[size++] = 0;  // BTYPE runs into the next byte
  for (unsigned char b : {0x00, 0x00, 0xff, 0xff}) tail[size++] = b;
  return size;
}

// A decoder set to begin at bit `bit` of the data, after `dict`.
void begin_at(inflate_state* state, uint64_t bit, unsigned char byte, const unsigned char* dict, size_t dict_size) {
  isal_inflate_init(state);
  state->crc_flag = ISAL_DEFLATE;
  if (dict_size) isal_inflate_set_dict(state, const_cast<unsigned char*>(dict), static_cast<uint32_t>(dict_size));
  const unsigned shift = bit & 7;
  if (shift) {
    state->read_in = byte >> shift;
    state->read_in_length = static_cast<int32_t>(8 - shift);
  }
}

// The first byte to give a decoder begun at `bit`.
off_t first_byte(uint64_t bit) { return static_cast<off_t>((bit + 7) / 8); }

// The made-up windows.  In A a window byte is its position's low byte; in
// B that, with a bit pattern from the position's high byte (never 0)
// put over it.  So A's and B's outputs differ exactly where a byte came
// from the window, and the two bytes tell which.
struct MadeUpWindows {
  unsigned char a[kWindowSize], b[kWindowSize];
  MadeUpWindows() {
    for (size_t i = 0; i < kWindowSize; ++i) {
      a[i] = static_cast<unsigned char>(i);
      b[i] = static_cast<unsigned char>(i ^ ((i >> 8) + 1));
    }
  }
};
uint16_t window_index(unsigned char a, unsigned char b) { return static_cast<uint16_t>(a | (((a ^ b) - 1) << 8)); }
const MadeUpWindows made_up_windows;

enum class Outcome {
  kProved,     // ended at end_bit, proved to be a block boundary
  kMemberEnd,  // the deflate data ended in the chunk; trailer_at follows
  kFull,       // the output is full: decoding goes on once it is taken
  kNoStart,    // no place in the range could be decoded from
  kGaveUp,     // the output filled before the window bytes were all found
  kFault,      // the data cannot be decoded (or the file read) from start_bit
};

// A chunk is queued, decoded, then (where its window bytes must be put in)
// queued again to be finished.
enum class Status { kFree, kQueued, kRunning, kDone, kFinishQueued, kFinishing, kFinished };

// One chunk: what it is to decode, and what came of it.
struct Slot {
  // Set by the consumer, with the lock held, before it is queued.
  long chunk = -1;          // the chunk's number in the member
  uint64_t begin = 0;       // its range, in bits of the file
  uint64_t end = 0;
  bool last = false;        // the range runs to the end of the file
  bool known = false;       // decoding begins at `begin`, after `window`
  bool handed_over = false; // ... with the in-order decoder's state as handed over
  unsigned char window[kWindowSize];
  size_t window_size = 0;

  // With the lock held.
  Status status = Status::kFree;
  bool candidate_known = false;  // the first place found at or after `begin`
  uint64_t candidate = 0;

  // Written by the thread decoding it; read by the consumer once kDone.
  Outcome outcome = Outcome::kFault;
  uint64_t start_bit = 0;   // where decoding began
  uint64_t end_bit = 0;     // kProved: where it ended
  off_t trailer_at = 0;     // kMemberEnd: the first byte after the deflate data
  unsigned char* out = nullptr;  // output_capacity() bytes
  size_t capacity = 0;           // ... as it was when they were made
  size_t out_size = 0;           // output of this segment
  unsigned char* shadow = nullptr;  // b's output, as long as it follows
  size_t marked_end = 0;         // where bytes may still come from the window
  size_t marked_count = 0;       // bytes that came from it, among the first kMarkSample
                                 // (in the first segment; a's differ from b's there)
  bool finish_queued = false;    // the window is known: the window bytes are put in
  bool finish_failed = false;    // ... one reached back before the member
  uint64_t a_ns = 0;             // time a spent decoding this segment

  // The decoding, kept across kFull.
  inflate_state a;          // the decoder whose output is kept
  inflate_state b;          // with window B, while marking (into shadow)
  inflate_state saved;      // a, before a proof is tried
  bool marking = false;     // b still follows a
  off_t a_fed = 0;          // the next file byte for a
  off_t b_fed = 0;          // ... for b
  size_t b_out = 0;         // the output position b has reached
  uint64_t search_from = 0; // the end search goes on from this bit
  Input input;
};

// A slot's buffers outlive the decoder that used them: the next one (for
// the next member, or the next parallel phase of this one) takes them as
// they are, their pages touched already, instead of faulting in fresh
// ones.  They are given back when the list is finished.
struct SlotBuffers {
  unsigned char* out = nullptr;     // output_capacity() bytes
  unsigned char* shadow = nullptr;  // likewise
  unsigned char* input = nullptr;   // kInputSize bytes
  size_t capacity = 0;              // output_capacity() when they were made
};
constexpr int kMaxSpare = 66;       // the slots of the most threads
pthread_mutex_t spare_mutex = PTHREAD_MUTEX_INITIALIZER;
SlotBuffers spare[kMaxSpare];       // guarded by spare_mutex
int spare_count = 0;

void free_buffers(SlotBuffers& b) {
  std::free(b.out);
  std::free(b.shadow);
  std::free(b.input);
  b = SlotBuffers();
}

// A spare set of buffers, or a new one; false when memory is short.
bool take_buffers(SlotBuffers* b) {
  {
    Lock lock(&spare_mutex);
    while (spare_count > 0) {
      *b = spare[--spare_count];
      if (b->capacity == output_capacity()) return true;
      free_buffers(*b);  // made for a test's other size
    }
  }
  b->capacity = output_capacity();
  b->out = static_cast<unsigned char*>(std::malloc(b->capacity));
  b->shadow = static_cast<unsigned char*>(std::malloc(b->capacity));
  b->input = static_cast<unsigned char*>(std::malloc(kInputSize));
  if (b->out && b->shadow && b->input) return true;
  free_buffers(*b);
  return false;
}

void give_back_buffers(SlotBuffers& b) {
  if (!b.out) return;
  Lock lock(&spare_mutex);
  if (spare_count < kMaxSpare) spare[spare_count++] = b;
  else free_buffers(b);
  b = SlotBuffers();
}

}  // namespace

void release_spare_buffers() {
  Lock lock(&spare_mutex);
  while (spare_count > 0) free_buffers(spare[--spare_count]);
}

static void put_in_window_bytes(Slot& s);
static bool resolve_tail(const Slot& s, unsigned char* into, size_t* into_size);

void set_parallel_settings(ParallelSettings settings) { settings_for_tests = settings; }

const ParallelSettings& parallel_settings() { return settings_for_tests; }

ParallelCounts parallel_counts() {
  ParallelCounts counts;
  counts.chained = chunks_chained;
  counts.decoded_again = chunks_decoded_again;
  counts.in_order = members_in_order;
  counts.started = decoding_started;
  counts.stopped = decoding_stopped;
  return counts;
}

size_t parallel_threshold() { return settings_for_tests.chunk ? 4 * settings_for_tests.chunk : kSmallestMember; }

struct ParallelInflate::Impl {
  int fd;
  off_t file_size;
  size_t fill;
  int threads;                  // workers wanted
  pid_t pid;                    // the process the workers run in
  std::atomic<bool> quit{false};

  pthread_mutex_t mutex;        // guards the slots' queue state
  pthread_cond_t work_changed;  // workers wait on it
  pthread_cond_t slot_done;     // the consumer waits on it
  pthread_t* workers = nullptr;
  int worker_count = 0;
  Slot* slots = nullptr;
  int slot_count = 0;

  // Ranges, handed out by the consumer (with the lock held).
  long next_chunk = 0;
  uint64_t next_begin = 0;      // bits
  bool ranges_done = false;
  uint64_t stat_in = 0, stat_out = 0;  // compressed and output bytes of chunks done
  // What putting window bytes in cost, per byte looked at (ns / 256),
  // measured; decoding again costs what the first decoding did.
  std::atomic<uint64_t> put_in_cost{0};  // 0: not measured yet
  inflate_state handover;       // chunk 0's decoder, as handed over
  uint64_t handover_bit = 0;    // where it was handed over (a byte's first bit)
  bool stop_wanted = false;     // decoding in order takes over at the next proved place

  // The consumer's own.
  long want = 0;                // the chunk to give out next
  uint64_t proved = 0;          // where it must begin (a proved block boundary)
  unsigned char window[kWindowSize];  // the output's last bytes
  size_t window_size = 0;
  unsigned char* held = nullptr;  // a fill being put together (fill bytes)
  size_t held_size = 0;
  bool held_given = false;       // held went out as the last piece
  uint32_t crc = 0;              // CRC-32 of the output taken so far
  uint64_t total = 0;            // ... and its length
  uint32_t given_crc = 0;        // the same, of the output given out
  uint64_t given = 0;
  unsigned char ahead[kWindowSize];  // the window of chunk ahead_chunk,
  size_t ahead_size = 0;             // worked out ahead of the consumer
  long ahead_chunk = -1;             // (-1: none)
  uint64_t ahead_bit = 0;            // ... which must begin here
  Slot* current = nullptr;       // the chunk being given out
  size_t current_at = 0;         // ... from here in its segment
  uint64_t current_bit = 0;      // where it began, the output before it,
  uint64_t current_total = 0;    // and that output's CRC and last bytes
  uint32_t current_crc = 0;
  unsigned char current_window[kWindowSize];
  size_t current_window_size = 0;
  bool verified = false;         // the member's trailer has been checked
  bool finished = false;         // kEnd or kInOrder has been given
  Piece final_piece;

  ~Impl();
  bool set_up(int threads);
  static void* run_worker(void* self);
  void work();
  void dispatch();              // lock held
  void decode(Slot& s, bool resume);
  Outcome decode_from_start(Slot& s);
  Outcome main_phase(Slot& s);
  Outcome end_search(Slot& s);
  bool feed_a(Slot& s, off_t until, Outcome* outcome);
  bool prove(Slot& s, uint64_t bit);
  bool catch_up(Slot& s, off_t until, const unsigned char* tail, size_t tail_size);
  void finish(Slot& s);
  bool decode_again_pays(const Slot& s) const;
  bool trailer_fits(Slot& s);
  uint64_t find(Slot& s, uint64_t from, uint64_t to);
  uint64_t first_candidate_after(Slot& s);
  void share_candidate(Slot& s, uint64_t candidate);

  // The consumer.
  Piece next();
  Piece in_order(bool asked = false);
  bool accept(Slot*& s);
  void take(const unsigned char* data, size_t size);
  void update_window(const unsigned char* data, size_t size);
  bool trailer_matches(off_t at, uint32_t member_crc, uint64_t length);
  Slot* slot_of(long chunk);
  void wait_for(Slot& s, bool finished);
  void start_finish(Slot& s);
  void extend();
  void release(Slot& s);
};

ParallelInflate::Impl::~Impl() {
  const bool here = getpid() == pid;  // the workers run only in the process that started them
  if (here && workers) {
    {
      Lock lock(&mutex);
      quit = true;
      pthread_cond_broadcast(&work_changed);
    }
    for (int i = 0; i < worker_count; ++i) pthread_join(workers[i], nullptr);
  }
  if (slots)
    for (int i = 0; i < slot_count; ++i) {
      SlotBuffers buffers;
      buffers.out = slots[i].out;
      buffers.shadow = slots[i].shadow;
      buffers.input = slots[i].input.buffer;
      buffers.capacity = slots[i].capacity;
      if (here) give_back_buffers(buffers);  // (a forked child's lock may be held: it frees them)
      else free_buffers(buffers);
    }
  delete[] slots;
  delete[] workers;
  std::free(held);
  if (here) {
    pthread_cond_destroy(&slot_done);
    pthread_cond_destroy(&work_changed);
    pthread_mutex_destroy(&mutex);
  }
}

bool ParallelInflate::Impl::set_up(int threads) {
  slot_count = threads + 2;  // one given out, one ready, the rest decoding
  slots = new (std::nothrow) Slot[slot_count];
  workers = new (std::nothrow) pthread_t[threads];
  held = static_cast<unsigned char*>(std::malloc(fill));
  if (!slots || !workers || !held) return false;
  if (threads < kMinParallelThreads) return false;
  for (int i = 0; i < slot_count; ++i) {
    Slot& s = slots[i];
    SlotBuffers buffers;
    if (!take_buffers(&buffers)) return false;
    s.out = buffers.out;
    s.shadow = buffers.shadow;
    s.input.buffer = buffers.input;
    s.capacity = buffers.capacity;
    s.input.fd = fd;
    s.input.file_size = file_size;
  }
  {
    Lock lock(&mutex);
    dispatch();
  }
  // The workers take no signals: the host's handlers run in its threads.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  while (worker_count < threads && pthread_create(&workers[worker_count], nullptr, run_worker, this) == 0)
    ++worker_count;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  // Fewer threads than pay (under a memory limit, say): decoded in order.
  return worker_count >= kMinParallelThreads;
}

void* ParallelInflate::Impl::run_worker(void* self) {
  static_cast<Impl*>(self)->work();
  return nullptr;
}

// Each worker takes the first chunk to finish, else the first to decode.
void ParallelInflate::Impl::work() {
  Lock lock(&mutex);
  for (;;) {
    Slot* first = nullptr;
    for (int i = 0; i < slot_count; ++i) {
      const Slot& s = slots[i];
      if (s.status != Status::kQueued && s.status != Status::kFinishQueued) continue;
      if (!first || (s.status == Status::kFinishQueued) > (first->status == Status::kFinishQueued) ||
          ((s.status == first->status) && s.chunk < first->chunk))
        first = &slots[i];
    }
    if (quit) return;
    if (!first) {
      pthread_cond_wait(&work_changed, &mutex);
      continue;
    }
    const bool finishing = first->status == Status::kFinishQueued;
    first->status = finishing ? Status::kFinishing : Status::kRunning;
    pthread_mutex_unlock(&mutex);
    if (finishing) finish(*first);
    else decode(*first, false);
    pthread_mutex_lock(&mutex);
    first->status = finishing ? Status::kFinished : Status::kDone;
    pthread_cond_broadcast(&slot_done);
  }
}

// Free slots get the next ranges.  A chunk's size follows the output
// that chunks so far gave per compressed byte, so that its output fits.
void ParallelInflate::Impl::dispatch() {
  const uint64_t file_end = static_cast<uint64_t>(file_size) * 8;
  for (int i = 0; i < slot_count && !ranges_done; ++i) {
    Slot& s = slots[i];
    if (s.status != Status::kFree) continue;
    size_t size = settings_for_tests.chunk;
    if (!size) {
      size = kFirstChunk;
      if (stat_in && stat_out) {
        const double per_byte = static_cast<double>(stat_out) / static_cast<double>(stat_in);
        size = static_cast<size_t>(static_cast<double>(kTargetOutput) / per_byte);
        size = std::min(kMaxChunk, std::max(kMinChunk, size));
      }
      // Toward the end, smaller chunks, so that the workers end together.
      const size_t left = static_cast<size_t>((file_end - next_begin) / 8);
      if (left / size < static_cast<size_t>(threads)) size = std::max(kMinChunk, left / static_cast<size_t>(threads));
    }
    s.chunk = next_chunk++;
    s.begin = next_begin;
    s.end = next_begin + static_cast<uint64_t>(size) * 8;
    // The trailer, and a last piece shorter than half a chunk, go with
    // the chunk before.
    s.last = s.end + static_cast<uint64_t>(size / 2 + 8) * 8 >= file_end;
    if (s.last) s.end = file_end;
    s.known = s.handed_over = s.chunk == 0;
    s.window_size = 0;
    s.candidate_known = false;
    s.status = Status::kQueued;
    next_begin = s.end;
    ranges_done = s.last;
  }
  pthread_cond_broadcast(&work_changed);
}

// The first place in [from, to) where a block may begin, or `to`.
uint64_t ParallelInflate::Impl::find(Slot& s, uint64_t from, uint64_t to) {
  while (from < to && !quit) {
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

void ParallelInflate::Impl::decode(Slot& s, bool resume) {
  if (resume) {
    s.out_size = 0;
    s.marked_end = 0;
    s.outcome = s.search_from ? end_search(s) : main_phase(s);
    return;
  }
  s.out_size = 0;
  s.marked_end = 0;
  s.search_from = 0;
  s.a_ns = 0;
  s.start_bit = s.end_bit = kNone;
  s.finish_queued = s.finish_failed = false;
  s.outcome = decode_from_start(s);
  if (s.marking) s.marked_end = s.out_size;  // the window bytes may be anywhere
}

// Looks for a start in the range (unless the start is known) and decodes
// from it; a place that cannot be decoded while the window is resolved
// was no start, and the next is tried.
Outcome ParallelInflate::Impl::decode_from_start(Slot& s) {
  uint64_t from = s.begin;
  for (bool first = true;; first = false) {
    uint64_t start = from;
    if (!s.known) {
      bool told = false;
      if (first) {  // by the chunk before, whose end search begins here
        Lock lock(&mutex);
        told = s.candidate_known;
        start = s.candidate;
      }
      if (!told) start = find(s, from, s.end);
      if (first && !told && start < s.end) {  // for the chunk before
        Lock lock(&mutex);
        s.candidate_known = true;
        s.candidate = start;
      }
      if (first && settings_for_tests.start_late && start < s.end) start = find(s, start + 1, s.end);
      if (start >= s.end) return Outcome::kNoStart;
    }
    size_t got = 0;
    const unsigned char* byte = s.input.get(static_cast<off_t>(start / 8), 1, &got);
    if (got == 0) return Outcome::kFault;
    s.start_bit = start;
    s.out_size = 0;
    s.marked_end = 0;
    s.search_from = 0;
    s.a_fed = s.b_fed = first_byte(start);
    s.b_out = s.marked_count = 0;
    s.marking = !s.known;
    if (s.handed_over) {
      std::memcpy(&s.a, &handover, sizeof s.a);
      s.a.crc_flag = ISAL_DEFLATE;  // the consumer keeps the CRC-32
      return main_phase(s);
    }
    if (s.known) {
      begin_at(&s.a, start, *byte, s.window, s.window_size);
      return main_phase(s);
    }
    begin_at(&s.a, start, *byte, made_up_windows.a, kWindowSize);
    begin_at(&s.b, start, *byte, made_up_windows.b, kWindowSize);
    const Outcome outcome = main_phase(s);
    // Decoding from a false start fails, or it may end in a made-up
    // final block: not where a member's trailer stands.
    const bool false_start = outcome == Outcome::kFault || (outcome == Outcome::kMemberEnd && !trailer_fits(s));
    if (!false_start || quit) return outcome;
    from = start + 1;
  }
}

// Whether a member's trailer can stand at trailer_at: the file, or another
// member, begins after it.
bool ParallelInflate::Impl::trailer_fits(Slot& s) {
  const off_t after = s.trailer_at + 8;
  if (after == s.input.file_size) return true;
  size_t got = 0;
  const unsigned char* magic = s.input.get(after, 2, &got);
  return got >= 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

// Gives `a` the file's bytes up to `until` (or until its output is full,
// the data ends, or it fails).  False, with the outcome, when decoding
// cannot go on.
bool ParallelInflate::Impl::feed_a(Slot& s, off_t until, Outcome* outcome) {
  while (s.a_fed < until) {
    if (quit) {
      *outcome = Outcome::kFault;
      return false;
    }
    if (s.out_size == output_capacity()) {
      *outcome = s.marking ? Outcome::kGaveUp : Outcome::kFull;
      return false;
    }
    size_t got = 0;
    const unsigned char* data = s.input.get(s.a_fed, std::min(piece_size(), static_cast<size_t>(until - s.a_fed)), &got);
    got = std::min({got, piece_size(), static_cast<size_t>(until - s.a_fed)});
    if (got == 0) {  // the file ends, or cannot be read
      *outcome = Outcome::kFault;
      return false;
    }
    s.a.next_in = const_cast<unsigned char*>(data);
    s.a.avail_in = static_cast<uint32_t>(got);
    s.a.next_out = s.out + s.out_size;
    s.a.avail_out = static_cast<uint32_t>(output_capacity() - s.out_size);
    const size_t out_before = s.out_size;
    const uint64_t began = now_ns();
    const int code = isal_inflate(&s.a);
    s.a_ns += now_ns() - began;
    s.a_fed += static_cast<off_t>(got - s.a.avail_in);
    s.out_size = static_cast<size_t>(s.a.next_out - s.out);
    const bool stuck = s.a.avail_in == got && s.out_size == out_before && s.a.block_state != ISAL_BLOCK_FINISH;
    if (code < 0 || stuck) {
      *outcome = Outcome::kFault;
      return false;
    }
    if (s.marking && s.a.avail_out == 0 && s.a.block_state != ISAL_BLOCK_FINISH) {
      *outcome = Outcome::kGaveUp;  // the window bytes would not fit in the first output
      return false;
    }
    if (s.marking && !catch_up(s, s.a_fed, nullptr, 0)) {
      *outcome = Outcome::kFault;
      return false;
    }
    if (s.a.block_state == ISAL_BLOCK_FINISH) {
      if (s.a.tmp_in_size != 0) {  // input held where its place is lost
        *outcome = Outcome::kFault;
        return false;
      }
      // Whole bytes the decoder read past the end belong to the trailer.
      s.trailer_at = s.a_fed - s.a.read_in_length / 8;
      *outcome = Outcome::kMemberEnd;
      return false;
    }
  }
  return true;
}

// Decodes the range's bytes, then looks for its end.
Outcome ParallelInflate::Impl::main_phase(Slot& s) {
  Outcome outcome = Outcome::kFault;
  const off_t search_byte = s.last ? s.input.file_size : static_cast<off_t>(s.end / 8);
  if (!feed_a(s, search_byte, &outcome)) return outcome;
  if (s.last) return Outcome::kFault;  // the file ends inside the deflate data
  s.search_from = s.end;
  return end_search(s);
}

// The next chunk's first place, if its worker has found it: the search
// from the range's end would find the same.
uint64_t ParallelInflate::Impl::first_candidate_after(Slot& s) {
  Lock lock(&mutex);
  for (int i = 0; i < slot_count; ++i) {
    const Slot& n = slots[i];
    if (n.chunk == s.chunk + 1 && n.begin == s.end && n.candidate_known && n.status != Status::kFree)
      return n.candidate;
  }
  return kNone;
}

// The next chunk, not begun yet, is told the first place in its range,
// which it would look for itself.
void ParallelInflate::Impl::share_candidate(Slot& s, uint64_t candidate) {
  Lock lock(&mutex);
  for (int i = 0; i < slot_count; ++i) {
    Slot& n = slots[i];
    if (n.chunk == s.chunk + 1 && n.begin == s.end && n.status == Status::kQueued && !n.candidate_known &&
        !n.known && candidate < n.end) {
      n.candidate_known = true;
      n.candidate = candidate;
    }
  }
}

// Tries the places after the range, in order, until one is proved to be
// a block boundary or the deflate data ends.
Outcome ParallelInflate::Impl::end_search(Slot& s) {
  Outcome outcome = Outcome::kFault;
  uint64_t candidate = s.search_from == s.end ? first_candidate_after(s) : kNone;
  const uint64_t file_end = static_cast<uint64_t>(s.input.file_size) * 8;
  for (;;) {
    if (candidate == kNone || candidate < s.search_from) {
      const bool first = s.search_from == s.end;
      candidate = find(s, s.search_from, file_end);
      if (first) share_candidate(s, candidate);
    }
    // Up to the place's byte, which holds its first bits.
    if (!feed_a(s, std::min(static_cast<off_t>(candidate / 8), s.input.file_size), &outcome)) return outcome;
    if (candidate >= file_end) return Outcome::kFault;  // no more places: the data is cut short
    size_t got = 0;
    s.input.get(static_cast<off_t>(candidate / 8), 1, &got);
    if (got == 0) return Outcome::kFault;
    if (output_capacity() - s.out_size < kProofRoom) {
      if (s.marking) return Outcome::kGaveUp;
      s.search_from = candidate;
      return Outcome::kFull;
    }
    s.search_from = candidate;
    if (prove(s, candidate)) {
      s.end_bit = candidate;
      return Outcome::kProved;
    }
    if (quit) return Outcome::kFault;
    s.search_from = candidate + 1;
    candidate = kNone;
  }
}

// Whether decoding in order reaches a block boundary exactly at `bit`:
// `a` has had the bytes before the place's byte.  It is given the bits
// before the place, then a final empty block, once stored and once fixed;
// only at a boundary does it end cleanly both times, with every bit used
// and no byte of output.  Afterwards `a` is as before.
bool ParallelInflate::Impl::prove(Slot& s, uint64_t bit) {
  size_t got = 0;
  const unsigned char byte = *s.input.get(static_cast<off_t>(bit / 8), 1, &got);
  const unsigned shift = bit & 7;
  const unsigned char before = static_cast<unsigned char>(byte & ((1u << shift) - 1));
  unsigned char stored[6];
  const size_t stored_size = final_stored_block(byte, shift, stored);
  // Fixed: BFINAL 1, BTYPE 01, end-of-block (seven 0 bits), padding.
  const uint32_t fixed_bits_value = before | (3u << shift);
  const unsigned char fixed[3] = {static_cast<unsigned char>(fixed_bits_value),
                                  static_cast<unsigned char>(fixed_bits_value >> 8), 0};
  const size_t fixed_bits = shift + 10;
  const size_t fixed_size = (fixed_bits + 7) / 8;

  std::memcpy(&s.saved, &s.a, sizeof s.a);
  bool proved = true;
  for (int attempt = 0; attempt < 2 && proved; ++attempt) {
    const bool is_stored = attempt == 0;
    const uint32_t total_before = s.a.total_out;
    s.a.next_in = const_cast<unsigned char*>(is_stored ? stored : fixed);
    s.a.avail_in = static_cast<uint32_t>(is_stored ? stored_size : fixed_size);
    s.a.next_out = s.out + s.out_size;
    s.a.avail_out = static_cast<uint32_t>(std::min(kProofRoom, output_capacity() - s.out_size));
    const int code = isal_inflate(&s.a);
    const int32_t left_bits = is_stored ? 0 : static_cast<int32_t>(fixed_size * 8 - fixed_bits);
    proved = code >= 0 && s.a.block_state == ISAL_BLOCK_FINISH && s.a.avail_in == 0 &&
             s.a.tmp_in_size == 0 && s.a.read_in_length == left_bits && s.a.total_out == total_before;
    std::memcpy(&s.a, &s.saved, sizeof s.a);
  }
  if (!proved) return false;
  // The made-up-window decoders follow a to the end, through the same bits.
  if (s.marking) {
    if (!catch_up(s, static_cast<off_t>(bit / 8), stored, stored_size)) return false;
  }
  return true;
}

// The bytes in [from, to) where a's and b's outputs differ, counted.
static size_t count_differences(const Slot& s, size_t from, size_t to) {
  size_t count = 0;
  for (size_t i = from; i < to; ++i) count += s.out[i] != s.shadow[i];
  return count;
}

// The byte at output position `at` of chunk `s` whose window is known: a's,
// or where it came from the window, the window's byte (false if it reached
// back before the member).
static bool resolved_byte(const Slot& s, size_t at, unsigned char* byte) {
  const unsigned char mine = s.out[at];
  if (at >= s.marked_end || mine == s.shadow[at]) {
    *byte = mine;
    return true;
  }
  const size_t index = window_index(mine, s.shadow[at]);
  if (index < kWindowSize - s.window_size || index >= kWindowSize) return false;
  *byte = s.window[index - (kWindowSize - s.window_size)];
  return true;
}

// b catches up with a: it is given the bytes a has had, from b_fed up to
// `until`, then `tail`.  Where its output differs from a's, the byte came
// from the window.  That stops once 32 KiB of output came from no window
// byte, since no later byte can reach back past it.
bool ParallelInflate::Impl::catch_up(Slot& s, off_t until, const unsigned char* tail, size_t tail_size) {
  inflate_state& d = s.b;
  const size_t compared = s.b_out;  // a's and b's output are compared from here
  off_t fed = s.b_fed;
  bool tail_given = tail == nullptr;
  while (fed < until || !tail_given) {
    const unsigned char* data = tail;
    size_t got = tail_size;
    if (fed < until) {
      data = s.input.get(fed, std::min(piece_size(), static_cast<size_t>(until - fed)), &got);
      got = std::min({got, piece_size(), static_cast<size_t>(until - fed)});
      if (got == 0) return false;
    } else {
      tail_given = true;
    }
    d.next_in = const_cast<unsigned char*>(data);
    d.avail_in = static_cast<uint32_t>(got);
    d.next_out = s.shadow + s.b_out;
    d.avail_out = static_cast<uint32_t>(output_capacity() - s.b_out);
    if (isal_inflate(&d) < 0) return false;
    s.b_out = static_cast<size_t>(d.next_out - s.shadow);
    if (s.b_out > s.out_size) return false;  // not a's output
    if (d.block_state == ISAL_BLOCK_FINISH) break;  // the member's end: the rest is its trailer
    if (d.avail_in != 0) return false;
    if (data != tail) fed += static_cast<off_t>(got);
  }
  if (s.b_out != s.out_size) return false;
  s.b_fed = until;
  if (compared < kMarkSample) s.marked_count += count_differences(s, compared, std::min(s.b_out, kMarkSample));
  if (s.b_out >= kWindowSize) {
    const size_t recent = s.b_out - kWindowSize;
    if (std::memcmp(s.out + recent, s.shadow + recent, kWindowSize) == 0) {
      s.marking = false;  // the window bytes all lie before
      s.marked_end = recent;
    }
  }
  return true;
}

// Puts the window bytes into the chunk's output, now that its window is
// known: a worker's task.
static void put_in_window_bytes(Slot& s) {
  const size_t missing = kWindowSize - s.window_size;  // window positions before the member
  unsigned char* out = s.out;
  const unsigned char* shadow = s.shadow;
  for (size_t i = 0; i < s.marked_end; i += 16) {
    const size_t n = std::min<size_t>(16, s.marked_end - i);
    unsigned differ = (1u << n) - 1;  // the bytes to look at
#ifdef __SSE2__
    if (n == 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out + i));
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(shadow + i));
      differ = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y))) & 0xffff;
    }
#endif
    for (; differ; differ &= differ - 1) {
      const size_t j = i + static_cast<size_t>(__builtin_ctz(differ));
      const unsigned char mine = out[j], theirs = shadow[j];
      if (mine == theirs) continue;
      const size_t index = window_index(mine, theirs);
      if (index < missing || index >= kWindowSize) {
        s.finish_failed = true;
        return;
      }
      out[j] = s.window[index - missing];
    }
  }
}

// Whether putting the window bytes in costs more than decoding the chunk
// again with its window, which costs what its first decoding took.  Until
// putting bytes in has been timed, data that compresses better than 4:1
// (whose long copies reach back far) is taken to be cheaper decoded again.
bool ParallelInflate::Impl::decode_again_pays(const Slot& s) const {
  const uint64_t cost = put_in_cost;  // ns per 256 bytes looked at
  if (cost) return s.marked_end / 256 * cost > s.a_ns;
  const uint64_t end = s.outcome == Outcome::kProved ? s.end_bit : static_cast<uint64_t>(s.trailer_at) * 8;
  return s.out_size / 4 > (end - s.start_bit) / 8;
}

// The window bytes put in, or the chunk decoded again with its window,
// whichever costs less.
void ParallelInflate::Impl::finish(Slot& s) {
  if (s.outcome == Outcome::kFull || !decode_again_pays(s)) {  // (a goes on after kFull)
    const uint64_t began = now_ns();
    put_in_window_bytes(s);
    if (s.marked_end >= (64 << 10)) {
      const uint64_t sample = (now_ns() - began) * 256 / s.marked_end;
      const uint64_t before = put_in_cost;
      put_in_cost = before ? (3 * before + sample) / 4 : std::max<uint64_t>(sample, 1);
    }
    return;
  }
  const size_t size = s.out_size;
  size_t got = 0;
  const unsigned char* byte = s.input.get(static_cast<off_t>(s.start_bit / 8), 1, &got);
  if (got == 0) {
    s.finish_failed = true;
    return;
  }
  begin_at(&s.a, s.start_bit, *byte, s.window, s.window_size);
  s.marking = false;
  s.out_size = 0;
  s.a_fed = first_byte(s.start_bit);
  Outcome outcome = Outcome::kFault;
  bool ended = false;
  if (s.outcome == Outcome::kProved) {
    ended = feed_a(s, static_cast<off_t>(s.end_bit / 8), &outcome);
    // The bits of the end's byte before it, then a final empty block.
    const unsigned char* last = s.input.get(static_cast<off_t>(s.end_bit / 8), 1, &got);
    unsigned char tail[6];
    const size_t tail_size = final_stored_block(got ? *last : 0, s.end_bit & 7, tail);
    s.a.next_in = tail;
    s.a.avail_in = static_cast<uint32_t>(tail_size);
    s.a.next_out = s.out + s.out_size;
    s.a.avail_out = static_cast<uint32_t>(output_capacity() - s.out_size);
    ended = ended && got && isal_inflate(&s.a) >= 0 && s.a.block_state == ISAL_BLOCK_FINISH;
    s.out_size = static_cast<size_t>(s.a.next_out - s.out);
  } else {
    ended = !feed_a(s, s.input.file_size, &outcome) && outcome == Outcome::kMemberEnd;
  }
  if (!ended || s.out_size != size) s.finish_failed = true;
  s.out_size = size;
}

// ---- The consumer ----

// With the lock held.
Slot* ParallelInflate::Impl::slot_of(long chunk) {
  for (int i = 0; i < slot_count; ++i)
    if (slots[i].chunk == chunk && slots[i].status != Status::kFree) return &slots[i];
  return nullptr;
}

// Waits for the chunk to be decoded (or, with `finished`, finished too),
// doing itself the work on it that no worker has begun.
void ParallelInflate::Impl::wait_for(Slot& s, bool finished) {
  Lock lock(&mutex);
  for (;;) {
    const Status status = s.status;
    if (status == Status::kFinished || (!finished && status == Status::kDone)) return;
    if (status == Status::kDone) return;  // not to be finished: the consumer's
    if (status == Status::kQueued || status == Status::kFinishQueued) {
      const bool finishing = status == Status::kFinishQueued;
      s.status = finishing ? Status::kFinishing : Status::kRunning;
      pthread_mutex_unlock(&mutex);
      if (finishing) finish(s);
      else decode(s, false);
      pthread_mutex_lock(&mutex);
      s.status = finishing ? Status::kFinished : Status::kDone;
      continue;
    }
    if (!finished && status != Status::kRunning) return;  // decoded, and being finished
    pthread_cond_wait(&slot_done, &mutex);
  }
}

// The last 32 KiB of output after chunk `s` (its window known, its window
// bytes not yet put in): false if one reached back before the member.
static bool resolve_tail(const Slot& s, unsigned char* into, size_t* into_size) {
  const size_t from_window = s.out_size >= kWindowSize ? 0 : std::min(s.window_size, kWindowSize - s.out_size);
  std::memcpy(into, s.window + s.window_size - from_window, from_window);
  const size_t start = s.out_size - std::min(s.out_size, kWindowSize);
  for (size_t at = start; at < s.out_size; ++at)
    if (!resolved_byte(s, at, into + from_window + (at - start))) return false;
  *into_size = from_window + (s.out_size - start);
  return true;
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
  Lock lock(&mutex);
  s.status = s.marked_end ? Status::kFinishQueued : Status::kFinished;
  pthread_cond_broadcast(&work_changed);
}

// Chunks decoded since, that join on, get their windows and are finished
// ahead of the consumer.
void ParallelInflate::Impl::extend() {
  while (ahead_chunk >= 0) {
    Slot* n = nullptr;
    {
      Lock lock(&mutex);
      n = slot_of(ahead_chunk);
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

void ParallelInflate::Impl::release(Slot& s) {
  Lock lock(&mutex);
  s.status = Status::kFree;
  s.chunk = -1;
  s.finish_queued = false;
  dispatch();
}

void ParallelInflate::Impl::update_window(const unsigned char* data, size_t size) {
  if (size >= kWindowSize) {
    std::memcpy(window, data + size - kWindowSize, kWindowSize);
  } else {
    std::memmove(window, window + size, kWindowSize - size);
    std::memcpy(window + kWindowSize - size, data, size);
  }
  window_size = std::min(kWindowSize, window_size + size);
}

void ParallelInflate::Impl::take(const unsigned char* data, size_t size) {
  crc = crc32_gzip_refl(crc, data, size);
  total += size;
}

bool ParallelInflate::Impl::trailer_matches(off_t at, uint32_t member_crc, uint64_t length) {
  unsigned char trailer[8];
  size_t got = 0;
  while (got < sizeof trailer) {
    const ssize_t n = pread(fd, trailer + got, sizeof trailer - got, at + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  auto le32 = [](const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
  };
  return le32(trailer) == member_crc && le32(trailer + 4) == static_cast<uint32_t>(length);
}

// Makes the chunk that begins at `proved` current: the next one if it
// began there, else the same range decoded again from there with the
// window now known.  False when the data cannot be decoded in parallel.
bool ParallelInflate::Impl::accept(Slot*& s) {
  for (;;) {
    {
      Lock lock(&mutex);
      s = slot_of(want);
      if (!s) {
        // Every range is handed out and passed: the place lies in the last.
        for (int i = 0; i < slot_count && !s; ++i)
          if (slots[i].status == Status::kFree) s = &slots[i];
        if (!s) return false;
        s->chunk = want;
        s->begin = proved;
        s->end = static_cast<uint64_t>(file_size) * 8;
        s->last = true;
        s->status = Status::kDone;
        s->outcome = Outcome::kNoStart;
      }
      // A chunk passed already that no worker has begun is not decoded.
      if (!s->last && s->end <= proved && s->status == Status::kQueued) s->status = Status::kDone;
    }
    wait_for(*s, false);
    if (!s->last && s->end <= proved) {  // the chunk before ran past this one
      release(*s);
      ++want;
      continue;
    }
    break;
  }
  const bool usable = s->start_bit == proved &&
                      (s->outcome == Outcome::kProved || s->outcome == Outcome::kMemberEnd || s->outcome == Outcome::kFull);
  if (!usable && s->outcome == Outcome::kFault && s->start_bit == proved) return false;  // damage
  if (usable && !s->known) ++chunks_chained;
  if (!usable) {
    {
      Lock lock(&mutex);  // begin is read by the chunk before's end search
      s->known = true;
      s->begin = proved;
    }
    std::memcpy(s->window, window + kWindowSize - window_size, window_size);
    s->window_size = window_size;
    ++chunks_decoded_again;
    decode(*s, false);
    if (s->outcome == Outcome::kFault || s->outcome == Outcome::kNoStart || s->outcome == Outcome::kGaveUp) return false;
  }
  // The window bytes, now that the window is known.
  if (!s->finish_queued) {
    std::memcpy(s->window, window + kWindowSize - window_size, window_size);
    s->window_size = window_size;
    start_finish(*s);
  }
  extend();
  wait_for(*s, true);
  if (s->finish_failed) return false;  // reaches back before the member
  current_bit = proved;
  current_total = total;
  current_crc = crc;
  std::memcpy(current_window, window, kWindowSize);
  current_window_size = window_size;
  current = s;
  current_at = 0;
  {
    Lock lock(&mutex);
    stat_in += (s->outcome == Outcome::kProved ? s->end_bit - s->start_bit : s->end - s->start_bit) / 8;
    stat_out += s->out_size;
  }
  if (s->outcome == Outcome::kMemberEnd) {
    if (!trailer_matches(s->trailer_at, crc32_gzip_refl(crc, s->out, s->out_size), total + s->out_size))
      return false;
    verified = true;
  }
  return true;
}

// Decoding in order takes over at the start of the chunk being given out
// (or the next), with what is known there.
ParallelInflate::Piece ParallelInflate::Impl::in_order(bool asked) {
  finished = true;
  ++members_in_order;
  Piece p;
  p.kind = Kind::kInOrder;
  p.asked = asked;
  if (asked) ++decoding_stopped;
  if (!current) {
    current_bit = proved;
    current_total = total;
    current_crc = crc;
    std::memcpy(current_window, window, kWindowSize);
    current_window_size = window_size;
  }
  p.bit = current_bit;
  p.total = current_total;
  p.crc = current_crc;
  p.given_crc = given_crc;
  p.given = given;
  p.window = current_window + kWindowSize - current_window_size;
  p.window_size = current_window_size;
  p.at_handover = current_bit == handover_bit;
  // The output between what was given out and the chunk's start.
  p.data = held;
  p.size = current_total > given ? static_cast<size_t>(current_total - given) : 0;
  return p;
}

ParallelInflate::Piece ParallelInflate::Impl::next() {
  if (finished) return final_piece;
  if (getpid() != pid) return final_piece = in_order();  // in a forked child: no workers here
  if (held_given) {
    held_given = false;
    held_size = 0;
  }
  extend();
  for (;;) {
    if (current && current_at < current->out_size) {
      const unsigned char* at = current->out + current_at;
      const size_t left = current->out_size - current_at;
      Piece p;
      p.kind = Kind::kData;
      if (held_size) {
        const size_t n = std::min(left, fill - held_size);
        std::memcpy(held + held_size, at, n);
        take(at, n);
        held_size += n;
        current_at += n;
        if (held_size < fill) continue;
        p.data = held;
        p.size = fill;
        held_given = true;
      } else if (left >= fill) {
        p.data = at;
        p.size = left / fill * fill;
        take(at, p.size);
        current_at += p.size;
      } else {
        std::memcpy(held, at, left);
        take(at, left);
        held_size = left;
        current_at += left;
        continue;
      }
      given += p.size;
      given_crc = crc;
      return p;
    }
    if (current) {
      Slot& s = *current;
      update_window(s.out, s.out_size);
      if (s.outcome == Outcome::kFull) {
        decode(s, true);
        current_at = 0;
        if (s.outcome == Outcome::kFault || s.outcome == Outcome::kGaveUp || s.outcome == Outcome::kNoStart)
          return final_piece = in_order();
        Lock lock(&mutex);
        stat_out += s.out_size;
        continue;
      }
      if (s.outcome == Outcome::kMemberEnd) {
        if (!verified && !trailer_matches(s.trailer_at, crc, total)) return final_piece = in_order();
        final_piece = Piece();
        final_piece.kind = Kind::kEnd;
        final_piece.end = s.trailer_at + 8;
        current = nullptr;
        finished = true;
        if (held_size) {
          Piece p;
          p.kind = Kind::kData;
          p.data = held;
          p.size = held_size;
          given += held_size;
          given_crc = crc;
          return p;
        }
        return final_piece;
      }
      proved = s.end_bit;
      current = nullptr;
      release(s);
      ++want;
      if (stop_wanted) return final_piece = in_order(true);
    }
    if ((settings_for_tests.in_order_after && want >= settings_for_tests.in_order_after) || !accept(current)) {
      current = nullptr;
      return final_piece = in_order();
    }
  }
}

std::unique_ptr<ParallelInflate> ParallelInflate::start(int fd, const Handover& from, off_t file_size, int threads,
                                                        size_t fill) {
  Impl* impl = new (std::nothrow) Impl;
  if (!impl) return nullptr;
  impl->fd = fd;
  impl->file_size = file_size;
  impl->fill = fill;
  impl->threads = threads;
  impl->pid = getpid();
  pthread_mutex_init(&impl->mutex, nullptr);
  pthread_cond_init(&impl->work_changed, nullptr);
  pthread_cond_init(&impl->slot_done, nullptr);
  std::memcpy(&impl->handover, from.state, sizeof impl->handover);
  impl->handover_bit = impl->next_begin = impl->proved = static_cast<uint64_t>(from.next_byte) * 8;
  impl->total = impl->given = from.total;
  impl->crc = impl->given_crc = from.crc;
  impl->window_size = std::min(from.window_size, kWindowSize);
  std::memcpy(impl->window + kWindowSize - impl->window_size, from.window + from.window_size - impl->window_size,
              impl->window_size);
  // Chunks are sized by the output per compressed byte so far.
  if (from.total && from.next_byte > from.deflate_start) {
    impl->stat_in = static_cast<uint64_t>(from.next_byte - from.deflate_start);
    impl->stat_out = from.total;
  }
  if (!impl->set_up(threads)) {
    delete impl;
    return nullptr;
  }
  std::unique_ptr<ParallelInflate> parallel(new (std::nothrow) ParallelInflate(impl));
  if (!parallel) delete impl;
  else ++decoding_started;
  return parallel;
}

ParallelInflate::~ParallelInflate() { delete impl_; }

ParallelInflate::Piece ParallelInflate::next() { return impl_->next(); }

void ParallelInflate::stop() { impl_->stop_wanted = true; }

}  // namespace disc
