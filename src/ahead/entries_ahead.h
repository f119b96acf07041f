// Compressed entries decoded ahead of the host.  A list of many gzip
// files (or files of a format that DISC_FORMATS asks for) too small to be
// split well still gives the threads work: while the host is faster than
// one decoder and CPUs are free, workers of this unit's own read the next
// entries of the list (through a description of the list file of their
// own) and decode each of them whole into memory, through the same reader
// the entry would be read with, in the same 1 MiB reads as the reading
// thread makes.
//
// What a worker made is only a candidate.  A worker keeps the CRC-32 of
// the bytes it decoded: a reader that reads its file only in order (those
// of the formats besides gzip) reads the file itself and tells each byte
// it reads before it decodes it (io/reader.h), any other decodes a copy
// of the file's bytes in memory of the worker's own.  When the host's
// thread reaches the entry and has opened and examined the file itself,
// as ever, it takes the decoded data only if the entry names the same
// file, unchanged: the same
// name, and the same device, inode, size, modification and change times as
// its own fstat finds them, and bytes of the same CRC-32 as its own
// descriptor reads them then (a store through a shared mapping changes the
// bytes and none of the times).  Anything else is dropped and the entry
// read as ever, so a file that appears, disappears or changes in the
// meantime gives exactly what it gives without this unit.  The bytes of a
// large file are read then in pieces, by the host's thread and by the
// workers (one at work between two reads of its own), while the host's
// thread waits for all of them; the pieces' CRC-32s are joined.
//
// The memory is used again: a file in memory that a file was copied into
// is kept for the next copy, and the memory of an entry the host
// has read for the next entry's output (each counted in what the entries
// may hold, and given back as soon as the memory is wanted, or decoding
// ahead stops), so that the workers do not take pages from the system and
// clear them for each file of a list.  The reading ring takes the decoded
// data as it lies, with no copy.
//
// A worker looks only at regular files (it examines a name before it
// opens it, and never opens a FIFO or a device), writes no message, blocks
// all signals, and never holds up the end of the process.  After a fork,
// the child decodes nothing ahead.
#ifndef DISC_ENTRIES_AHEAD_H
#define DISC_ENTRIES_AHEAD_H

#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/instance_list.h"
#include "base/tuning.h"
#include "budget/thread_budget.h"
#include "formats/formats.h"
#include "io/reader.h"

namespace disc {

// What was decoded ahead so far, in this process (for tests).
struct EntriesAheadCounts {
  uint64_t decoded = 0;  // entries decoded whole
  uint64_t used = 0;     // ... and given to the host
  uint64_t dropped = 0;  // ... and dropped: the file was not the same
  uint64_t changed = 0;  // ... of those, dropped for their bytes alone
};
EntriesAheadCounts entries_ahead_counts();

// Whether the host's thread compares the bytes of a file decoded ahead
// with those decoded (on unless turned off).  Off only for the benchmark
// that measures what the comparison costs: a file changed through a shared
// mapping is then given as it was.
void set_entries_ahead_bytes_compared(bool compared);

class EntriesAhead {
 public:
  EntriesAhead();
  ~EntriesAhead();  // stops the workers, waits for them, frees what they made
  EntriesAhead(const EntriesAhead&) = delete;
  EntriesAhead& operator=(const EntriesAhead&) = delete;

  // Entries of the list open as `list_fd` may be decoded ahead on up to
  // `threads` workers, as `budget` allows: gzip ones with `gzip_reader`,
  // and those of the `formats` asked for (formats/formats.h) with their
  // readers.  Nothing happens, and no descriptor is opened, until host_at()
  // finds it pays.
  void set_up(int list_fd, int threads, GzipReader gzip_reader, FormatSet formats, ThreadBudget* budget);
  // The host's thread starts entry `number` (from 0): entries before it
  // are dropped, and entries after it may be decoded.
  void host_at(int number);
  // For entry `number` just opened by the host's thread as `plain`, whose
  // attributes are `st`: a reader over the data decoded ahead, which takes
  // `plain` over, if the entry names the same file unchanged and its bytes,
  // read again through `plain`'s descriptor (its offset stays), are those
  // decoded; else null.  Waits for a worker that is decoding it.
  std::unique_ptr<Reader> take(int number, const char* name, const struct stat& st, PlainFile& plain);
  // Nothing more is read: the workers stop and the memory and the
  // descriptors are given back.
  void stop();
  // Whether it holds descriptors now (its own description of the list,
  // and the files its workers read), which stop() would give back.
  bool holds_descriptors() const { return list_ != nullptr; }

  struct Slot;
  class DecodedReader;
  class InOrderTap;
  // A file in memory that an entry's file is copied into.
  struct MemoryFile {
    int fd = -1;
    size_t bytes = 0;  // the size it was given
  };
  // Memory that an entry was decoded into.
  struct Output {
    char* data = nullptr;
    size_t size = 0;
  };

 private:
  static void* run(void* self);
  void work();
  int workers_allowed();       // workers that pay now, 0 for none (host's thread)
  bool open_list();            // its own description of the list (host's thread)
  bool can_claim() const;      // a worker may take the next entry (mutex_ held)
  // Entries are left to read from the list, or read and not yet claimed (mutex_ held).
  bool more_to_claim() const;
  bool can_check() const { return check_.fd >= 0 && check_.next < check_.pieces; }  // (mutex_ held)
  void decode(Slot& slot, unsigned char* piece);  // mutex_ not held
  void free_slot(Slot& slot);  // mutex_ held
  bool crc_now(int fd, off_t size, uint32_t* crc);  // host's thread
  void check_one(unsigned char* piece);            // mutex_ held (released meanwhile)
  void help_check(unsigned char* piece);           // mutex_ not held
  // Spares taken out while the memory held passes `bound` (mutex_ held),
  // to be freed without it.
  static constexpr int kSpareOutputs = 2;  // kept at most
  struct Unkept {
    MemoryFile copies[kMaxThreads + 1];
    int copy_count = 0;
    Output outputs[kSpareOutputs];
    int output_count = 0;
    ~Unkept() { free(); }
    void free();
  };
  void unkeep_spares(Unkept* unkept, size_t bound);
  void output_back(DecodedReader* reader, const Output& output);  // host's thread

  static void before_fork(EntriesAhead* ea);
  static void after_fork_in_parent(EntriesAhead* ea);
  static void after_fork_in_child(EntriesAhead* ea);

  pthread_mutex_t mutex_;       // guards everything below
  pthread_cond_t work_changed_; // the workers wait on it
  pthread_cond_t slot_done_;    // the host's thread waits on it
  pthread_cond_t check_done_;   // ... and on it, for the pieces of its check
  pthread_t* workers_ = nullptr;
  int worker_count_ = 0;        // started (in this process)
  int threads_ = 0;             // the most workers
  GzipReader gzip_reader_ = kDefaultGzipReader;
  FormatSet formats_ = 0;       // the formats besides gzip that are decoded
  ThreadBudget* budget_ = nullptr;
  int list_fd_ = -1;            // the host's list, until list_ is opened
  struct stat host_list_ {};    // ... and what it is
  std::atomic<bool> quit_{false};  // (also read by a worker while it decodes)
  bool off_ = true;             // nothing is decoded ahead (not set up, stopped, or a forked child)
  bool wanted_ = false;         // it pays now
  bool examining_ = false;      // a worker examines the next entry's file, unlocked
  FILE* list_ = nullptr;        // the list, a description of its own, once it pays
  int listed_ = 0;              // entries the list announces
  int next_listed_ = 0;         // the next entry to read from list_
  int host_at_ = -1;            // the entry the host's thread is at
  size_t held_ = 0;             // bytes of memory the slots hold, or are expected to
  // Files in memory that entries were copied into, and memory that
  // entries the host has read were decoded into, kept for the next entries
  // (counted in held_ and in spare_held_).
  MemoryFile spare_copies_[kMaxThreads];
  int spare_copy_count_ = 0;
  Output spare_outputs_[kSpareOutputs];
  int spare_output_count_ = 0;
  size_t spare_held_ = 0;       // bytes the spares hold
  DecodedReader* live_ = nullptr;  // (host's thread) the reader of the entry taken last, while it lives
  // The check of the bytes of an entry taken, as the host's descriptor
  // reads them now, when the file has several pieces.
  static constexpr size_t kCheckPiece = 1 << 20;
  static constexpr int kCheckPieces = 64;  // at most (a larger file is read by the host's thread alone)
  struct Check {
    int fd = -1;          // the host's descriptor of the file (-1: no check going on)
    off_t size = 0;
    int pieces = 0;       // of kCheckPiece bytes, the last one the rest
    int next = 0;         // the next piece to read
    int done = 0;         // pieces read
    bool failed = false;  // a piece could not be read whole
    uint32_t crcs[kCheckPieces];
  };
  Check check_;
  std::atomic<bool> checking_{false};  // check_ has pieces no one reads yet (read unlocked too)
  unsigned char* check_piece_ = nullptr;  // (host's thread) its piece of the file
  Slot* slots_ = nullptr;       // kSlots of them
  Slot* next_ = nullptr;        // the next entry to decode, read from the list and examined
  uint64_t output_ = 0, input_ = 0;  // output and file bytes of the entries decoded so far

  friend class InstanceList<EntriesAhead>;
  InstanceList<EntriesAhead>::Link instances_;  // every instance, for fork
};

}  // namespace disc

#endif
