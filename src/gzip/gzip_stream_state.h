// The gzip reading loop's state, shared by its rooms: the loop itself and
// zlib's engine (gzip_stream.cpp), and with ISA-L, ISA-L's engine
// (isal_engine.cpp), the hand-over of a member to the threads and back
// (parallel_handover.cpp), and the switch to zlib's engine for a damaged
// member (engine_switch.cpp).  Private to those files.
#ifndef DISC_GZIP_STREAM_STATE_H
#define DISC_GZIP_STREAM_STATE_H

#include <sys/types.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "deflate/window.h"
#include "gzip/gz_input.h"
#include "gzip/gzip_stream.h"
#ifdef DISC_HAVE_ISAL
#include <isa-l/igzip_lib.h>

#include "gzip/gzip_member.h"
#include "gzip/index_keeper.h"
#include "gzip/parallel/parallel_inflate.h"
#include "budget/parallel_policy.h"
#endif

namespace disc {


// The loop's state: its input (GzInput), its output, and each engine's.
struct GzipStream::State : GzInput {
  // As zlib's gz_state.how: what the data is.  kZlib is a member that
  // zlib's inflate reads, kGzip one that ISA-L's does, kParallel one
  // decoded on several threads.  go() is the one place it changes:
  //
  //   kLook      -> kCopy      the file does not begin with a gzip header (to its end)
  //   kLook      -> kZlib      a member begins, zlib's engine
  //   kLook      -> kGzip      a member begins, ISA-L's engine
  //   kGzip      -> kParallel  a large member, at a fill's start, as the budget allows
  //   kParallel  -> kGzip      the threads stop; ISA-L goes on in order
  //   kGzip      -> kZlib      damage: the member read again by zlib (engine_switch.cpp)
  //   kZlib, kGzip, kParallel
  //              -> kLook      the member ends (trailer checked); or zlib's reading
  //                            again is not what was delivered, and nothing more is
  enum class How { kLook, kCopy, kGzip, kZlib, kParallel };
  enum class Stage { kHeader, kBody, kTrailer };  // where in a member, for ISA-L
  // How far a step of ISA-L's decoding got.
  enum Step { kError = -1, kMore = 0, kMemberEnd = 1, kParallelStart = 2 };

  GzipReader engine = GzipReader::kZlib;  // decodes the members
  int err = Z_OK;             // zlib's code for the error held, Z_OK if none
  const char* msg = nullptr;  // its text
  char errno_text[128];       // room for a system error's text

  unsigned char out[kOutSize];          // decoded (or copied) data not yet delivered
  const unsigned char* next_out = out;  // it starts here (in out, or in the parallel decoder's output)
  size_t have = 0;                      // ... and is this long

  How how = How::kLook;  // what the data is, as far as known
  bool direct = true;    // no gzip member seen yet: data without a header is copied

  // Where the current member began, so that zlib can read it again: the
  // input then was the file's bytes [member_offset, member_file_pos).
  off_t member_offset = 0;
  off_t member_file_pos = 0;
  bool member_eof = false;  // ... and the file had no more
  unsigned fills = 0;       // output-buffer fills of the member completed
  uint32_t fill_crc = 0;    // CRC-32 of the member's output before this fill

  z_stream zlib{};          // zlib's inflate
  bool zlib_ready = false;  // ... set up

#ifdef DISC_HAVE_ISAL
  Stage stage = Stage::kHeader;  // where in the current member

  MemberFraming framing;  // the member's header and trailer
  inflate_state inflate;  // ISA-L's raw deflate decoder

  // Decoding a member on several threads, where that pays.
  int threads = 1;             // decoding threads for a large member; 1: none but the caller's
  off_t file_size = 0;         // the file's size when it was opened
  off_t deflate_start = 0;     // the current member's first byte of deflate data
  bool parallel_off = false;   // not for this file any more: members follow one another, or one was damaged
  std::unique_ptr<ParallelInflate> parallel;  // the member being decoded so
  bool piece_lent = false;     // ... next_out lies in a piece it lent (given back once copied)
  std::unique_ptr<ParallelInflate> retired;   // one done with while its output is still lent
                                              // out; no other starts until it is given back
  bool stop_asked = false;     // ... told to hand back to decoding in order
  bool cut_looked_at = false;  // the member was looked at for a place to cut it
  off_t handed_at = 0;         // ... handed over with the input used up to here
  ParallelPolicy policy;       // when parallel decoding pays
  Window recent;               // the member's last output decoded in order
                               // (kept only where it may be handed over)
  // Where decoding in order took over from it, in the middle of a fill:
  // the fill's first bytes are in out (`resume_held` of them), or output
  // that went out already is decoded again and dropped (`resume_skip`).
  bool resumed = false;
  size_t resume_held = 0;
  uint64_t resume_skip = 0;
  uint32_t resume_crc = 0;     // CRC-32 of the member's output before the fill

  // The file's window index, where one is kept (else null): built as
  // members are decoded, in order or on the threads, or used to cut them
  // for the threads.
  std::unique_ptr<IndexKeeper> index;
  unsigned char* fill_start = nullptr;  // where the fill being decoded begins
#endif

  // The loop and zlib's engine (gzip_stream.cpp).

  void go(How next) { how = next; }

  // The error held: zlib's code and text for it.
  void set_error(int code, const char* text) {
    err = code;
    msg = text;
    if (code != Z_OK && code != Z_BUF_ERROR) have = 0;  // as zlib: nothing more is delivered
  }

  // The error held: the system's text for errno value `error`.
  void set_errno_error(int error);

  // Tops up the input (zlib's gz_avail).
  bool fill();

  // zlib's inflate made ready for a member from its first byte.
  bool begin_zlib();

  // What follows (zlib's gz_look): a member, data to copy, or the end.
  bool look();

  // zlib's gz_decomp itself, on zlib's inflate.
  bool decode_with_zlib();

  // Makes output available (zlib's gz_fetch).
  bool fetch();

#ifdef DISC_HAVE_ISAL
  // ISA-L's engine (isal_engine.cpp).

  // A member begins: its header is read next.
  void start_member();

  // The member's framing, from the input: kMemberEnd when it is whole.
  Step read_framing(bool trailer);

  // ISA-L decodes the deflate data into [*out_next, +*out_avail).
  Step read_body(unsigned char** out_next, size_t* out_avail);

  // As far through the member as input and output allow.
  Step step(unsigned char** out_next, size_t* out_avail);

  // ISA-L decodes into [*out_next, +*out_avail) until that is full, or
  // the member ends (kMemberEnd), a fault is found (kError, held), the
  // member goes to the parallel decoder (kParallelStart), or the file
  // cannot be read (false).
  bool run_isal(unsigned char** out_next, size_t* out_avail, Step* result);

  // Decodes one fill, kOutSize bytes or to the member's end, into `into`:
  // the output buffer, or a caller's memory (zlib's gz_decomp).  On a
  // fault, zlib decides (read_again_with_zlib), into the output buffer.
  bool decode(unsigned char* into);

  // The policy told of a new member: how large, and whether its bytes
  // come from the device.
  void new_member_policy();

  // The member's last output, as the window of a hand-over.
  void note_output(const unsigned char* data, size_t size);

  // The member's output so far, `out_next` being where the fill being
  // decoded has got to.
  uint64_t member_out(const unsigned char* out_next) const {
    return static_cast<uint64_t>(fills) * kOutSize + static_cast<uint64_t>(out_next - fill_start);
  }
  // After a step of ISA-L's decoding: where it stands between two blocks,
  // the index is told the place.
  void note_boundary(const unsigned char* out_next);

  // The input goes on at `offset` of the file.
  bool seek_input(off_t offset);

  // The hand-over to the threads and back (parallel_handover.cpp).

  // The threads are stopped (waited for), their memory kept for the next
  // (once what they lent is given back).
  void end_parallel();

  // The member's bytes before `next_byte` hold a place where a block may
  // begin (or too few have been decoded to tell).
  bool can_be_cut(off_t next_byte) const;
  // The rest of the member, from `next_byte`, could go to the threads.
  bool may_go_parallel(off_t next_byte) const;
  // At the start of a fill, where the rest of the member is large enough
  // and the policy says it pays: decoding goes on in parallel, from the
  // decoder's state as it stands (false: it goes on in order).
  bool start_parallel();
  // The next output of the threads; or, where they stopped, the decoder
  // made ready to go on in order from there (false: the file cannot be
  // read, error held).
  bool fetch_parallel();

  // Where the threads stopped (`piece`, of kind kInOrder), ISA-L's engine
  // takes the member back (isal_engine.cpp): false when the file cannot be
  // read, error held.
  bool resume_in_order(const ParallelInflate::Piece& piece);

  // The switch of engines for a damaged member (engine_switch.cpp).

  // ISA-L found a fault in fill number `fills` of the member (its error is
  // held).  Reads the member again with zlib from its first byte, with the
  // input as it stood then, dropping the output of the fills that ISA-L
  // has already delivered; then zlib goes on with the failed fill.  If zlib
  // finds a fault in a fill already delivered (ISA-L let through data that
  // zlib rejects), that fault is the verdict.  If the member cannot be read
  // again, or zlib's reading of the delivered fills is not what was
  // delivered (the file changed), ISA-L's own verdict stands.
  bool read_again_with_zlib();
#endif
};

}  // namespace disc

#endif
