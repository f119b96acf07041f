/*
 * Builds compressed test data in memory with the zstd, liblzma, bzip2 and lz4 encoders, and reads
 * a file back through a format's reader under a made-up CPU budget. The builders size a string for
 * the worst case, let the library compress into it and trim it to the bytes written; legacy lz4
 * does this block by block. A failed encoder call throws, so a test stops there and does not run
 * on a broken fixture. The helpers share no state, and their results can be joined with + to make
 * files of several frames or streams.
 */
#include "format_fixtures.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "budget/thread_budget.h"
#include "io/streams.h"

#ifdef DISC_HAVE_ZSTD
#include <zstd.h>
#endif
#ifdef DISC_HAVE_XZ
#include <lzma.h>
#endif
#ifdef DISC_HAVE_BZIP2
#include <bzlib.h>
#endif
#ifdef DISC_HAVE_LZ4
#include <lz4.h>
#include <lz4frame.h>
#endif

namespace disc_test {
namespace {

// Least significant byte first on any host, as zstd and lz4 store magic numbers and sizes:
// 0x184D2A53 becomes the bytes 53 2A 4D 18.
std::string le32(uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

void need(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("cannot make the fixture: ") + what);
}

}  // namespace

#ifdef DISC_HAVE_ZSTD
std::string zstd_frame(const std::string& data, int level, bool checksum, int window_log, bool unknown_size) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, checksum);
  if (window_log) {
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_log);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, 1);
  }
  std::string out(ZSTD_compressBound(data.size()) + 1024, '\0');
  ZSTD_outBuffer output{&out[0], out.size(), 0};
  ZSTD_inBuffer input{data.data(), data.size(), 0};
  // Fed on, not ended at once, zstd does not know the size.
  if (unknown_size) need(!ZSTD_isError(ZSTD_compressStream2(cctx, &output, &input, ZSTD_e_continue)), "zstd");
  // With ZSTD_e_end the return value is the count of bytes still to be flushed, so only 0 means
  // that the frame is complete.
  size_t left;
  do left = ZSTD_compressStream2(cctx, &output, &input, ZSTD_e_end);
  while (!ZSTD_isError(left) && left);
  // Freed before the check below, which may throw.
  ZSTD_freeCCtx(cctx);
  need(!ZSTD_isError(left), "zstd");
  out.resize(output.pos);
  return out;
}
std::string zstd_skippable(const std::string& payload) {
  return le32(0x184D2A53) + le32(static_cast<uint32_t>(payload.size())) + payload;
}
#endif

#ifdef DISC_HAVE_XZ
std::string xz_stream(const std::string& data, unsigned preset, int check, size_t block_size) {
  lzma_stream stream = LZMA_STREAM_INIT;
  // Zeroed first: a null filter chain makes the encoder use the preset, and a timeout of 0 lets
  // lzma_code block until it has progress to report.
  lzma_mt mt{};
  mt.threads = 2;
  mt.block_size = block_size;
  mt.preset = preset;
  mt.check = static_cast<lzma_check>(check);
  // Only the threaded encoder cuts the data into blocks; the easy one writes a single block.
  need((block_size ? lzma_stream_encoder_mt(&stream, &mt)
                   : lzma_easy_encoder(&stream, preset, static_cast<lzma_check>(check))) == LZMA_OK,
       "xz");
  // The bound is meant for a single-call encoding, so the extra room covers the headers and checks
  // of further blocks.
  std::string out(lzma_stream_buffer_bound(data.size()) + 4096, '\0');
  stream.next_in = reinterpret_cast<const uint8_t*>(data.data());
  stream.avail_in = data.size();
  stream.next_out = reinterpret_cast<uint8_t*>(&out[0]);
  stream.avail_out = out.size();
  lzma_ret ret;
  do ret = lzma_code(&stream, LZMA_FINISH);
  while (ret == LZMA_OK);
  out.resize(out.size() - stream.avail_out);
  lzma_end(&stream);
  need(ret == LZMA_STREAM_END, "xz");
  return out;
}
#endif

#ifdef DISC_HAVE_BZIP2
std::string bzip2_stream(const std::string& data, int level) {
  std::string out(data.size() + data.size() / 100 + 1024, '\0');
  // In: the room in `out`. Out: the compressed length.
  unsigned size = static_cast<unsigned>(out.size());
  need(BZ2_bzBuffToBuffCompress(&out[0], &size, const_cast<char*>(data.data()), static_cast<unsigned>(data.size()),
                                level, 0, 0) == BZ_OK,
       "bzip2");
  out.resize(size);
  return out;
}
#endif

#ifdef DISC_HAVE_LZ4
std::string lz4_frame(const std::string& data, int block_size_id, bool block_checksum, bool content_checksum,
                      bool linked, bool content_size) {
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.blockSizeID = static_cast<LZ4F_blockSizeID_t>(block_size_id);
  prefs.frameInfo.blockMode = linked ? LZ4F_blockLinked : LZ4F_blockIndependent;
  prefs.frameInfo.blockChecksumFlag = block_checksum ? LZ4F_blockChecksumEnabled : LZ4F_noBlockChecksum;
  prefs.frameInfo.contentChecksumFlag = content_checksum ? LZ4F_contentChecksumEnabled : LZ4F_noContentChecksum;
  // To lz4 a size of 0 means unknown, so empty data gets no size in its header even when one is
  // asked for.
  prefs.frameInfo.contentSize = content_size ? data.size() : 0;
  std::string out(LZ4F_compressFrameBound(data.size(), &prefs), '\0');
  const size_t size = LZ4F_compressFrame(&out[0], out.size(), data.data(), data.size(), &prefs);
  need(!LZ4F_isError(size), "lz4");
  out.resize(size);
  return out;
}
std::string lz4_legacy(const std::string& data, size_t block_size) {
  std::string out = le32(0x184C2102);
  // `block_size` must be over 0, or `at` would not advance. 200000 bytes in blocks of 65536 make
  // four, the last of 3392. Empty data leaves the magic number alone.
  for (size_t at = 0; at < data.size(); at += block_size) {
    const int n = static_cast<int>(std::min(block_size, data.size() - at));
    std::string block(static_cast<size_t>(LZ4_compressBound(n)), '\0');
    const int size = LZ4_compress_default(data.data() + at, &block[0], n, static_cast<int>(block.size()));
    need(size > 0, "lz4 legacy");
    out += le32(static_cast<uint32_t>(size)) + block.substr(0, static_cast<size_t>(size));
  }
  return out;
}
std::string lz4_skippable(const std::string& payload) {
  return le32(0x184D2A5F) + le32(static_cast<uint32_t>(payload.size())) + payload;
}
#endif

std::string read_with_free_cpus(disc::Format format, const std::string& name, double free_cpus) {
  char buffer[4096];
  disc::PlainFile plain(name.c_str(), buffer, sizeof buffer);
  const std::unique_ptr<disc::Reader> reader = disc::open_format_reader(format, plain, 8);
  // A text no fixture holds, so that a comparison fails instead of a null reader being called.
  if (!reader) return "(no reader)";
  disc::BudgetFacts facts;
  facts.usable_cpus = 15;
  facts.free_cpus = free_cpus;
  disc::ThreadBudget budget;
  budget.use_facts(&facts);
  // Set before the first read, so that the whole file is read under these facts.
  reader->set_budget(&budget);
  std::string data;
  char piece[100000];
  while (const size_t got = reader->read(piece, sizeof piece)) data.append(piece, got);
  return data;
}

}  // namespace disc_test
