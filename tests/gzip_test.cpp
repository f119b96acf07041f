// Gzip files, intact and damaged, against zlib's own gzread loop: the
// same blocks and the same messages, whichever gzip reader is built.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"
#include "text_data.h"
#ifdef DISC_HAVE_ISAL
#include <isa-l/igzip_lib.h>

#include "budget/host_pace.h"
#include "budget/thread_budget.h"
#include "gzip/gzip_stream.h"
#include "gzip/parallel/parallel_inflate.h"
#endif

namespace disc_test {
namespace {

// `bytes` with `count` bits from bit `at` (counted from the first byte's
// lowest bit, as deflate does) set to `value`.
std::string with_bits(std::string bytes, size_t at, int count, unsigned value) {
  for (int i = 0; i < count; ++i, ++at) {
    char& byte = bytes.at(at / 8);
    const char bit = static_cast<char>(1 << (at % 8));
    byte = static_cast<char>((value >> i) & 1 ? byte | bit : byte & ~bit);
  }
  return bytes;
}

std::string flipped(const std::string& bytes, size_t at) { return with_byte(bytes, at, static_cast<char>(bytes.at(at) ^ 0x55)); }

constexpr int kBlockSizes[] = {1, 3, 512, 65536};

class GzipTest : public ::testing::Test {
 protected:
  ScratchDir dir;
};

TEST_F(GzipTest, IntactFilesReadAsZlibReadsThem) {
  const std::string a = event_data(300000, 1), b = event_data(5000, 2);
  const std::string ga = gzip(a), gb = gzip(b);
  const struct {
    const char* what;
    std::string bytes;
    std::string data;  // what zlib delivers
  } cases[] = {
      {"one member", ga, a},
      {"three members, the last empty", ga + gb + gzip(""), a + b},
      {"an empty member first", gzip("") + gb, b},
      {"every header field", gzip(a, Z_DEFAULT_COMPRESSION, true), a},
      {"stored blocks", gzip(a, 0), a},
      {"trailing bytes", gb + "these are not gzip\n", b},
      {"trailing zeros", gb + std::string(100, '\0'), b},
      {"one byte of a magic after", gb + "\x1f", b},
      {"not gzip: passed through", a, a},
      {"one byte of a magic alone", "\x1f", "\x1f"},
      {"a MiB of zeros", std::string(1 << 20, '\0'), std::string(1 << 20, '\0')},
  };
  for (const auto& c : cases) {
    for (const int blocksize : kBlockSizes) {
      SCOPED_TRACE(std::string(c.what) + ", blocks of " + std::to_string(blocksize));
      const GzipComparison comparison = compare_with_zlib(c.bytes, blocksize);
      EXPECT_EQ(comparison.difference, "");
      EXPECT_EQ(comparison.zlib_reason, "");
      EXPECT_EQ(zlib_reference("f.gz", blocksize).blocks, whole_blocks(c.data, static_cast<size_t>(blocksize)));
    }
  }
}

// Each fixture shows one fault; zlib's reason for it is what the module
// reports, after exactly the blocks that zlib delivers.
TEST_F(GzipTest, DamagedFilesGetZlibsVerdictAfterZlibsBlocks) {
  const std::string data = event_data(100000, 3), big_data = event_data(700000, 4);
  const std::string member = gzip(data), big = gzip(big_data);  // big: over 256 KiB decoded
  const std::string fields = gzip(data, Z_DEFAULT_COMPRESSION, true);
  const std::string stored = gzip(data, 0);
  const std::string bad_crc = flipped(member, member.size() - 8);
  const size_t first_block = 10 * 8;  // bit offset of the first deflate block header
  struct Case {
    std::string what;
    std::string bytes;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"cut in the header", member.substr(0, 5), "unexpected end of file"},
      {"cut in the data", member.substr(0, member.size() / 2), "unexpected end of file"},
      {"cut in the data after 256 KiB", big.substr(0, big.size() * 3 / 4), "unexpected end of file"},
      {"cut before the CRC is whole", member.substr(0, member.size() - 5), "unexpected end of file"},
      {"a second member cut short", member + member.substr(0, 20), "unexpected end of file"},
      {"bad CRC", bad_crc, "incorrect data check"},
      {"bad CRC over 256 KiB", flipped(big, big.size() - 8), "incorrect data check"},
      {"bad CRC in a second member", gzip("x") + bad_crc, "incorrect data check"},
      {"bad length", flipped(member, member.size() - 1), "incorrect length check"},
      {"stored length and its complement disagree", flipped(stored, 13), "invalid stored block lengths"},
      {"code-length code over-subscribed", with_bits(member, first_block + 17, 9, 0111), "invalid code lengths set"},
      {"reserved block type", with_bits(member, first_block + 1, 2, 3), "invalid block type"},
      {"unknown method", with_byte(member, 2, 7), "unknown compression method"},
      {"reserved flags", with_byte(member, 3, static_cast<char>(0x80)), "unknown header flags set"},
      {"bad header CRC", with_byte(fields, fields.find("run7") + 1, 'X'), "header crc mismatch"},
  };
  for (size_t present = 4; present < 8; ++present)  // zlib checks the CRC once its 4 bytes are in
    cases.push_back({"bad CRC, trailer cut to " + std::to_string(present) + " bytes",
                     bad_crc.substr(0, bad_crc.size() - 8 + present), "incorrect data check"});
  for (const Case& c : cases) {
    for (const int blocksize : kBlockSizes) {
      SCOPED_TRACE(c.what + ", blocks of " + std::to_string(blocksize));
      const GzipComparison comparison = compare_with_zlib(c.bytes, blocksize);
      EXPECT_EQ(comparison.zlib_reason, c.reason);  // the fixture shows its fault
      EXPECT_EQ(comparison.difference, "");
    }
  }
}

TEST_F(GzipTest, CutAnywhere) {
  const std::string two = gzip(event_data(70000, 5)) + gzip(event_data(30000, 6));
  for (size_t cut = 0; cut < two.size(); cut += two.size() / 37 + 1) {
    for (const int blocksize : {512, 16384}) {
      SCOPED_TRACE("cut to " + std::to_string(cut) + " bytes, blocks of " + std::to_string(blocksize));
      EXPECT_EQ(compare_with_zlib(two.substr(0, cut), blocksize).difference, "");
    }
  }
}

// Data so dense that the few bytes a decoder holds read ahead decode to
// kilobytes: cut just after the input of a whole 256 KiB fill of output,
// the decoder has taken in all of the file while the member goes on.  The
// cuts sweep the stretch where the first fill ends, wherever a version of
// zlib's deflate puts it.  (gzread calls a file clean when a cut falls
// exactly where its inflate has used all input as a fill ends; the module
// reports it cut short.)
TEST_F(GzipTest, CutWhereTheDecoderHoldsAllTheInputLeft) {
  const std::string dense = gzip(std::string(600 << 10, 'z'));
  for (size_t cut = dense.size() * 3 / 10; cut < dense.size() * 6 / 10; ++cut) {
    SCOPED_TRACE("cut to " + std::to_string(cut) + " of " + std::to_string(dense.size()) + " bytes");
    EXPECT_EQ(compare_with_zlib(dense.substr(0, cut), 65536).difference, "");
    if (::testing::Test::HasFailure()) break;
  }
}

// Where each 256 KiB fill of the member's output ends, in bytes of input
// from its first byte, as zlib's inflate reads it with all input at hand.
std::vector<size_t> fill_ends(const std::string& member) {
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return {};
  std::vector<size_t> ends;
  std::string out(256 << 10, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
  stream.avail_in = static_cast<uInt>(member.size());
  int code = Z_OK;
  do {
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    code = inflate(&stream, Z_NO_FLUSH);
    if (stream.avail_out == 0) ends.push_back(stream.total_in);
  } while (code == Z_OK);
  inflateEnd(&stream);
  return ends;
}

// The prefixes of `file` at `cuts` (members laid end to end, the first
// byte after member k at member_ends[k]), each read with `threads` as
// compare_with_zlib reads it: zlib's blocks; and a clean end exactly where
// the prefix ends after a member (or one byte after it, which is ignored,
// or after a lone first byte, which is passed through), else `unexpected
// end of file`.  How many of the cuts gzread itself ends silently.
int check_prefixes(const std::string& file, const std::vector<size_t>& member_ends, const std::vector<size_t>& cuts,
                   const std::vector<int>& blocksizes, const std::vector<int>& threads) {
  int silent_in_zlib = 0;
  for (size_t i = 0; i < cuts.size(); ++i) {
    const size_t cut = cuts[i];
    bool clean = cut <= 1;
    for (const size_t end : member_ends) clean = clean || cut == end || cut == end + 1;
    const int blocksize = blocksizes[i % blocksizes.size()];
    SCOPED_TRACE("cut to " + std::to_string(cut) + " of " + std::to_string(file.size()) + " bytes, blocks of " +
                 std::to_string(blocksize));
    const GzipComparison comparison = compare_with_zlib(file.substr(0, cut), blocksize, threads);
    EXPECT_EQ(comparison.difference, "");
    EXPECT_EQ(comparison.reason, clean ? "" : "unexpected end of file");
    silent_in_zlib += comparison.zlib_reason.empty() && !clean;
    if (::testing::Test::HasFailure()) break;  // one broken cut is enough to read
  }
  return silent_in_zlib;
}

// Members of a file, and where each ends.
struct Members {
  std::string file;
  std::vector<size_t> ends;
  void add(const std::string& member) {
    file += member;
    ends.push_back(file.size());
  }
};

// Every prefix of a few small files of several members.
TEST_F(GzipTest, EveryPrefixOfSmallFilesIsCleanOnlyAfterAMember) {
  Members dense, mixed;
  for (int i = 0; i < 3; ++i) dense.add(gzip(std::string(4000 + 1000 * i, 'a' + i), 9));
  mixed.add(gzip(""));
  mixed.add(gzip(event_data(600, 30), Z_DEFAULT_COMPRESSION, true));
  mixed.add(gzip(event_data(400, 31), 0));
  for (const Members* m : {&dense, &mixed}) {
    std::vector<size_t> cuts;
    for (size_t cut = 1; cut <= m->file.size(); ++cut) cuts.push_back(cut);
    check_prefixes(m->file, m->ends, cuts, {1, 65, 8193}, {1, 8});
  }
}

// Text and event data of several 256 KiB fills: every prefix within
// `reach` bytes of where each fill's input ends, where gzread may end as
// if the file were intact, and a random sample of `others` of the rest.
std::vector<size_t> cuts_near_fill_ends(const Members& m, size_t reach, int others, uint32_t seed) {
  std::vector<size_t> cuts;
  size_t start = 0;
  for (const size_t end : m.ends) {
    for (const size_t fill_end : fill_ends(m.file.substr(start, end - start)))
      for (size_t cut = start + fill_end - reach; cut <= start + fill_end + reach; ++cut) cuts.push_back(cut);
    start = end;
  }
  std::mt19937 random(seed);
  for (int i = 0; i < others; ++i) cuts.push_back(std::uniform_int_distribution<size_t>(1, m.file.size())(random));
  return cuts;
}

Members large_members() {
  Members m;
  m.add(gzip(disc::prose_data(600 << 10, 40), 6));
  m.add(gzip(event_data(600 << 10, 41), 6));
  return m;
}

TEST_F(GzipTest, PrefixesWhereAFillEndsAreCutShort) {
  const Members m = large_members();
  const std::vector<size_t> cuts = cuts_near_fill_ends(m, 16, 40, 17);
  // The fixture shows zlib's fault: some of its cuts gzread ends silently.
  const int silent = check_prefixes(m.file, m.ends, cuts, {512, 8193, 65536}, {1, 8});
  EXPECT_GT(silent, 0);
  std::printf("%zu cuts, %d of them ended silently by gzread\n", cuts.size(), silent);
}

#ifdef DISC_HAVE_ISAL
// Read in pieces of a whole 256 KiB fill or more, as the reading thread
// reads, the ISA-L reader decodes straight into the caller's memory.  Where
// damage has zlib read a fill again, zlib's bytes count, not what ISA-L
// left in that memory (which the fill here makes stand out).
TEST_F(GzipTest, IsalReaderReadingWholeFillsGivesZlibsBytes) {
  const std::string big = gzip(event_data(700000, 10));
  std::vector<std::string> cases = {flipped(big, big.size() - 8), flipped(big, big.size() / 2)};
  // Cut short, ISA-L decodes a few bytes less of the last fill than zlib
  // at some cuts, which zlib's reading again then gives.
  for (size_t cut = big.size() / 3; cut < big.size(); cut += big.size() / 50) cases.push_back(big.substr(0, cut));
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(std::to_string(bytes.size()) + " bytes");
    write_file("f.gz", bytes);
    const ZlibRead ref = zlib_reference("f.gz", 1);
    char buffer[disc::kPlainBufferSize];
    disc::PlainFile plain("f.gz", buffer, sizeof buffer);
    disc::GzipStream stream = disc::GzipStream::adopt(plain, disc::GzipReader::kIsal, 1);
    std::string got(4 << 20, '\xAA');
    got.resize(stream.read(got.data(), got.size()));
    EXPECT_EQ(got, ref.blocks);
    const bool cut_silently = ref.error.empty() && ends_inside_member(bytes);
    EXPECT_EQ(stream.error() ? stream.error() : "", cut_silently ? "unexpected end of file" : ref.error);
  }
}
#endif

// Random damage to the fuzz corpus and to a few members.  The ISA-L
// reader may differ only where zlib finds damage in data that ISA-L let
// through and delivered; those cases are counted.
TEST_F(GzipTest, RandomDamage) {
  std::vector<std::string> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(DISC_GZIP_CORPUS))
    seeds.push_back(read_file(entry.path()).substr(1));  // the first byte picks a block size
  const std::string a = event_data(40000, 7), b = event_data(3000, 8);
  seeds.push_back(gzip(a) + gzip(b));
  seeds.push_back(gzip(b, Z_DEFAULT_COMPRESSION, true) + "garbage");
  seeds.push_back(gzip(a, 0));

  std::mt19937 random(20261222);
  auto below = [&random](size_t n) { return n ? std::uniform_int_distribution<size_t>(0, n - 1)(random) : 0; };
  int damaged = 0, documented = 0;
  constexpr int kMutations = 3000;
  for (int i = 0; i < kMutations; ++i) {
    std::string bytes = seeds[below(seeds.size())];
    switch (below(6)) {
      case 0: bytes[below(bytes.size())] ^= static_cast<char>(1 << below(8)); break;
      case 1: bytes[below(bytes.size())] = static_cast<char>(below(256)); break;
      case 2: bytes.resize(below(bytes.size())); break;
      case 3: bytes.insert(below(bytes.size()), std::string(1 + below(8), static_cast<char>(below(256)))); break;
      case 4: bytes.erase(below(bytes.size()), 1 + below(8)); break;
      case 5: {  // a run overwritten
        const size_t at = below(bytes.size());
        bytes.replace(at, std::min<size_t>(1 + below(16), bytes.size() - at), std::string(1 + below(16), static_cast<char>(below(256))));
        break;
      }
    }
    if (bytes.empty()) continue;
    SCOPED_TRACE("mutation " + std::to_string(i));
    const int sizes[] = {1, 3, 512, 4096, 16384, 65536};
    const GzipComparison comparison = compare_with_zlib(bytes, sizes[below(6)]);
    damaged += comparison.damaged;
    documented += comparison.documented;
    if (!comparison.documented) {
      EXPECT_EQ(comparison.difference, "");
    }
    if (::testing::Test::HasFailure()) break;  // one broken case is enough to read
  }
  RecordProperty("damaged", damaged);
  RecordProperty("documented_differences", documented);
  std::printf("%d mutations, %d damaged, %d read differently by the ISA-L reader (documented)\n", kMutations, damaged,
              documented);
  EXPECT_GT(damaged, kMutations / 4);  // the mutations do reach the damage paths
}

#ifdef DISC_HAVE_ISAL
// Decoding on several threads: chunks made small, so that a member has
// many of them and their edges fall everywhere; output held per chunk
// made small too, so that chunks fill it and go on.  Members are decoded
// in parallel from their start, whatever the host's pace.
disc::ParallelSettings small_chunks(size_t output = 96 << 10, bool start_late = false, long in_order_after = 0,
                                   size_t chunk = 2048) {
  disc::ParallelSettings settings;
  settings.chunk = chunk;
  settings.output = output;
  settings.start_late = start_late;
  settings.in_order_after = in_order_after;
  settings.pace = disc::ParallelPace::kAlways;
  return settings;
}

disc::ParallelSettings slot_reads(disc::ParallelSettings settings) {
  settings.slot_reads = true;
  return settings;
}

class ParallelGzipTest : public GzipTest {
 protected:
  void SetUp() override { disc::set_parallel_settings(small_chunks()); }
  void TearDown() override { disc::set_parallel_settings({}); }
};

const std::vector<int> kThreadCounts = {1, 2, 4, 8};

// Data that compresses well: runs of zeros between pieces of `data`, so
// that bytes copied from just before a chunk run on far into it.
std::string runs_of_zeros(const std::string& data) {
  std::string out;
  for (size_t at = 0; at + 3000 <= data.size(); at += 3000) out += data.substr(at, 3000) + std::string(40000, '\0');
  return out;
}

// Data that compresses so well that a chunk's output fills its buffer
// more than once: pieces of events between long runs of zeros.
std::string events_between_long_runs_of_zeros() {
  std::string out;
  for (uint32_t i = 0; i < 60; ++i) out += event_data(5000, i) + std::string(600000, '\0');
  return out;
}

// Data whose copies stop reaching back: stretches of random bytes between
// pieces of `data`, so that a chunk begun in a piece of it soon decodes
// without the window, and ISA-L takes over from the marker decoder.
std::string random_stretches(const std::string& data) {
  std::string out;
  for (size_t at = 0; at + 20000 <= data.size(); at += 20000) out += data.substr(at, 20000) + noise(100000, at + 1);
  return out;
}

TEST_F(ParallelGzipTest, IntactMembersDecodeInParallelAsInOrder) {
  const std::string a = event_data(200000, 11);
  const struct {
    const char* what;
    std::string bytes;
    size_t output = 96 << 10;  // output held per chunk
    size_t chunk = 2048;       // compressed bytes per chunk
    bool lent = false;         // chunks' output of whole fills: lent to the reading ring (at least)
    bool chained = true;       // chunks begin in the member's blocks (else one runs on past them)
  } cases[] = {
      {"level 6", gzip(a)},
      {"level 1", gzip(a, 1)},
      {"level 9", gzip(a, 9)},
      {"stored blocks", gzip(a, 0)},
      // Output enough for the window bytes to resolve in: they run on
      // through the zeros.
      {"highly compressible", gzip(runs_of_zeros(a)), 1 << 20},
      {"two members", gzip(a) + gzip(a.substr(0, 50000))},
      {"trailing bytes", gzip(a) + "not gzip"},
      // Chunks long enough for 32 KiB without window bytes to end a block
      // in them.
      {"stretches of random bytes", gzip(random_stretches(a)), 1 << 20, 96 << 10},
      {"chunks of several fills", gzip(event_data(8 << 20, 15)), 2 << 20, 512 << 10, true},
      // Output that goes on into the same memory once taken: never lent.
      {"chunks that fill their output", gzip(events_between_long_runs_of_zeros()), 512 << 10, 16384, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    disc::set_parallel_settings(small_chunks(c.output, false, 0, c.chunk));
    const disc::ParallelCounts before = disc::parallel_counts();
    const GzipComparison comparison = compare_with_zlib(c.bytes, 4096, kThreadCounts);
    EXPECT_EQ(comparison.difference, "");
    EXPECT_FALSE(comparison.damaged);
    // Chunks were found, decoded and joined, and their output passed the
    // member's CRC-32 and length: decoding in order never had to take over.
    const disc::ParallelCounts after = disc::parallel_counts();
    EXPECT_EQ(after.chained > before.chained, c.chained);
    EXPECT_EQ(after.in_order, before.in_order);
    // Most of it, once what was lent comes back and its chunk is freed.
    if (c.lent) {
      EXPECT_GT(after.lent - before.lent, (after.given_out - before.given_out) / 4);
    }
  }
}

// The rarer paths, on intact members: a chunk that began elsewhere than
// the chunk before ended is decoded again from there; decoding in order
// takes over from the parallel decoder after a few chunks.
TEST_F(ParallelGzipTest, RarerPathsGiveTheSameBytes) {
  // Over 256 KiB of output, so that fills go out before the member's end.
  const std::string a = event_data(600000, 14);
  const std::string members[] = {gzip(a, 6, false, 1), gzip(runs_of_zeros(a.substr(0, 200000)))};
  const struct {
    const char* what;
    disc::ParallelSettings settings;
    bool in_order;  // decoding in order takes over
  } cases[] = {
      {"chunks begin late", small_chunks(1 << 20, true), false},
      {"larger chunks begin late", small_chunks(1 << 20, true, 0, 16384), false},  // two block starts in one
      {"in order after 1 chunk", small_chunks(1 << 20, false, 1), true},
      {"in order after 5 chunks", small_chunks(96 << 10, false, 5), true},
      {"in order after 40 chunks", small_chunks(1 << 20, false, 40), true},
      // As where the member's bytes cannot be held in memory.
      {"slots read the file themselves", slot_reads(small_chunks(1 << 20, true)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    disc::set_parallel_settings(c.settings);
    for (const std::string& member : members) {
      const disc::ParallelCounts before = disc::parallel_counts();
      const GzipComparison comparison = compare_with_zlib(member, 4096, {6, 8});
      EXPECT_EQ(comparison.difference, "");
      const disc::ParallelCounts after = disc::parallel_counts();
      EXPECT_TRUE(!c.settings.start_late || after.decoded_again > before.decoded_again);
      EXPECT_EQ(after.in_order > before.in_order, c.in_order);
    }
  }
}


// A gzip member of `pieces`, each ended by a block of its own (zlib's
// Z_BLOCK flush), so that a block begins where each piece after it does
// (and, for pieces of less than 32 KiB, nowhere else).
std::string gzip_in_blocks(const std::vector<std::string>& pieces) {
  z_stream stream{};
  if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return "";
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(pieces[i].data()));
    stream.avail_in = static_cast<uInt>(pieces[i].size());
    const int flush = i + 1 == pieces.size() ? Z_FINISH : Z_BLOCK;
    do {
      unsigned char buffer[16384];
      stream.next_out = buffer;
      stream.avail_out = sizeof buffer;
      deflate(&stream, flush);
      out.append(reinterpret_cast<char*>(buffer), sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0 || stream.avail_in != 0);
  }
  deflateEnd(&stream);
  return out;
}

// Copies that reach 16 to 32 KiB back from chunks that begin after the
// bytes copied: a piece, then a block of 16 to 24 KiB of noise, then the
// piece again.  With the decoder given a few hundred bytes at a time, a
// chunk's window bytes must be tracked until 32 KiB of its output are
// known to come from no window byte, not fewer.
TEST_F(ParallelGzipTest, CopiesReachingFarBackAcrossChunkEdges) {
  std::vector<std::string> pieces;
  for (uint32_t i = 0; i < 80; ++i) {
    const std::string piece = noise(8 << 10, 2 * i + 1);
    pieces.push_back(piece);
    pieces.push_back(noise((16 << 10) + 1024 * (i % 8), 2 * i + 2) + piece);
  }
  disc::ParallelSettings settings = small_chunks(1 << 20);
  settings.piece = 512;
  disc::set_parallel_settings(settings);
  const disc::ParallelCounts before = disc::parallel_counts();
  const GzipComparison comparison = compare_with_zlib(gzip_in_blocks(pieces), 4096, {4, 8});
  EXPECT_EQ(comparison.difference, "");
  EXPECT_FALSE(comparison.damaged);
  EXPECT_GT(disc::parallel_counts().chained, before.chained);
}

// A host whose pace changes: decoding goes from in order to parallel and
// back, again and again within a member, and gives zlib's blocks and
// verdict all the same, intact or damaged.
TEST_F(ParallelGzipTest, SwitchingBetweenInOrderAndParallel) {
  const std::string member = gzip(event_data(8 << 20, 21));
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"intact", member},
      {"damaged late", flipped(member, member.size() * 4 / 5)},
      {"cut", member.substr(0, member.size() * 2 / 3)},
  };
  // Small chunks, copied to the reading ring; and chunks of several
  // fills, lent to it, so that decoding in order takes over while what
  // was lent is still to be cut into blocks.
  const struct {
    unsigned fills;
    size_t chunk;
  } phases[] = {{1, 16384}, {3, 16384}, {8, 256 << 10}, {12, 256 << 10}};
  for (const auto& p : phases) {
    disc::ParallelSettings settings = small_chunks(2 << 20);
    settings.chunk = p.chunk;
    settings.pace = disc::ParallelPace::kToggle;
    settings.toggle_fills = p.fills;
    disc::set_parallel_settings(settings);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", phases of " + std::to_string(p.fills) + " fills, chunks of " +
                   std::to_string(p.chunk));
      const disc::ParallelCounts before = disc::parallel_counts();
      const GzipComparison comparison = compare_with_zlib(c.bytes, 16384, {4});
      EXPECT_EQ(comparison.difference, "");
      const disc::ParallelCounts after = disc::parallel_counts();
      EXPECT_GT(after.started, before.started + 1);  // started again after a stop
      EXPECT_GT(after.stopped, before.stopped);
      EXPECT_EQ(after.lent > before.lent, p.chunk > 16384);
    }
  }
}

// Cut where a fill's input ends, a member decoded in parallel is reported
// cut short as one decoded in order is.
TEST_F(ParallelGzipTest, PrefixesWhereAFillEndsAreCutShort) {
  const Members m = large_members();
  const disc::ParallelCounts before = disc::parallel_counts();
  EXPECT_GT(check_prefixes(m.file, m.ends, cuts_near_fill_ends(m, 6, 10, 18), {16384}, {8}), 0);
  EXPECT_GT(disc::parallel_counts().started, before.started);
}

// Damage anywhere in a member decoded in parallel: zlib's verdict, after
// zlib's blocks, whichever chunk finds it.
TEST_F(ParallelGzipTest, DamagedMembersGetZlibsVerdict) {
  const std::string member = gzip(event_data(150000, 12));
  const size_t size = member.size();
  std::vector<std::pair<std::string, std::string>> cases = {
      {"bad CRC", with_byte(member, size - 8, static_cast<char>(member[size - 8] ^ 1))},
      {"bad length", with_byte(member, size - 2, static_cast<char>(member[size - 2] ^ 1))},
      {"trailer cut", member.substr(0, size - 3)},
      {"second member damaged", member + flipped(gzip(event_data(20000, 13)), 300)},
  };
  for (const size_t at : {size / 7, size / 3, size / 2, size - 200}) {
    cases.push_back({"flipped at " + std::to_string(at), flipped(member, at)});
    cases.push_back({"cut at " + std::to_string(at), member.substr(0, at)});
    cases.push_back({"zeroed at " + std::to_string(at), member.substr(0, at) + std::string(100, '\0') + member.substr(at + 100)});
  }
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    const GzipComparison comparison = compare_with_zlib(bytes, 512, kThreadCounts);
    EXPECT_TRUE(comparison.difference.empty() || comparison.documented) << comparison.difference;
    EXPECT_TRUE(comparison.damaged);
  }
}

// `data` as one gzip member of a single deflate block, as ISA-L's level 0
// writes it: a member with no place to cut it at.
std::string gzip_one_block(const std::string& data) {
  isal_zstream stream;
  isal_deflate_init(&stream);
  stream.level = 0;
  stream.gzip_flag = IGZIP_GZIP;
  stream.end_of_stream = 1;
  std::string out(data.size() + data.size() / 8 + 1024, '\0');
  stream.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uint32_t>(data.size());
  stream.next_out = reinterpret_cast<uint8_t*>(out.data());
  stream.avail_out = static_cast<uint32_t>(out.size());
  if (isal_deflate(&stream) != COMP_OK || stream.internal_state.state != ZSTATE_END) return "";
  out.resize(stream.total_out);
  return out;
}

// A member that is one deflate block cannot be cut: once the first chunks
// after the handover find no place where a block begins, it goes on in
// order, on one thread, instead of chunk 0 running on through its end
// searches and proofs while the other workers search in vain.
TEST_F(ParallelGzipTest, MemberOfOneBlockGoesOnInOrder) {
  const std::string data = disc::prose_data(12 << 20, 5);
  const std::string member = gzip_one_block(data);
  ASSERT_FALSE(member.empty());
  disc::set_parallel_settings(small_chunks(1 << 20, false, 0, 128 << 10));
  const disc::ParallelCounts before = disc::parallel_counts();
  const GzipComparison comparison = compare_with_zlib(member, 16384, {8});
  EXPECT_EQ(comparison.difference, "");
  const disc::ParallelCounts after = disc::parallel_counts();
  EXPECT_GT(after.started, before.started);
  EXPECT_GT(after.in_order, before.in_order);
  EXPECT_EQ(after.stopped, before.stopped);  // not for the host's pace
  // The chunks' decoders made far less than the member's output: decoding
  // in parallel stopped soon after it began.
  EXPECT_LT(after.decoded - before.decoded, data.size() / 4);
}

// On the measured path a host takes, a member of one block is found so
// before any thread starts: the bytes decoded in order hold no place where
// a block may begin, and the pool is never set up; the same data written
// in ordinary blocks goes to the threads.
TEST_F(ParallelGzipTest, MemberOfOneBlockStartsNoThreadsOnTheMeasuredPath) {
  const std::string data = disc::prose_data(32 << 20, 6);  // large enough to be measured first
  disc::HostPace pace;
  pace.ring_warm = true;
  disc::BudgetFacts idle;  // an idle machine and a host far faster than one decoder
  idle.usable_cpus = 15;
  idle.free_cpus = 15;
  idle.host_ns_per_mib = 1;
  disc::ThreadBudget budget(&pace);
  budget.use_facts(&idle);
  disc::set_parallel_settings({});  // the measured pace, the default sizes
  const struct {
    const char* what;
    std::string member;
    bool split;
  } cases[] = {{"one block", gzip_one_block(data), false}, {"ordinary blocks", gzip(data, 1), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.member.empty());
    dir.write("m.gz", c.member);
    disc::PlainFile plain("m.gz", nullptr, 0);
    disc::GzipStream stream = disc::GzipStream::adopt(plain, disc::GzipReader::kIsal, 8);
    ASSERT_TRUE(stream);
    stream.set_budget(&budget);
    const disc::ParallelCounts before = disc::parallel_counts();
    std::string got(data.size() + 1, '\0');
    size_t size = 0;
    for (size_t n; (n = stream.read(&got[size], std::min<size_t>(1 << 20, got.size() - size))) > 0;) size += n;
    got.resize(size);
    EXPECT_TRUE(got == data);
    EXPECT_EQ(stream.error(), nullptr);
    EXPECT_EQ(disc::parallel_counts().started > before.started, c.split);
  }
}

// Runs `child` in a child process traced by strace from before it begins,
// which logs its reads of files (read, pread64, lseek), with the files'
// paths, to `log`.  Returns the child's exit status; -1 when strace did
// not trace it.
int run_traced(const std::string& log, const std::function<int()>& child) {
  int go[2];
  if (pipe(go) != 0) return -1;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(go[1]);
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);  // where only ancestors may trace
    char c = 0;
    _exit(read(go[0], &c, 1) == 1 ? child() : 98);
  }
  close(go[0]);
  const std::string target = std::to_string(pid);
  const pid_t tracer = fork();
  if (tracer == 0) {
    execlp("strace", "strace", "-f", "-qq", "-y", "-s", "0", "-e", "trace=read,pread64,lseek", "-e", "signal=none",
           "-o", log.c_str(), "-p", target.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The child waits until strace has it (its TracerPid is strace's).
  bool traced = false, tracer_ended = false;
  for (int i = 0; i < 3000 && !traced && !tracer_ended; ++i) {
    std::ifstream status("/proc/" + target + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("TracerPid:", 0) == 0) traced = std::stol(line.substr(10)) == tracer;
    if (!traced) {
      tracer_ended = waitpid(tracer, nullptr, WNOHANG) == tracer;
      usleep(10000);
    }
  }
  if (traced && write(go[1], "g", 1) != 1) traced = false;
  close(go[1]);  // else the child ends at once
  int status = 0;
  waitpid(pid, &status, 0);
  if (!tracer_ended) waitpid(tracer, nullptr, 0);
  return traced && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One read of a file, from strace's log: the bytes [begin, end) of it.
struct FileRead {
  bool positioned = false;  // pread64, else read at the file's offset
  long long begin = 0, end = 0;
  long long asked = 0;      // the bytes asked for
};

// The reads of the file at `path` logged by strace -f -y, in the order
// they ended (a call that one thread's line leaves unfinished ends where
// its resumed line stands).
std::vector<FileRead> reads_of(const std::string& log, const std::string& path) {
  std::ifstream in(log);
  std::vector<std::string> begun;  // by thread: the call's first part
  std::vector<long> threads;
  std::vector<FileRead> reads;
  long long offset = 0;  // the descriptor's, for read
  const std::string fd_tag = "<" + path + ">";
  for (std::string line; std::getline(in, line);) {
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const long thread = std::stol(line.substr(0, space));
    std::string call = line.substr(line.find_first_not_of(' ', space));  // (strace pads the number)
    const size_t slot = static_cast<size_t>(std::find(threads.begin(), threads.end(), thread) - threads.begin());
    if (slot == threads.size()) {
      threads.push_back(thread);
      begun.emplace_back();
    }
    const std::string unfinished = " <unfinished ...>";
    const size_t cut = call.size() - std::min(call.size(), unfinished.size());
    if (call.compare(cut, std::string::npos, unfinished) == 0) {
      begun[slot] = call.substr(0, cut);
      continue;
    }
    if (call.rfind("<... ", 0) == 0) call = begun[slot] + call.substr(call.find('>') + 1);
    const size_t open = call.find('(');
    const size_t equals = call.rfind(") = ");
    if (open == std::string::npos || equals == std::string::npos) continue;
    const std::string name = call.substr(0, open);
    const std::string args = call.substr(open + 1, equals - open - 1);
    const size_t tag = args.find(fd_tag);
    if (tag == std::string::npos || tag > args.find(',')) continue;  // another file
    const long long result = std::stoll(call.substr(equals + 4));
    std::vector<long long> numbers;  // the arguments after the buffer
    for (size_t comma = args.find(", "); comma != std::string::npos; comma = args.find(", ", comma + 2))
      numbers.push_back(std::atoll(args.c_str() + comma + 2));
    if (name == "lseek") {
      if (result >= 0) offset = result;
      continue;
    }
    FileRead r;
    r.positioned = name == "pread64";
    if (r.positioned && numbers.size() < 3) continue;
    r.begin = r.positioned ? numbers[2] : offset;
    r.asked = numbers.size() >= 2 ? numbers[1] : 0;
    r.end = r.begin + std::max(result, 0LL);
    if (!r.positioned) offset = r.end;
    reads.push_back(r);
  }
  return reads;
}

// However many threads decode a member, the file is read as one thread
// would read it: front to back, in large requests, so that the kernel's
// read-ahead and a slow device see one reader going forward.  Watched at
// the system calls, with strace: a child process reads a member of some
// MiB decoded on 8 threads from its start to its end.
TEST_F(ParallelGzipTest, FileIsReadFrontToBackInLargeRequests) {
  if (std::system("strace -o /dev/null true >/dev/null 2>&1") != 0) {
    ASSERT_EQ(std::system("command -v strace >/dev/null"), 0) << "strace is not installed (make deps installs it)";
    GTEST_SKIP() << "strace cannot trace here (ptrace is not allowed)";
  }
  const std::string data = event_data(12 << 20, 31);
  write_file("f.gz", gzip(data));
  write_file("disc.info", "1 f.gz 16384");
  const long long file_size = static_cast<long long>(std::filesystem::file_size("f.gz"));
  disc::set_parallel_settings(small_chunks(1 << 20, false, 0, 256 << 10));
  const ThreadsSetting threads("8");
  const int status = run_traced("strace.log", [&] {
    const disc::ParallelCounts before = disc::parallel_counts();
    const std::string got = run_in_process(0).data();
    const disc::ParallelCounts after = disc::parallel_counts();
    if (got != whole_blocks(data, 16384)) return 1;
    if (after.started == before.started) return 2;    // not decoded in parallel
    if (after.in_order != before.in_order) return 3;  // not to the member's end
    return 0;
  });
  ASSERT_NE(status, -1) << "strace did not trace the child";
  ASSERT_EQ(status, 0) << "1: other bytes; 2: not decoded in parallel; 3: handed back to decoding in order";

  const std::vector<FileRead> reads = reads_of("strace.log", std::filesystem::canonical("f.gz").string());
  // Each read begins where the one before ended, or after.  Only the
  // first pread64, where decoding in order handed the member over, may
  // begin inside the read before it: the bytes the in-order decoder had
  // read but not used.
  long long ended = 0, last_read_begin = 0;
  int preads = 0;
  for (size_t i = 0; i < reads.size(); ++i) {
    const FileRead& r = reads[i];
    const bool handover = r.positioned && preads == 0 && r.begin >= last_read_begin;
    EXPECT_TRUE(r.begin >= ended || handover)
        << "read " << i << " of the file, [" << r.begin << ", " << r.end << "), begins before " << ended;
    if (r.positioned) {
      ++preads;
      EXPECT_GE(r.asked, std::min(1LL << 20, file_size - r.begin)) << "read " << i << " of the file is small";
    } else {
      last_read_begin = r.begin;
    }
    ended = r.end;
  }
  EXPECT_GE(preads, 2);  // the threads read the file
  EXPECT_EQ(ended, file_size);
}
#endif

}  // namespace
}  // namespace disc_test
