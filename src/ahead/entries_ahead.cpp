#include "ahead/entries_ahead.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>


#include "ahead/read_ahead.h"
#include "base/owned_fd.h"
#include "base/tuning.h"
#include "base/quiet_threads.h"
#include "base/scoped_lock.h"
#include "gzip/open_reader.h"
#include "gzip/parallel/parallel_inflate.h"
#include "io/list_reader.h"
#include "base/crc32.h"

namespace disc {
namespace {


std::atomic<uint64_t> decoded_count{0}, used_count{0}, dropped_count{0}, changed_count{0};
std::atomic<bool> bytes_compared{true};


// An entry's data is memory mapped for it alone, in whole pages: freed,
// it goes back to the system at once (a freed heap block of many MiB
// would stay with the process).
constexpr size_t kPage = 4096;
size_t in_pages(size_t size) { return (std::max<size_t>(size, 1) + kPage - 1) / kPage * kPage; }

char* map_to(char* data, size_t old_size, size_t new_size) {
  void* p = data ? mremap(data, old_size, new_size, MREMAP_MAYMOVE)
                 : mmap(nullptr, new_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  // Huge pages where the system gives them: a worker would otherwise take
  // a fault per 4 KiB of output, and the host's thread unmap as many.
  if (!data) madvise(p, new_size, MADV_HUGEPAGE);
  return static_cast<char*>(p);
}

void unmap(char* data, size_t size) {
  if (data) munmap(data, size);
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }


// A file's bytes are read a piece at a time, which stays in the cache
// between the read, the CRC and the write.
constexpr size_t kPiece = 256 << 10;

// The CRC-32 of bytes `at` to `end` of the file open as `fd`, read with
// pread (the descriptor's offset stays) into `piece` (kPiece bytes), in
// `*crc`; each piece is also written to `copy` unless it is -1.  False
// when the file gives fewer bytes, or a read or a write fails.
bool crc_of_file(int fd, off_t at, off_t end, int copy, unsigned char* piece, uint32_t* crc) {
  uint32_t sum = 0;
  while (at < end) {
    const ssize_t got = pread(fd, piece, static_cast<size_t>(std::min<off_t>(end - at, kPiece)), at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    sum = crc32_of(sum, piece, static_cast<size_t>(got));
    for (ssize_t put = 0; copy >= 0 && put < got;) {
      const ssize_t n = write(copy, piece + put, static_cast<size_t>(got - put));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      put += n;
    }
    at += got;
  }
  *crc = sum;
  return true;
}

// The first `size` bytes of the file open as `fd`, copied into the file
// in memory `*memory` (made when it has none; one kept from an entry
// before is written over, its pages used again); the decoder reads that
// copy, so that what it decodes is exactly what the CRC-32 in `*crc`
// covers, whatever is written to the file meanwhile.  Empty when it
// cannot be made.
PlainFile copy_in_memory(int fd, off_t size, EntriesAhead::MemoryFile* memory, unsigned char* piece,
                         uint32_t* crc) {
  if (memory->fd < 0) memory->fd = memfd_create("disc-entry", MFD_CLOEXEC);
  if (memory->fd < 0 || ftruncate(memory->fd, size) != 0) return PlainFile();
  memory->bytes = static_cast<size_t>(size);
  if (lseek(memory->fd, 0, SEEK_SET) != 0 || !crc_of_file(fd, 0, size, memory->fd, piece, crc)) return PlainFile();
  char path[64];
  name_of_descriptor(memory->fd, path);
  return PlainFile(path, nullptr, 0);  // read from its start
}

}  // namespace

// The CRC-32 of the bytes a reader reads, as it reads them; broken where
// it reads other than on from the last byte it read, from the file's start.
// Between two reads the worker reads pieces of the host's check, if one
// waits for readers.
class EntriesAhead::InOrderTap final : public InputTap {
 public:
  InOrderTap(EntriesAhead* owner, unsigned char* piece) : owner_(owner), piece_(piece) {}
  void bytes_read(long long at, const void* data, size_t size) override {
    owner_->help_check(piece_);
    if (at != next) broken = true;
    if (broken) return;
    crc = crc32_of(crc, data, size);
    next += static_cast<off_t>(size);
  }
  uint32_t crc = 0;
  off_t next = 0;  // the next byte it should read
  bool broken = false;

 private:
  EntriesAhead* owner_;
  unsigned char* piece_;
};

namespace {

void close_memory_file(EntriesAhead::MemoryFile& memory) {
  if (memory.fd >= 0) close(memory.fd);
  memory = EntriesAhead::MemoryFile();
}

}  // namespace

// One entry decoded ahead.
struct EntriesAhead::Slot {
  enum State { kFree, kDecoding, kDone };
  State state = kFree;
  int number = -1;          // the entry's place in the list, from 0
  std::string name;         // its name, as the list gives it
  Format format = Format::kNone;  // the format decoded besides gzip, or kNone for gzip
  bool whole = false;       // kDone: decoded to the end of its data (or its fault)
  struct stat st {};        // the file's attributes as the worker opened it
  char* data = nullptr;     // the decoded bytes, `size` of `capacity`
  size_t size = 0;
  size_t capacity = 0;
  size_t expected = 0;      // kDecoding: the memory it is expected to need
  size_t copied = 0;        // kDecoding: the memory the copy of its file holds
  MemoryFile copy;          // kDecoding: the file in memory it is copied into
  uint32_t crc = 0;         // kDone: the CRC-32 of the file's bytes decoded
  std::string error;        // the reader's fault at the end, if any
  bool has_error = false;
  bool drops = false;       // ... and whether it drops the read that found it
};

// The decoded entry, read as the entry's own reader would be: the same
// bytes, then the same fault.  It owns the host's descriptor of the file.
// Its memory goes back to the unit that decoded it, for the next entries'
// output, while the unit decodes ahead (as it stops, the host's thread
// parts them); else to the system.
class EntriesAhead::DecodedReader final : public Reader {
 public:
  DecodedReader(EntriesAhead* owner, EntriesAhead::Slot& slot, PlainFile&& plain)
      : owner_(owner),
        plain_(std::move(plain)),
        data_(std::exchange(slot.data, nullptr)),
        mapped_(slot.capacity),
        size_(slot.size),
        error_(std::move(slot.error)),
        has_error_(slot.has_error),
        drops_(slot.drops) {}
  ~DecodedReader() override {
    if (owner_) owner_->output_back(this, Output{data_, mapped_});
    else unmap(data_, mapped_);
  }
  size_t read(char* out, size_t n) override {
    n = std::min(n, size_ - at_);
    std::memcpy(out, data_ + at_, n);
    at_ += n;
    return n;
  }
  // The decoded bytes stay where they are until the reader goes: the
  // reading ring takes them as they lie.
  size_t lend(size_t n, const char** data) override {
    n = std::min(n, size_ - at_);
    *data = n ? data_ + at_ : nullptr;
    at_ += n;
    return n;
  }
  const char* error() const override { return at_ == size_ && has_error_ ? error_.c_str() : nullptr; }
  bool error_drops_read() const override { return drops_; }
  int fd() const override { return plain_.fd(); }
  void part() { owner_ = nullptr; }

 private:
  EntriesAhead* owner_;
  PlainFile plain_;
  char* data_;
  size_t mapped_;
  size_t size_;
  size_t at_ = 0;
  std::string error_;
  bool has_error_;
  bool drops_;
};

EntriesAheadCounts entries_ahead_counts() {
  EntriesAheadCounts counts;
  counts.decoded = decoded_count;
  counts.used = used_count;
  counts.dropped = dropped_count;
  counts.changed = changed_count;
  return counts;
}

void set_entries_ahead_bytes_compared(bool compared) { bytes_compared = compared; }

EntriesAhead::EntriesAhead() {
  pthread_mutex_init(&mutex_, nullptr);
  pthread_cond_init(&work_changed_, nullptr);
  pthread_cond_init(&slot_done_, nullptr);
  pthread_cond_init(&check_done_, nullptr);
  InstanceList<EntriesAhead>::add(this);
}

EntriesAhead::~EntriesAhead() {
  InstanceList<EntriesAhead>::remove(this);
  stop();
  delete[] check_piece_;
  pthread_cond_destroy(&check_done_);
  pthread_cond_destroy(&slot_done_);
  pthread_cond_destroy(&work_changed_);
  pthread_mutex_destroy(&mutex_);
}

void EntriesAhead::set_up(int list_fd, int threads, GzipReader gzip_reader, FormatSet formats, ThreadBudget* budget) {
  if (threads < kMinParallelThreads || slots_ || !budget) return;
  // Only a list that is a regular file is read again (a pipe read twice
  // would lose the host its entries).
  if (fstat(list_fd, &host_list_) != 0 || !S_ISREG(host_list_.st_mode)) return;
  slots_ = new (std::nothrow) Slot[kAheadSlots + 1];  // and the next entry
  next_ = slots_ ? &slots_[kAheadSlots] : nullptr;
  workers_ = new (std::nothrow) pthread_t[threads];
  if (!slots_ || !workers_) {
    stop();
    return;
  }
  InstanceList<EntriesAhead>::handle_forks();
  Lock lock(&mutex_);
  list_fd_ = list_fd;
  threads_ = threads;
  gzip_reader_ = gzip_reader;
  formats_ = formats;
  budget_ = budget;
  off_ = false;
}

// A description of the list of its own, so that reading it moves not the
// host's list; opened only once decoding ahead pays, so that a process
// short of descriptors never has one taken from it.
bool EntriesAhead::open_list() {
  char path[64];
  name_of_descriptor(list_fd_, path);
  list_ = std::fopen(path, "re");
  struct stat own_list;
  if (list_ && (fstat(fileno(list_), &own_list) != 0 || own_list.st_dev != host_list_.st_dev ||
                own_list.st_ino != host_list_.st_ino)) {
    std::fclose(list_);
    list_ = nullptr;
  }
  return list_ && read_list_count(list_, &listed_);
}

// The workers that pay now: the host clearly faster than one decoder,
// CPUs, memory and descriptors to spare (budget/thread_budget.h).
int EntriesAhead::workers_allowed() {
  if (parallel_settings().pace == ParallelPace::kAlways) return threads_;
  ThreadWork work;
  work.most = threads_;
  work.decoder_ns_per_mib = budget_->decoder_ns_per_mib();
  work.input_bound = budget_->input_bound();
  work.memory_fixed = kAheadMemory;
  work.descriptors_fixed = list_ ? 0 : 1;  // the list's, to be opened
  work.descriptors_per_thread = 2;         // the file a worker decodes, and its copy
  return budget_->threads(ThreadUse::kEntriesAhead, work);
}

void EntriesAhead::host_at(int number) {
  if (off_) return;
  const int allowed = workers_allowed();
  if (allowed && !list_ && !open_list()) {
    stop();
    return;
  }
  const bool wanted = allowed > 0;
  Unkept unkept;  // freed once the lock is let go (declared before it)
  Lock lock(&mutex_);
  if (off_) return;
  host_at_ = number;
  for (int i = 0; i < kAheadSlots; ++i)
    if (slots_[i].state == Slot::kDone && slots_[i].number < number) {
      ++dropped_count;  // passed by: the host skipped it, or took it elsewhere
      free_slot(slots_[i]);
    }
  // While entries are decoded ahead no member is split, and the memory kept
  // for splitting one is given back (also what a phase begun before left).
  if (wanted) release_reader_memory();
  wanted_ = wanted;
  // Not decoding ahead now, or with no entry left to decode, nothing is
  // kept for it: the members after may be split, and want the memory.
  if (!wanted_ || !more_to_claim()) unkeep_spares(&unkept, 0);
  // Members are not split while entries are decoded ahead, or are left to be.
  bool decoding = false;
  for (int i = 0; i < kAheadSlots; ++i) decoding = decoding || slots_[i].state == Slot::kDecoding;
  budget_->entries_ahead(wanted && (more_to_claim() || decoding));
  if (!wanted_) return;
  worker_count_ = start_quiet_threads(workers_, worker_count_, allowed, run, this);
  pthread_cond_broadcast(&work_changed_);
}

std::unique_ptr<Reader> EntriesAhead::take(int number, const char* name, const struct stat& st, PlainFile& plain) {
  if (off_) return nullptr;
  Slot taken;  // what was decoded, the slot's no more
  {
    Lock lock(&mutex_);
    Slot* slot = nullptr;
    for (int i = 0; i < kAheadSlots && !slot; ++i)
      if (slots_[i].state != Slot::kFree && slots_[i].number == number) slot = &slots_[i];
    if (!slot) return nullptr;
    while (slot->state == Slot::kDecoding) pthread_cond_wait(&slot_done_, &mutex_);
    const struct stat& was = slot->st;
    const bool same = slot->whole && slot->name == name && was.st_dev == st.st_dev && was.st_ino == st.st_ino &&
                      was.st_size == st.st_size && same_time(was.st_mtim, st.st_mtim) &&
                      same_time(was.st_ctim, st.st_ctim);
    if (same) {
      taken = std::move(*slot);
      slot->data = nullptr;  // taken's now; free_slot still gives back its share of held_
    }
    free_slot(*slot);
    pthread_cond_broadcast(&work_changed_);
  }
  if (!taken.whole) {
    ++dropped_count;
    return nullptr;
  }
  // The bytes as the host's descriptor reads them now, read with no lock
  // held (a worker may claim a slot meanwhile, or read a piece of them).
  uint32_t crc = 0;
  if (bytes_compared && !(crc_now(plain.fd(), st.st_size, &crc) && crc == taken.crc)) {
    ++changed_count;
    ++dropped_count;
    unmap(taken.data, taken.capacity);
    return nullptr;
  }
  DecodedReader* decoded = new (std::nothrow) DecodedReader(this, taken, std::move(plain));
  std::unique_ptr<Reader> reader(decoded);
  if (!reader) unmap(taken.data, taken.capacity);
  if (decoded) {
    if (live_) live_->part();  // (the host's thread reads one entry at a time)
    live_ = decoded;
  }
  ++(reader ? used_count : dropped_count);
  return reader;
}

// The CRC-32 of the first `size` bytes of the file open as `fd` as they
// are now, read with pread.  A file of several pieces of kCheckPiece is
// read by the host's thread and by the workers, a piece each at a time
// (an idle worker at once, one at work between two reads of its own), and
// each piece's CRC-32 joined to those before; this returns once every
// piece is read.  False as crc_of_file.
bool EntriesAhead::crc_now(int fd, off_t size, uint32_t* crc) {
  if (!check_piece_ && !(check_piece_ = new (std::nothrow) unsigned char[kPiece])) return false;
  if (size <= static_cast<off_t>(2 * kCheckPiece) || size > static_cast<off_t>(kCheckPieces * kCheckPiece))
    return crc_of_file(fd, 0, size, -1, check_piece_, crc);
  Lock lock(&mutex_);
  checking_.store(true, std::memory_order_relaxed);
  check_.fd = fd;
  check_.size = size;
  check_.pieces = static_cast<int>((size + static_cast<off_t>(kCheckPiece) - 1) / static_cast<off_t>(kCheckPiece));
  check_.next = check_.done = 0;
  check_.failed = false;
  pthread_cond_broadcast(&work_changed_);
  while (can_check()) check_one(check_piece_);
  while (check_.done < check_.pieces) pthread_cond_wait(&check_done_, &mutex_);
  check_.fd = -1;
  if (check_.failed) return false;
  uint32_t sum = check_.crcs[0];
  for (int i = 1; i < check_.pieces; ++i) {
    const off_t at = static_cast<off_t>(i) * static_cast<off_t>(kCheckPiece);
    sum = crc32_joined(sum, check_.crcs[i], static_cast<size_t>(std::min<off_t>(size - at, kCheckPiece)));
  }
  *crc = sum;
  return true;
}

// Reads the check's next piece into `piece`.
void EntriesAhead::check_one(unsigned char* piece) {
  const int i = check_.next++;
  const int fd = check_.fd;
  const off_t at = static_cast<off_t>(i) * static_cast<off_t>(kCheckPiece);
  const off_t end = std::min<off_t>(check_.size, at + static_cast<off_t>(kCheckPiece));
  if (check_.next == check_.pieces) checking_.store(false, std::memory_order_relaxed);
  pthread_mutex_unlock(&mutex_);
  uint32_t crc = 0;
  const bool read = crc_of_file(fd, at, end, -1, piece, &crc);
  pthread_mutex_lock(&mutex_);
  check_.crcs[i] = crc;
  check_.failed = check_.failed || !read;
  if (++check_.done == check_.pieces) pthread_cond_signal(&check_done_);
}

// A worker at work on an entry reads pieces of the host's check, if one
// waits for readers: the host's thread waits for them.
void EntriesAhead::help_check(unsigned char* piece) {
  if (!checking_.load(std::memory_order_relaxed)) return;
  Lock lock(&mutex_);
  while (can_check()) check_one(piece);
}

void EntriesAhead::stop() {
  {
    Lock lock(&mutex_);
    quit_ = true;
    off_ = true;
    if (budget_) budget_->entries_ahead(false);
    pthread_cond_broadcast(&work_changed_);
  }
  for (int i = 0; i < worker_count_; ++i) pthread_join(workers_[i], nullptr);
  worker_count_ = 0;
  if (slots_)
    for (int i = 0; i < kAheadSlots; ++i) free_slot(slots_[i]);
  {
    Unkept unkept;  // freed as it goes
    unkeep_spares(&unkept, 0);
  }
  if (live_) live_->part();
  live_ = nullptr;
  delete[] slots_;
  delete[] workers_;
  slots_ = nullptr;
  next_ = nullptr;
  workers_ = nullptr;
  if (list_) std::fclose(list_);
  list_ = nullptr;
}

void EntriesAhead::unkeep_spares(Unkept* unkept, size_t bound) {
  while (held_ > bound && spare_copy_count_ > 0) {
    const MemoryFile& spare = spare_copies_[--spare_copy_count_];
    unkept->copies[unkept->copy_count++] = spare;
    held_ -= spare.bytes;
    spare_held_ -= spare.bytes;
  }
  while (held_ > bound && spare_output_count_ > 0) {
    const Output& spare = spare_outputs_[--spare_output_count_];
    unkept->outputs[unkept->output_count++] = spare;
    held_ -= spare.size;
    spare_held_ -= spare.size;
  }
}

void EntriesAhead::Unkept::free() {
  for (int i = 0; i < copy_count; ++i) close_memory_file(copies[i]);
  for (int i = 0; i < output_count; ++i) unmap(outputs[i].data, outputs[i].size);
  copy_count = output_count = 0;
}

// In the host's thread, as `reader` goes: its memory is kept for the next
// entries' output while entries are decoded ahead (it may pass
// kAheadMemory until the next entry is claimed, which takes it or gives it
// back).
void EntriesAhead::output_back(DecodedReader* reader, const Output& output) {
  if (live_ == reader) live_ = nullptr;
  {
    Lock lock(&mutex_);
    if (output.data && !off_ && wanted_ && more_to_claim() && spare_output_count_ < kSpareOutputs &&
        held_ + output.size <= kAheadMemory) {
      spare_outputs_[spare_output_count_++] = output;
      held_ += output.size;
      spare_held_ += output.size;
      return;
    }
  }
  unmap(output.data, output.size);
}

void EntriesAhead::free_slot(Slot& slot) {
  unmap(slot.data, slot.capacity);
  held_ -= slot.capacity;
  slot = Slot();
}

void* EntriesAhead::run(void* self) {
  static_cast<EntriesAhead*>(self)->work();
  return nullptr;
}

// A worker has something to do: the next entry to read from the list
// lies not too far ahead of the host; or the entry read is to be decoded,
// a slot is free, and the memory it is expected to need is there.
bool EntriesAhead::can_claim() const {
  if (off_ || !wanted_ || examining_) return false;
  if (next_->number < 0) return next_listed_ < listed_ && next_listed_ <= host_at_ + threads_;
  // The spares count for nothing here: they go as the memory is wanted.
  const size_t in_use = held_ - spare_held_;
  if (in_use && in_use + next_->expected + next_->copied > kAheadMemory) return false;
  for (int i = 0; i < kAheadSlots; ++i)
    if (slots_[i].state == Slot::kFree) return true;
  return false;
}

bool EntriesAhead::more_to_claim() const { return next_listed_ < listed_ || next_->number >= 0; }

void EntriesAhead::work() {
  // The worker's piece of a file, for its copies and the host's checks.
  std::unique_ptr<unsigned char[]> piece(new (std::nothrow) unsigned char[kPiece]);
  if (!piece) return;
  Lock lock(&mutex_);
  for (;;) {
    while (!quit_ && !can_check() && !can_claim()) pthread_cond_wait(&work_changed_, &mutex_);
    if (quit_) return;
    // The host's thread waits for its check: that comes first.
    if (can_check()) {
      check_one(piece.get());
      continue;
    }
    if (next_->number < 0) {
      // The entries are read from the list in order, with the lock held.
      const int number = next_listed_++;
      ListEntry entry;
      const ListEntry::Status status = read_list_entry(list_, &entry);
      if (status == ListEntry::kIncomplete) {
        next_listed_ = listed_;  // as the host, nothing after it
        continue;
      }
      // Decoded as the host's thread would: gzip first, then a format asked for.
      Format not_asked = Format::kNone;
      const bool gzip = marks_gzip(entry.fname);
      const Format format = gzip ? Format::kNone : format_decoded(entry.fname, formats_, &not_asked);
      if (status != ListEntry::kRead || number <= host_at_ || entry.name_has_nul || (!gzip && format == Format::kNone))
        continue;
      // Only a regular file, and only one that is not large; examined
      // without the lock (a slow file system holds up no one else).
      struct stat named;
      examining_ = true;
      pthread_mutex_unlock(&mutex_);
      const bool eligible = stat(entry.fname, &named) == 0 && S_ISREG(named.st_mode) && named.st_size > 0 &&
                            named.st_size <= kAheadLargest;
      pthread_mutex_lock(&mutex_);
      examining_ = false;
      pthread_cond_broadcast(&work_changed_);
      if (!eligible) continue;
      next_->number = number;
      next_->name = entry.fname;
      next_->format = format;
      next_->st = named;
      // A copy only for gzip: the other formats' readers read in order (a copy if not, counted then).
      next_->copied = format == Format::kNone ? static_cast<size_t>(named.st_size) : 0;
      // Its output, expected from the entries decoded so far.
      const uint64_t size = static_cast<uint64_t>(named.st_size);
      const uint64_t expected = input_ ? size * (output_ / 16) / (input_ / 16 + 1) + kChunkSize : 3 * size;
      next_->expected = static_cast<size_t>(std::min<uint64_t>(kAheadMaxOutput, expected));
      continue;
    }
    if (next_->number <= host_at_) {  // the host came past it meanwhile
      *next_ = Slot();
      continue;
    }
    Slot* slot = nullptr;
    for (int i = 0; i < kAheadSlots && !slot; ++i)
      if (slots_[i].state == Slot::kFree) slot = &slots_[i];
    *slot = std::move(*next_);
    *next_ = Slot();
    slot->state = Slot::kDecoding;
    // Copied into a file in memory kept from an entry before, and decoded
    // into memory kept from one the host has read, where there are some:
    // their pages need not be taken from the system and cleared again.
    if (spare_copy_count_ > 0 && slot->copied) {
      slot->copy = spare_copies_[--spare_copy_count_];
      held_ -= slot->copy.bytes;
      spare_held_ -= slot->copy.bytes;
    }
    // (An output larger than the entry needs is taken only where the
    // memory held stays within kAheadMemory.)
    if (spare_output_count_ > 0) {
      const Output& spare = spare_outputs_[spare_output_count_ - 1];
      const size_t expected = std::max(in_pages(slot->expected), spare.size);
      if (held_ - spare_held_ + expected + slot->copied <= kAheadMemory) {
        --spare_output_count_;
        slot->data = spare.data;
        slot->capacity = spare.size;
        slot->expected = expected;
        held_ -= spare.size;
        spare_held_ -= spare.size;
      }
    }
    held_ += slot->expected + slot->copied;
    Unkept unkept;
    unkeep_spares(&unkept, kAheadMemory);
    pthread_mutex_unlock(&mutex_);
    unkept.free();
    decode(*slot, piece.get());
    pthread_mutex_lock(&mutex_);
    if (slot->copy.fd >= 0 && !quit_ && more_to_claim() && spare_copy_count_ < kMaxThreads) {
      spare_copies_[spare_copy_count_++] = slot->copy;
      held_ += slot->copy.bytes;
      spare_held_ += slot->copy.bytes;
    } else if (slot->copy.fd >= 0) {
      unkept.copies[unkept.copy_count++] = slot->copy;
    }
    slot->copy = MemoryFile();
    if (!slot->whole) {  // nothing of it will be used
      unmap(std::exchange(slot->data, nullptr), slot->capacity);
      slot->capacity = slot->size = 0;
    }
    held_ += slot->capacity;
    held_ -= std::exchange(slot->expected, 0) + std::exchange(slot->copied, 0);
    slot->state = Slot::kDone;
    if (slot->whole) {
      ++decoded_count;
      output_ += slot->size;
      input_ += static_cast<uint64_t>(slot->st.st_size);
    }
    pthread_cond_broadcast(&slot_done_);
    if (unkept.copy_count) {
      pthread_mutex_unlock(&mutex_);
      unkept.free();
      pthread_mutex_lock(&mutex_);
    }
  }
}

// The whole entry through its reader, in the reading thread's reads; the
// file examined before is opened only if it is still the one examined.
void EntriesAhead::decode(Slot& slot, unsigned char* piece) {
  const struct stat named = slot.st;
  // Nothing is opened for reading before it is known to be the regular
  // file examined: the name may name a FIFO or a device by now.
  const int path_fd = open(slot.name.c_str(), O_PATH | O_CLOEXEC);
  if (path_fd < 0) return;
  struct stat st;
  const bool regular = fstat(path_fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_ino == named.st_ino &&
                       st.st_dev == named.st_dev;
  char path[64];
  name_of_descriptor(path_fd, path);
  PlainFile plain = regular ? PlainFile(path, nullptr, 0) : PlainFile();
  close(path_fd);
  if (!plain || fstat(plain.fd(), &slot.st) != 0 || slot.st.st_ino != named.st_ino || slot.st.st_dev != named.st_dev)
    return;
  const off_t size = slot.st.st_size;
  // A reader that reads its file only in order tells each byte it reads,
  // before it decodes it: it reads the file itself, and the CRC-32 is of
  // the bytes it decoded, as the copy's would be (with no copy to write
  // and read again).  Any other reads a copy.
  std::unique_ptr<Reader> reader;
  InOrderTap tap(this, piece);
  OwnedFd file(fcntl(plain.fd(), F_DUPFD_CLOEXEC, 0));  // for pread, whoever reads the description
  if (!file.valid()) return;
  if (slot.format != Format::kNone) {
    reader = open_format_reader(slot.format, plain, 1);
    if (reader && !reader->tap_input(&tap)) reader.reset();
  }
  const bool tapped = reader != nullptr;
  if (!tapped) {
    if (slot.copied == 0) {  // not counted for at the claim
      Lock lock(&mutex_);
      slot.copied = static_cast<size_t>(size);
      held_ += slot.copied;
    }
    PlainFile copy = copy_in_memory(file.get(), size, &slot.copy, piece, &slot.crc);
    plain.close();
    file.reset();  // the copy is read from now on
    if (!copy) return;
    reader = slot.format != Format::kNone ? open_format_reader(slot.format, copy, 1)
                                          : open_reader(copy, true, gzip_reader_, 1);
    if (!reader) return;
  }
  // Memory kept from an entry before, made as large as this one is expected to need.
  if (slot.data && slot.capacity < slot.expected) {
    char* grown = map_to(slot.data, slot.capacity, slot.expected);
    if (!grown) return;
    slot.data = grown;
    slot.capacity = slot.expected;
  }
  for (;;) {
    if (slot.capacity - slot.size < kChunkSize) {
      const size_t room = kAheadMaxOutput + kChunkSize - slot.capacity;
      if (room < kChunkSize) return;  // too large to be held
      // At first what the entry is expected to need, then half as much again.
      const size_t more =
          in_pages(std::min(std::max(slot.capacity ? slot.capacity / 2 : slot.expected, kChunkSize), room));
      Unkept unkept;
      {
        // Over the budget, an entry gives up unless it holds all there is
        // (the host may be waiting for it, and nothing else would go).  The
        // spares count for nothing: they go as the memory is wanted.
        Lock lock(&mutex_);
        const size_t own = std::max(slot.capacity, slot.expected);
        const size_t in_use = held_ - spare_held_;
        if (slot.capacity + more > slot.expected && in_use + slot.capacity + more - own > kAheadMemory &&
            in_use > own + slot.copied)
          return;
        if (slot.capacity + more > slot.expected) held_ += slot.capacity + more - own;
        slot.expected = std::max(slot.expected, slot.capacity + more);
        unkeep_spares(&unkept, kAheadMemory);
      }
      unkept.free();
      char* grown = map_to(slot.data, slot.capacity, slot.capacity + more);
      if (!grown) return;
      slot.data = grown;
      slot.capacity += more;
    }
    if (quit_) return;
    const size_t got = reader->read(slot.data + slot.size, kChunkSize);
    slot.size += got;
    help_check(piece);
    if (got < kChunkSize) break;
  }
  // What is held is the data, no more.
  if (char* fitted = map_to(slot.data, slot.capacity, in_pages(slot.size))) {
    slot.data = fitted;
    slot.capacity = in_pages(slot.size);
  }
  if (const char* reason = reader->error()) {
    slot.error = reason;
    slot.has_error = true;
    slot.drops = reader->error_drops_read();
  }
  if (tapped) {
    // The bytes the decoder read were the file's from its start, once
    // each; those it did not need (after a fault) are read now, so that
    // the CRC-32 is the whole file's.
    if (tap.broken || tap.next > size) return;
    slot.crc = tap.crc;
    uint32_t rest = 0;
    if (tap.next < size) {
      if (!crc_of_file(file.get(), tap.next, size, -1, piece, &rest)) return;
      slot.crc = crc32_joined(tap.crc, rest, static_cast<size_t>(size - tap.next));
    }
  }
  slot.whole = true;
}

void EntriesAhead::before_fork(EntriesAhead* ea) { pthread_mutex_lock(&ea->mutex_); }

void EntriesAhead::after_fork_in_parent(EntriesAhead* ea) { pthread_mutex_unlock(&ea->mutex_); }

// The workers are gone, and a slot one of them was filling is half made:
// the child decodes nothing ahead, and frees nothing a worker held.
void EntriesAhead::after_fork_in_child(EntriesAhead* ea) {
  pthread_mutex_init(&ea->mutex_, nullptr);
  pthread_cond_init(&ea->work_changed_, nullptr);
  pthread_cond_init(&ea->slot_done_, nullptr);
  pthread_cond_init(&ea->check_done_, nullptr);
  ea->check_ = Check();
  ea->checking_ = false;
  ea->worker_count_ = 0;
  ea->off_ = true;
  if (ea->budget_) ea->budget_->entries_ahead(false);
  if (ea->slots_)
    for (int i = 0; i < kAheadSlots; ++i)
      if (ea->slots_[i].state == Slot::kDecoding) ea->slots_[i] = Slot();  // its memory is lost
}

}  // namespace disc
