#include "gzip/parallel/chunk_decoder.h"

#include <isa-l/crc.h>

#include <algorithm>
#include <cstring>

#include "base/clock.h"
#include "deflate/isal_start.h"
#include "gzip/gzip_framing.h"
#include "gzip/parallel/counts.h"
#include "gzip/parallel/settings.h"

namespace disc {
namespace {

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
  isal_begin(state, ISAL_DEFLATE, dict, dict_size);
  isal_take_first_bits(state, bit, byte);
}

}  // namespace

void ChunkDecoder::decode(Slot& s, bool resume) {
  s.out_size = 0;
  s.marked_end = 0;
  s.crc_to = SIZE_MAX;
  if (resume) {
    s.outcome = s.search_from ? end_search(s) : main_phase(s);
  } else {
    s.search_from = 0;
    s.isal_ns = 0;
    s.start_bit = s.end_bit = kNone;
    s.finish_queued = s.finish_failed = false;
    s.outcome = decode_from_start(s);
    if (s.marking) s.marked_end = s.out_size;  // symbols to the end
  }
  // The bytes wholly the chunk's: its start's byte and its end's may be
  // its neighbours' too.
  s.in_crc_known =
      s.outcome == Outcome::kProved && crc_input &&
      s.input.crc_of(static_cast<off_t>((s.start_bit + 7) / 8), static_cast<off_t>(s.end_bit / 8), &s.in_crc);
  // The CRC-32 of the output that is final already, here, while it is in
  // the cache, so that the consumer need not read it.
  if (s.outcome == Outcome::kProved || s.outcome == Outcome::kMemberEnd || s.outcome == Outcome::kFull)
    s.out_crc = output_crc(s);
  counters.decoded += s.out_size;
}

// Looks for a start in the range (unless the start is known) and decodes
// from it; a place that cannot be decoded while the window is resolved
// was no start, and the next is tried.
Outcome ChunkDecoder::decode_from_start(Slot& s) {
  uint64_t from = s.begin;
  for (bool first = true;; first = false) {
    uint64_t start = from;
    if (!s.known) {
      bool told = false;
      if (first) told = planner_.told_candidate(s, &start);  // by the chunk before, whose end search begins here
      if (!told) start = planner_.find(s, from, s.end);
      if (first && !told && start < s.end) planner_.note_candidate(s, start);  // for the chunk before
      if (first && parallel_settings().start_late && start < s.end) start = planner_.find(s, start + 1, s.end);
      if (start >= s.end) return Outcome::kNoStart;
    }
    size_t got = 0;
    const unsigned char* byte = s.input.get(static_cast<off_t>(start / 8), 1, &got);
    if (got == 0) return Outcome::kFault;
    s.start_bit = start;
    s.out_size = 0;
    s.marked_end = 0;
    s.crc_to = SIZE_MAX;
    s.search_from = 0;
    s.isal_fed = first_byte(start);
    s.marking = !s.known;
    if (s.handed_over) {
      std::memcpy(&s.isal, &handover, sizeof s.isal);
      s.isal.crc_flag = ISAL_DEFLATE;  // the consumer keeps the CRC-32
      return main_phase(s);
    }
    if (s.known) {
      if (s.start_index >= 0 && !planner_.take_start(s)) return Outcome::kFault;
      begin_at(&s.isal, start, *byte, s.window, s.window_size);
      return main_phase(s);
    }
    const Outcome outcome = marker_phase(s);
    // Decoding from a false start fails, or it may end in a final block
    // that is none: not where a member's trailer stands.
    const bool false_start = outcome == Outcome::kFault || (outcome == Outcome::kMemberEnd && !trailer_fits(s));
    if (!false_start || quit_) return outcome;
    from = start + 1;
  }
}

// Whether a member's trailer can stand at trailer_at: the file, or another
// member, begins after it.
bool ChunkDecoder::trailer_fits(Slot& s) {
  const off_t after = s.trailer_at + static_cast<off_t>(kTrailerSize);
  if (after == s.input.file_size) return true;
  size_t got = 0;
  const unsigned char* magic = s.input.get(after, 2, &got);
  return got >= 2 && is_gzip_magic(magic);
}

// Gives `isal` the file's bytes up to `until` (or until its output is full,
// the data ends, or it fails).  False, with the outcome, when decoding
// cannot go on.
bool ChunkDecoder::feed_isal(Slot& s, off_t until, Outcome* outcome) {
  while (s.isal_fed < until) {
    if (quit_) {
      *outcome = Outcome::kFault;
      return false;
    }
    if (s.out_size == output_capacity()) {
      *outcome = Outcome::kFull;
      return false;
    }
    size_t got = 0;
    const unsigned char* data = s.input.get(s.isal_fed, std::min(piece_size(), static_cast<size_t>(until - s.isal_fed)), &got);
    got = std::min({got, piece_size(), static_cast<size_t>(until - s.isal_fed)});
    if (got == 0) {  // the file ends, or cannot be read
      *outcome = Outcome::kFault;
      return false;
    }
    s.isal.next_in = const_cast<unsigned char*>(data);
    s.isal.avail_in = static_cast<uint32_t>(got);
    s.isal.next_out = s.bytes() + s.out_size;
    s.isal.avail_out = static_cast<uint32_t>(output_capacity() - s.out_size);
    const size_t out_before = s.out_size;
    const uint64_t began = now_ns();
    const int code = isal_inflate(&s.isal);
    s.isal_ns += now_ns() - began;
    s.isal_fed += static_cast<off_t>(got - s.isal.avail_in);
    s.out_size = static_cast<size_t>(s.isal.next_out - s.bytes());
    crc_output(s, out_before);
    const bool stuck = s.isal.avail_in == got && s.out_size == out_before && s.isal.block_state != ISAL_BLOCK_FINISH;
    if (code < 0 || stuck) {
      *outcome = Outcome::kFault;
      return false;
    }
    if (s.isal.block_state == ISAL_BLOCK_FINISH) {
      if (s.isal.tmp_in_size != 0) {  // input held where its place is lost
        *outcome = Outcome::kFault;
        return false;
      }
      // Whole bytes the decoder read past the end belong to the trailer.
      s.trailer_at = s.isal_fed - s.isal.read_in_length / 8;
      *outcome = Outcome::kMemberEnd;
      return false;
    }
  }
  return true;
}

uint32_t ChunkDecoder::output_crc(const Slot& s) {
  const bool taken = s.crc_from == s.marked_end && s.crc_to <= s.out_size;  // the rest: a proof's last bytes, or all
  const size_t from = taken ? s.crc_to : s.marked_end;
  return crc32_gzip_refl(taken ? s.crc_so_far : 0, s.bytes() + from, s.out_size - from);
}

void ChunkDecoder::crc_output(Slot& s, size_t from) {
  if (from == s.marked_end) {  // ISA-L's first output of the segment
    s.crc_so_far = 0;
    s.crc_from = s.crc_to = from;
  }
  if (s.crc_to != from) return;  // (not where the CRC-32 taken ends: the rest is worked out at the end)
  s.crc_so_far = crc32_gzip_refl(s.crc_so_far, s.bytes() + from, s.out_size - from);
  s.crc_to = s.out_size;
}

// Decodes from the start with the window unknown, with the marker
// decoder.  Where a block ends before the range's end with 32 KiB of output
// free of markers before it, ISA-L goes on from there, with that output
// as its window.  Otherwise the marker decoder decodes to the chunk's end:
// it sees every block end, so the first place found at or after the
// range's end where a block ends is proved a boundary without more.
Outcome ChunkDecoder::marker_phase(Slot& s) {
  MarkerInflate& m = s.marker;
  m.begin(s.start_bit);
  m.set_output(s.symbols(), output_capacity(), 0);
  MarkerInflate::Stop stop;
  stop.block_end_bit = s.end;
  stop.clean_window = true;
  const uint64_t file_end = static_cast<uint64_t>(s.input.file_size) * 8;
  uint64_t candidate = kNone;  // the end search's place
  for (;;) {
    if (quit_) return Outcome::kFault;
    const off_t at = static_cast<off_t>(m.bit() / 8);
    size_t got = 0;
    const size_t piece = std::max(piece_size(), kHeaderMargin);
    const unsigned char* data = s.input.get(at, piece, &got);
    got = std::min(got, piece);
    m.set_input(data, got, static_cast<uint64_t>(at), at + static_cast<off_t>(got) >= s.input.file_size);
    const uint64_t began = now_ns();
    const MarkerInflate::Status status = m.decode(stop);
    s.isal_ns += now_ns() - began;
    s.out_size = m.out_size();
    switch (status) {
      case MarkerInflate::Status::kNeedInput:
        // Fewer bytes than asked come only at the file's end, or where it
        // cannot be read: the decoder would ask again for ever.
        if (got < piece) return Outcome::kFault;
        continue;
      case MarkerInflate::Status::kError:
        return Outcome::kFault;
      case MarkerInflate::Status::kOutputFull:
        return Outcome::kGaveUp;  // the symbols do not fit in the output
      case MarkerInflate::Status::kFinalBlock:
        s.trailer_at = static_cast<off_t>((m.bit() + 7) / 8);
        return Outcome::kMemberEnd;
      case MarkerInflate::Status::kStopped:
        break;
    }
    const uint64_t end = m.block_end_bit();
    if (end < s.end) return hand_over(s) ? main_phase(s) : Outcome::kFault;
    if (candidate == kNone) {
      candidate = planner_.first_candidate_after(s);
      if (candidate == kNone || candidate < s.end) {
        candidate = planner_.find(s, s.end, file_end);
        planner_.share_candidate(s, candidate);
      }
    }
    // No block ended between the range's end and here: the places there
    // are no boundaries.
    if (candidate < end) candidate = planner_.find(s, end, file_end);
    if (candidate == end) {
      s.end_bit = end;
      return Outcome::kProved;
    }
    stop.block_end_bit = candidate;  // (none left: on to the member's end)
    stop.clean_window = false;
  }
}

// ISA-L goes on from the marker decoder's block end, after the last
// 32 KiB of output, which hold no marker.
bool ChunkDecoder::hand_over(Slot& s) {
  const uint64_t bit = s.marker.bit();
  size_t got = 0;
  const unsigned char* byte = s.input.get(static_cast<off_t>(bit / 8), 1, &got);
  if (got == 0) return false;
  unsigned char window[kWindowSize];
  const uint16_t* last = s.symbols() + s.out_size - kWindowSize;
  for (size_t i = 0; i < kWindowSize; ++i) window[i] = static_cast<unsigned char>(last[i]);
  begin_at(&s.isal, bit, *byte, window, kWindowSize);
  s.isal_fed = first_byte(bit);
  s.marking = false;
  s.marked_end = s.out_size;
  return true;
}

// Decodes the range's bytes, then looks for its end.
Outcome ChunkDecoder::main_phase(Slot& s) {
  Outcome outcome = Outcome::kFault;
  const off_t search_byte = s.last ? s.input.file_size : static_cast<off_t>(s.end / 8);
  if (!feed_isal(s, search_byte, &outcome)) return outcome;
  if (s.last) return Outcome::kFault;  // the file ends inside the deflate data
  s.search_from = s.end;
  return end_search(s);
}

// Tries the places after the range, in order, until one is proved to be
// a block boundary or the deflate data ends.
Outcome ChunkDecoder::end_search(Slot& s) {
  Outcome outcome = Outcome::kFault;
  if (s.end_given) {  // the next known place, or nowhere
    if (!feed_isal(s, static_cast<off_t>(s.end / 8), &outcome)) return outcome;
    if (output_capacity() - s.out_size < kProofRoom) return Outcome::kFull;
    if (!prove(s, s.end)) return Outcome::kFault;
    s.end_bit = s.end;
    return Outcome::kProved;
  }
  uint64_t candidate = s.search_from == s.end ? planner_.first_candidate_after(s) : kNone;
  const uint64_t file_end = static_cast<uint64_t>(s.input.file_size) * 8;
  for (;;) {
    if (candidate == kNone || candidate < s.search_from) {
      const bool first = s.search_from == s.end;
      candidate = planner_.find(s, s.search_from, file_end);
      if (first) planner_.share_candidate(s, candidate);
    }
    // Up to the place's byte, which holds its first bits.
    if (!feed_isal(s, std::min(static_cast<off_t>(candidate / 8), s.input.file_size), &outcome)) return outcome;
    if (candidate >= file_end) return Outcome::kFault;  // no more places: the data is cut short
    size_t got = 0;
    s.input.get(static_cast<off_t>(candidate / 8), 1, &got);
    if (got == 0) return Outcome::kFault;
    if (output_capacity() - s.out_size < kProofRoom) {
      s.search_from = candidate;
      return Outcome::kFull;
    }
    s.search_from = candidate;
    if (prove(s, candidate)) {
      s.end_bit = candidate;
      return Outcome::kProved;
    }
    if (quit_) return Outcome::kFault;
    s.search_from = candidate + 1;
    candidate = kNone;
  }
}

// Whether decoding in order reaches a block boundary exactly at `bit`:
// `isal` has had the bytes before the place's byte.  It is given the bits
// before the place, then a final empty block, once stored and once fixed;
// only at a boundary does it end cleanly both times, with every bit used.
// The output it makes on the way is the block's last: symbols whose code
// ends among the bits before the place, or that ISA-L held back while the
// end-of-block code after them was cut (a literal, seen with 6 of a 13-bit
// code's bits given); where proved, it is the chunk's, the same both
// times.  Afterwards `isal` is as before.
bool ChunkDecoder::prove(Slot& s, uint64_t bit) {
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

  std::memcpy(&s.saved, &s.isal, sizeof s.isal);
  bool proved = true;
  uint32_t made[2] = {0, 0};  // output of each attempt
  for (int attempt = 0; attempt < 2 && proved; ++attempt) {
    const bool is_stored = attempt == 0;
    const uint32_t total_before = s.isal.total_out;
    s.isal.next_in = const_cast<unsigned char*>(is_stored ? stored : fixed);
    s.isal.avail_in = static_cast<uint32_t>(is_stored ? stored_size : fixed_size);
    s.isal.next_out = s.bytes() + s.out_size;
    s.isal.avail_out = static_cast<uint32_t>(std::min(kProofRoom, output_capacity() - s.out_size));
    const int code = isal_inflate(&s.isal);
    const int32_t left_bits = is_stored ? 0 : static_cast<int32_t>(fixed_size * 8 - fixed_bits);
    proved = code >= 0 && s.isal.block_state == ISAL_BLOCK_FINISH && s.isal.avail_in == 0 &&
             s.isal.tmp_in_size == 0 && s.isal.read_in_length == left_bits;
    made[attempt] = s.isal.total_out - total_before;
    std::memcpy(&s.isal, &s.saved, sizeof s.isal);
  }
  proved = proved && made[0] == made[1];
  if (proved) s.out_size += made[0];
  return proved;
}

void ChunkDecoder::decode_again(Slot& s) {
  const size_t size = s.out_size;
  size_t got = 0;
  const unsigned char* byte = s.input.get(static_cast<off_t>(s.start_bit / 8), 1, &got);
  if (got == 0) {
    s.finish_failed = true;
    return;
  }
  begin_at(&s.isal, s.start_bit, *byte, s.window, s.window_size);
  s.marking = false;
  s.out_size = 0;
  s.marked_end = 0;  // bytes from out
  s.crc_to = SIZE_MAX;
  s.isal_fed = first_byte(s.start_bit);
  Outcome outcome = Outcome::kFault;
  bool ended = false;
  if (s.outcome == Outcome::kProved) {
    ended = feed_isal(s, static_cast<off_t>(s.end_bit / 8), &outcome);
    // The bits of the end's byte before it, then a final empty block.
    const unsigned char* last = s.input.get(static_cast<off_t>(s.end_bit / 8), 1, &got);
    unsigned char tail[6];
    const size_t tail_size = final_stored_block(got ? *last : 0, s.end_bit & 7, tail);
    s.isal.next_in = tail;
    s.isal.avail_in = static_cast<uint32_t>(tail_size);
    s.isal.next_out = s.out + s.out_size;
    s.isal.avail_out = static_cast<uint32_t>(output_capacity() - s.out_size);
    ended = ended && got && isal_inflate(&s.isal) >= 0 && s.isal.block_state == ISAL_BLOCK_FINISH;
    s.out_size = static_cast<size_t>(s.isal.next_out - s.out);
  } else {
    ended = !feed_isal(s, s.input.file_size, &outcome) && outcome == Outcome::kMemberEnd;
  }
  if (!ended || s.out_size != size) s.finish_failed = true;
  s.out_size = size;
  s.out_crc = output_crc(s);
  counters.decoded += s.out_size;
}

}  // namespace disc
