// A file cut into units that decode on their own (zstd frames, bzip2
// blocks), decoded by worker threads of the reader's own, each unit whole
// into a buffer, and given out strictly in order.  The format says where
// a unit ends and decodes one (UnitFormat); the pool knows nothing of
// formats.  A unit may turn out to end past where it was found to (a
// bzip2 block whose data holds a block's magic): the units found inside
// it are dropped, and finding goes on from its real end.  Wherever a unit
// cannot be found, decoded or checked, the pool gives out what came
// before it and then tells the reader to go on in order from where one
// decoder can begin (the unit's start, or the start of the bzip2 stream
// that holds it, the output given since decoded again and dropped): the
// format's own reader, one thread, then finds the fault and tells it as
// it always does.
//
// Workers take no signals, write no message, wait on condition
// variables, and hold the lock only to take and hand back work, never
// while they read or decode.  A forked child has no workers: it is given
// what its consumer holds, then goes on in order from the next unit, and
// never touches the lock, which a worker may have held at the fork.
#ifndef DISC_FORMATS_UNIT_POOL_H
#define DISC_FORMATS_UNIT_POOL_H

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "formats/unit_buffer.h"

namespace disc {

// Where one unit lies in the file.
struct Unit {
  off_t begin = 0, end = 0;  // its bytes, [begin, end)
  uint64_t output = 0;       // the data it decodes to, when its header tells (0: not told)
  bool output_known = false;
  // For units that lie between bytes and are checked in order (bzip2's
  // blocks and stream ends); zstd's frames leave them as they are.
  uint64_t begin_bit = 0, end_bit = 0;  // its bits, [begin_bit, end_bit)
  off_t resume = -1;   // where one decoder begins to go on after it (-1: at its end)
  uint32_t check = 0;  // what UnitFormat::follows() checks it by
  int kind = 0;        // the format's own
};

// One worker's decoder of units (its library state kept between units).
class UnitDecoder {
 public:
  virtual ~UnitDecoder() = default;
  // Decodes `unit`, whose bytes are `in`, into `out` (emptied first);
  // false on any fault, or when its output would pass `largest` bytes.
  // `decoded` (`unit` on the call) is set to where the unit really ends,
  // for formats whose units may end past where they were found to.
  virtual bool decode(const Unit& unit, const unsigned char* in, UnitBuffer& out, size_t largest, Unit* decoded) = 0;
};

// A format's callbacks.  Called by the workers, several at once.
class UnitFormat {
 public:
  virtual ~UnitFormat() = default;
  // The unit that begins at `at` in the file open as `fd`, `file_size`
  // bytes long, read with pread: false when none begins there that is
  // whole and within the limits the format's reader decodes with.
  virtual bool find(int fd, off_t at, off_t file_size, Unit* unit) const = 0;
  // The unit after `unit`, alike: by default the one found at its end.
  virtual bool find_next(int fd, const Unit& unit, off_t file_size, Unit* next) const {
    return find(fd, unit.end, file_size, next);
  }
  // A decoder for one worker, which may read the file (`fd`, `file_size`
  // bytes) past a unit's bytes; null when memory is short.
  virtual std::unique_ptr<UnitDecoder> make_decoder(int fd, off_t file_size) const = 0;
  // Called by the one consumer on each unit decoded, in order, before it
  // is given out; `state` is the format's own, 0 at the pool's first
  // unit: false when the unit, after those before it, is a fault (a
  // bzip2 stream's CRC).
  virtual bool follows(const Unit& unit, uint64_t* state) const {
    (void)unit, (void)state;
    return true;
  }
  // Whether one decoder shows no unit's start within what holds the units
  // (a bzip2 stream): the threads then take over from its start, and the
  // output given since is decoded again and dropped.
  virtual bool resumes_at_holder() const { return false; }
  // Whether the data may end right after `unit` (an lz4 frame's block may
  // not: its end mark is missing, which one decoder reports).
  virtual bool may_end_data(const Unit& unit) const {
    (void)unit;
    return true;
  }
};

// For tests: units given out that ended past where they were found to,
// in this process so far.
uint64_t units_merged();

class UnitPool {
 public:
  enum class Kind {
    kData,     // a unit's whole output (it may be empty)
    kEnd,      // every unit given out, and the file ends after the last
    kInOrder,  // decoding goes on in order from `at`
  };
  struct Piece {
    Kind kind = Kind::kEnd;
    const unsigned char* data = nullptr;  // kData: valid until the next call
    size_t size = 0;
    uint64_t decode_ns = 0;               // kData: the CPU time its worker took to read and decode it
    off_t at = 0;                         // kInOrder: where one decoder begins
    uint64_t skip = 0;                    // ... and the output given out since `at`
  };

  // Decoding of the file open as `fd`, `file_size` bytes long, from
  // `first` (a unit found already) on `threads` workers, none of whose
  // units may decode to more than `largest` bytes.  Null when the memory
  // or the threads cannot be had (fewer than `least` threads).
  static std::unique_ptr<UnitPool> start(const UnitFormat& format, int fd, off_t file_size, const Unit& first,
                                         int threads, int least, size_t largest);
  // Stops the workers and waits for them (each ends the unit it decodes).
  ~UnitPool();
  UnitPool(const UnitPool&) = delete;
  UnitPool& operator=(const UnitPool&) = delete;

  // The next unit's output, in order; or kEnd, or kInOrder.  After kEnd
  // or kInOrder, the same again.  Waits for the workers as needed.
  Piece next();
  // The consumer lends `size` bytes of the unit given out last, from
  // `data`, to a reader of its own (the reading ring): that unit's buffer
  // is not used again until they are given back (give_back, in any order,
  // after the pool stops or ends too: false when they are not the pool's).
  // lent_out(): the bytes on loan.
  void lend(size_t size);
  bool give_back(const unsigned char* data, size_t size);
  size_t lent_out() const { return lent_out_; }
  // At most `units` are taken ahead of those given out (0: as many as the
  // pool holds).
  void limit_ahead(int units);
  // No more units are taken by the workers, and once those taken are given
  // out (so that none is decoded for nothing) and one decoder can go on
  // from their end with no output given twice: kInOrder.
  void stop() { stop_wanted_ = true; }

 private:
  enum class Status { kFree, kBusy, kDone, kFault };
  struct Slot {
    Status status = Status::kFree;
    bool held = false;     // a worker finds or decodes its unit
    bool dropped = false;  // ... which began inside a unit before it
    bool merged = false;   // its unit ended past where it was found to
    Unit unit;
    uint64_t decode_ns = 0;  // its reading's and decoding's CPU time
    size_t lent = 0;         // bytes of its output on loan
    // The consumer's own: the output on loan is within these.
    const unsigned char* loan_data = nullptr;
    size_t loan_size = 0;
    UnitBuffer input, output;
  };

  UnitPool(const UnitFormat& format, int fd, off_t file_size, const Unit& first, int slots, size_t largest);
  static void* run(void* self);
  void work();
  bool may_take() const;
  void drop_after(long index, const Unit& real);
  Piece in_order();

  const UnitFormat& format_;
  const int fd_;
  const off_t file_size_;
  const Unit first_;
  const size_t largest_;
  const pid_t pid_;                 // the process whose workers these are
  pthread_mutex_t mutex_;
  pthread_cond_t work_changed_;     // a slot freed, a unit found, or quit
  pthread_cond_t slot_done_;        // a slot's unit decoded, or none found
  std::unique_ptr<Slot[]> slots_;
  const int slot_count_;
  std::unique_ptr<pthread_t[]> workers_;
  int worker_count_ = 0;
  // Guarded by mutex_.
  bool quit_ = false;
  bool taking_ended_ = false;       // after stop(): the workers take no more units
  int ahead_;                       // units taken ahead of those given out, at most
  bool finding_ = false;            // a worker finds the next unit
  bool none_found_ = false;         // ... and found none after last_found_
  long found_ = 0;                  // units found (taken by workers) so far
  long given_ = 0;                  // units the consumer is done with
  Unit last_found_;                 // the next unit to find comes after it
  // The consumer's own.
  bool holding_ = false;            // the unit given_ is given out
  size_t lent_out_ = 0;             // bytes on loan, of every slot
  bool stop_wanted_ = false;
  bool finished_ = false;
  Piece final_;
  off_t resume_at_;                 // where one decoder goes on after the units given out
  uint64_t resume_skip_ = 0;        // ... and their output since
  uint64_t check_state_ = 0;        // UnitFormat::follows()'s
};

}  // namespace disc

#endif
