// Files of the formats besides gzip, decoded when DISC_FORMATS asks for
// them: everything each format's own tool reads, damage reported with the
// library's reason after the blocks decoded before it, the same blocks
// whether read ahead or not, and every other file as it was.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#ifdef DISC_HAVE_XZ
#include <lzma.h>
#endif
#include <zlib.h>

#include "format_fixtures.h"
#include "formats/formats.h"
#include "test_support.h"

namespace disc_test {
namespace {

// Its arrival after the tested entry shows that the module went on to the next file, whether the
// tested one was intact or damaged.
const std::string kAfter = event_data(64, 99);  // a plain entry after the one tested

// Every test starts with all formats asked for, in a scratch directory. A test that needs another
// choice puts its own EnvSetting over this one for a while.
class FormatsTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  EnvSetting formats{"DISC_FORMATS", "all"};
};

// The module's reading of `bytes` as the file `name`, in blocks of
// `blocksize`, followed by a plain entry.
ModuleRun read_as(const std::string& name, const std::string& bytes, int blocksize, int debug_word = 0) {
  write_file(name, bytes);
  write_file("after.dat", kAfter);
  // The number of entries, then each name with its block size, as in "2 f.zst 512 after.dat 64".
  write_file("disc.info", "2 " + name + " " + std::to_string(blocksize) + " after.dat 64");
  return run_in_process(debug_word);
}

// Goes from the highest byte down, so that 53 2A 4D 18 gives 0x184D2A53. The cast to unsigned char
// keeps bytes over 0x7F from being sign-extended into the higher bits. An offset past the end
// throws from at().
uint32_t le32_at(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes.at(at + static_cast<size_t>(i)));
  return value;
}

// The XOR mask is not zero, so the byte is sure to change, whatever it was; the length stays the
// same.
std::string flipped(const std::string& bytes, size_t at) {
  return with_byte(bytes, at, static_cast<char>(bytes.at(at) ^ 0x55));
}

// `bytes` is the file as stored and `data` what it decompresses to. The extension in `name` picks
// the format, so it must suit the bytes.
struct Intact {
  const char* what;
  const char* name;
  std::string bytes;
  std::string data;
};

// Blocks of 1 byte put a block boundary at every place in the data, and blocks of 65536 span
// several decoding steps or frames. Nothing may appear on the error stream.
TEST_F(FormatsTest, IntactFilesDeliverTheirData) {
  const std::string a = event_data(200000, 1), b = event_data(50000, 2);  // a: over one fill
  std::vector<Intact> cases;
#ifdef DISC_HAVE_ZSTD
  cases.push_back({"zstd -1", "f.zst", zstd_frame(a, 1), a});
  cases.push_back({"zstd -19", "f.zst", zstd_frame(a, 19), a});
  // The empty frame in the middle yields no bytes but must not be taken for the end of the file.
  cases.push_back({"zstd frames, one empty, one without checksum", "f.zst",
                   zstd_frame(a) + zstd_frame("") + zstd_frame(b, 3, false), a + b});
  // Skippable frames stand first, between and last, the last with an empty payload; none may add
  // to the data. The upper-case extension must be known too.
  cases.push_back({"zstd skippable frames", "f.ZST",
                   zstd_skippable("x") + zstd_frame(a) + zstd_skippable(std::string(1000, 'y')) + zstd_frame(b) +
                       zstd_skippable(""),
                   a + b});
  // A valid file with no data at all: it is opened, delivers nothing and reports no error.
  cases.push_back({"zstd skippable frames only", "f.zst", zstd_skippable("x") + zstd_skippable("y"), ""});
  // A window log of 31 is a window of 2 GiB, which must still be accepted. The size is left
  // unknown because zstd would otherwise shrink the window to fit the data.
  cases.push_back({"zstd --long=31 from a pipe", "f.zst", zstd_frame(a, 3, true, 31, true), a});
#endif
#ifdef DISC_HAVE_XZ
  cases.push_back({"xz", "f.xz", xz_stream(a), a});
  cases.push_back({"xz -T2, blocks of 32 KiB", "f.xz", xz_stream(a, 6, LZMA_CHECK_CRC64, 32768), a});
  // Zero bytes between and after xz streams are valid padding when their number is a multiple of
  // four, here 4 and 8. Three of them are among the damaged cases below.
  cases.push_back({"xz streams with stream padding", "f.XZ",
                   xz_stream(a, 1, LZMA_CHECK_CRC32) + std::string(4, '\0') + xz_stream(b, 6, LZMA_CHECK_SHA256) +
                       std::string(8, '\0'),
                   a + b});
  cases.push_back({"xz without a check", "f.xz", xz_stream(b, 0, LZMA_CHECK_NONE), b});
#endif
#ifdef DISC_HAVE_BZIP2
  cases.push_back({"bzip2", "f.bz2", bzip2_stream(a), a});
  cases.push_back({"bzip2 -1: two blocks", "f.bz2", bzip2_stream(a, 1), a});
  cases.push_back({"bzip2 streams", "f.BZ2", bzip2_stream(a) + bzip2_stream(b, 1) + bzip2_stream(""), a + b});
#endif
#ifdef DISC_HAVE_LZ4
  cases.push_back({"lz4", "f.lz4", lz4_frame(a), a});
  // A linked block may refer back to data of the blocks before it, so the decoder has to keep
  // earlier output across block boundaries.
  cases.push_back({"lz4 -B4 -BD -BX --content-size: linked 64 KiB blocks, checksums, the size", "f.lz4",
                   lz4_frame(a, 4, true, true, true, true), a});
  cases.push_back({"lz4 frames and a skippable one", "f.LZ4",
                   lz4_frame(a) + lz4_skippable("zz") + lz4_frame(b, 4, false, false) + lz4_frame(""), a + b});
  cases.push_back({"lz4 -l", "f.lz4", lz4_legacy(a), a});
  // A legacy frame has no end mark: it is over when a magic number stands where the next block's
  // size would. Read as a size, the frame magic 0x184D2204 would be about 408 million bytes, far
  // beyond a legacy block.
  cases.push_back({"lz4 legacy in blocks of 64 KiB, then a frame", "f.lz4", lz4_legacy(a, 65536) + lz4_frame(b),
                   a + b});
  cases.push_back({"lz4 frame, then legacy", "f.lz4", lz4_frame(b) + lz4_legacy(a, 100000), b + a});
  // The four bytes are 0x184C2102, least significant first: a legacy frame without blocks, which
  // is valid and adds nothing.
  cases.push_back({"lz4 frame, then a legacy frame's magic alone (lz4 -d: status 0)", "f.lz4",
                   lz4_frame(b) + "\x02\x21\x4c\x18", b});
#endif
  for (const Intact& c : cases) {
    for (const int blocksize : {1, 512, 65536}) {
      SCOPED_TRACE(std::string(c.what) + ", blocks of " + std::to_string(blocksize));
      const ModuleRun run = read_as(c.name, c.bytes, blocksize);
      // Compared inside EXPECT_TRUE, so that a failure prints a byte count and not the whole
      // binary data.
      EXPECT_TRUE(run.data() == whole_blocks(c.data, static_cast<size_t>(blocksize)) + kAfter)
          << run.data().size() << " bytes delivered";
      // The file is announced once, even when it holds no data, and after.dat follows.
      EXPECT_EQ(run.out, (c.data.empty() ? "" : msg::opened(c.name)) + (c.data.empty() ? msg::opened(c.name) : "") +
                             msg::opened("after.dat"));
      EXPECT_EQ(run.err, "");
    }
  }
}

// `good` is a lower bound unless `all_before` is set. It is set where the fault shows before any
// further byte can be decoded, such as junk after a whole frame; a checksum over data already
// decoded leaves it unset.
struct Damaged {
  const char* what;
  const char* name;
  std::string bytes;
  std::string data;    // what the file holds intact
  const char* reason;  // the library's, as the module reports it
  size_t good;         // bytes of data decoded before the fault, at least
  bool all_before;     // ... and exactly
};

// Each fixture shows one fault: the module reports the library's reason
// after the whole blocks decoded before it, the same ones read ahead or not.
TEST_F(FormatsTest, DamageIsAReadErrorAfterTheBlocksBeforeIt) {
  // Most cases put an intact `a` before a damaged `b`, so that all of `a` must come out even
  // though the file ends in an error.
  const std::string a = event_data(200000, 3), b = event_data(50000, 4);
  std::vector<Damaged> cases;
#ifdef DISC_HAVE_ZSTD
  {
    // `piped` has no content size, so its header carries a window descriptor at byte 5. The
    // descriptor's upper five bits are the window log less 10: the 22 set below gives 2^32 bytes,
    // twice the largest window accepted.
    const std::string fa = zstd_frame(a), fb = zstd_frame(b), piped = zstd_frame(b, 3, true, 0, true);
    // The fixed offset 14 relies on the length of the frame header, which varies with the content
    // size. Another size for `b` may put the flip elsewhere and change the reason reported.
    cases.push_back({"zstd: a flip in the second frame's first block", "f.zst", fa + flipped(fb, 14), a + b,
                     "Data corruption detected", a.size(), false});
    // The flipped byte still decodes, to wrong data, so only the checksum at the frame's end
    // tells. Which byte is hit depends on the encoder's output: a change to the data or level can
    // turn this into another error.
    cases.push_back({"zstd: a flip in the second frame's data", "f.zst", fa + flipped(fb, fb.size() / 2), a + b,
                     "Restored data doesn't match checksum", a.size(), false});
    // The content checksum is the frame's last four bytes; this flips the third.
    cases.push_back({"zstd: a bad checksum", "f.zst", fa + flipped(fb, fb.size() - 2), a + b,
                     "Restored data doesn't match checksum", a.size(), false});
    cases.push_back({"zstd: cut", "f.zst", fa + fb.substr(0, fb.size() / 2), a + b, "unexpected end of file",
                     a.size(), false});
    // Five bytes are enough for a whole magic number, and it is none that zstd knows. The next
    // case has only two, so there the file counts as cut short.
    cases.push_back({"zstd: trailing junk", "f.zst", fa + "junk\n", a, "Unknown frame descriptor", a.size(), true});
    cases.push_back({"zstd: two bytes of a magic after", "f.zst", fa + "\x28\xb5", a, "unexpected end of file",
                     a.size(), true});
    // The window descriptor (after the magic and the frame header byte)
    // set to a window of 4 GiB.
    cases.push_back({"zstd: a window over 2 GiB", "f.zst", with_byte(piped, 5, static_cast<char>(22 << 3)), b,
                     "Frame requires too much memory for decoding", 0, true});
  }
#endif
#ifdef DISC_HAVE_XZ
  {
    // The footer is the stream's last 12 bytes, with the index size 8 from the end, stored in
    // units of four bytes less one: a stored 2 means 12 bytes. `xb` uses CRC-32 so that its block
    // check is four bytes long.
    const std::string xa = xz_stream(a), xb = xz_stream(b, 6, LZMA_CHECK_CRC32);
    // The block's CRC-32 stands before the index, whose size the footer gives.
    const size_t index_size = (le32_at(xb, xb.size() - 8) + 1) * 4;
    std::string huge_dictionary = xb;  // the block header's dictionary size set to 4 GiB, its CRC mended
    // After the 12-byte stream header come the block header's size, its flags, the filter's id and
    // the length of its properties; byte 4 is the dictionary size. 40 is the largest code the
    // format allows.
    huge_dictionary[12 + 4] = 40;
    // The header's CRC covers its first 8 bytes and stands right after them. Without a new one the
    // decoder would report corrupt data before it looked at the memory needed.
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(huge_dictionary.data() + 12), 8);
    for (int i = 0; i < 4; ++i) huge_dictionary[12 + 8 + static_cast<size_t>(i)] = static_cast<char>(crc >> (8 * i));
    cases.push_back({"xz: a flip in the data", "f.xz", flipped(xa, xa.size() / 2), a, "compressed data is corrupt (LZMA_DATA_ERROR)",
                     0, false});
    // Steps back over the footer and the index to the end of the block check, then 2 more, to the
    // third of its four bytes.
    cases.push_back({"xz: a bad block check", "f.xz", xa + flipped(xb, xb.size() - 12 - index_size - 2), a + b,
                     "compressed data is corrupt (LZMA_DATA_ERROR)", a.size(), false});
    cases.push_back({"xz: cut in the second stream", "f.xz", xa + xb.substr(0, xb.size() / 2), a + b,
                     "unexpected end of file", a.size(), false});
    cases.push_back({"xz: trailing junk", "f.xz", xa + "junk after the data", a, "compressed data is corrupt (LZMA_DATA_ERROR)",
                     a.size(), true});
    cases.push_back({"xz: stream padding not a multiple of 4", "f.xz", xa + std::string(3, '\0'), a,
                     "compressed data is corrupt (LZMA_DATA_ERROR)", a.size(), true});
    // The limit is met at the block header, so not one byte of data may come out.
    cases.push_back({"xz: a dictionary over the memory limit", "f.xz", huge_dictionary, b,
                     "memory usage limit reached (LZMA_MEMLIMIT_ERROR)", 0, true});
  }
#endif
#ifdef DISC_HAVE_BZIP2
  {
    const std::string ba = bzip2_stream(a), bb = bzip2_stream(b);
    cases.push_back({"bzip2: a flip in the second stream", "f.bz2", ba + flipped(bb, bb.size() / 2), a + b,
                     "data integrity error (BZ_DATA_ERROR)", a.size(), false});
    // The stream CRC ends the file, followed by at most 7 bits of padding, so the second byte from
    // the end lies wholly inside it. The fault shows only after all the data was decoded, hence no
    // exact count.
    cases.push_back({"bzip2: a bad stream CRC", "f.bz2", flipped(ba, ba.size() - 2), a,
                     "data integrity error (BZ_DATA_ERROR)", 0, false});
    cases.push_back({"bzip2: cut", "f.bz2", ba + bb.substr(0, bb.size() / 2), a + b, "unexpected end of file",
                     a.size(), false});
    cases.push_back({"bzip2: trailing junk", "f.bz2", ba + "junk", a,
                     "not bzip2 data: bad magic number (BZ_DATA_ERROR_MAGIC)", a.size(), true});
  }
#endif
#ifdef DISC_HAVE_LZ4
  {
    // `checked` has a 7-byte header: the magic number, two descriptor bytes and a header checksum,
    // with no content size. In a block's size the top bit marks data stored uncompressed, so the
    // mask below drops it to get the length.
    const std::string la = lz4_frame(a), lb = lz4_frame(b), checked = lz4_frame(a, 4, true, false);
    const std::string legacy = lz4_legacy(a, 65536);
    // The first block's checksum: after the 7-byte header, the block's
    // size and its bytes.
    const size_t first_checksum = 7 + 4 + (le32_at(checked, 7) & 0x7fffffff);
    cases.push_back({"lz4: a bad content checksum", "f.lz4", la + flipped(lb, lb.size() - 2), a + b,
                     "ERROR_contentChecksum_invalid", a.size(), false});
    // The block's checksum is tested before its data is given out, and this is the first block, so
    // nothing is delivered.
    cases.push_back({"lz4: a bad block checksum", "f.lz4", flipped(checked, first_checksum + 1), a,
                     "ERROR_blockChecksum_invalid", 0, true});
    cases.push_back({"lz4: cut", "f.lz4", la + lb.substr(0, lb.size() / 2), a + b, "unexpected end of file",
                     a.size(), false});
    cases.push_back({"lz4: trailing junk", "f.lz4", la + "junk and more", a, "ERROR_frameType_unknown", a.size(),
                     true});
    // Half of the file still holds the first 64 KiB block whole, and legacy blocks decode on their
    // own, so at least that much must come out.
    cases.push_back({"lz4 legacy: cut", "f.lz4", legacy.substr(0, legacy.size() / 2), a, "unexpected end of file",
                     65536, false});
    // Two bytes are too few for either a block size or a magic number.
    cases.push_back({"lz4 legacy: two bytes after", "f.lz4", legacy + "xy", a, "unexpected end of file", a.size(),
                     true});
    // Bytes after a frame, as the lz4 tool takes them: fewer than a magic
    // number's four are a magic cut short; four that are none, however few
    // follow, begin no frame (the tool: "undecodable data").
    for (const char* tail : {"x", "xyz", "\x04\x22\x4d"})
      cases.push_back({"lz4: fewer bytes after than a magic number", "f.lz4", la + tail, a, "unexpected end of file",
                       a.size(), true});
    cases.push_back({"lz4: a NUL after", "f.lz4", la + std::string(1, '\0'), a, "unexpected end of file", a.size(),
                     true});
    for (const std::string& tail : {std::string("garba"), std::string("garbag"), std::string(4, '\0')})
      cases.push_back({"lz4: four to six bytes after that are no magic number", "f.lz4", la + tail, a,
                       "ERROR_frameType_unknown", a.size(), true});
    // Taken as a block size, "garb" would be about 1.65 billion, too big for a block, so the bytes
    // are judged as a magic number and refused.
    cases.push_back({"lz4 legacy: five bytes after that are no magic number", "f.lz4", legacy + "garba", a,
                     "ERROR_frameType_unknown", a.size(), true});
    cases.push_back({"lz4: a frame's magic and two bytes after", "f.lz4", la + std::string("\x04\x22\x4d\x18\x64\x40", 6),
                     a, "unexpected end of file", a.size(), true});
    // The magic number is whole, but the four-byte size that must follow it is not there.
    cases.push_back({"lz4: a skippable frame's magic after", "f.lz4", la + "\x50\x2a\x4d\x18", a,
                     "unexpected end of file", a.size(), true});
  }
#endif
  for (const Damaged& c : cases) {
    for (const int blocksize : {1, 512, 65536}) {
      SCOPED_TRACE(std::string(c.what) + ", blocks of " + std::to_string(blocksize));
      const size_t size = static_cast<size_t>(blocksize);
      std::string delivered[2];
      // The digit is also the index into `delivered`: "0" fills the first string and "1" the
      // second, to be compared after the loop.
      for (const char* threads : {"0", "1"}) {
        ThreadsSetting setting(threads);
        const ModuleRun run = read_as(c.name, c.bytes, blocksize);
        // Pins the order too: the file opens, its error is reported once, and the next file opens
        // as usual.
        EXPECT_EQ(run.out, msg::opened(c.name) + msg::read_error(c.name, c.reason) + msg::opened("after.dat"));
        const std::string data = run.data();
        // Without this stop, a short result would make the subtraction below wrap around.
        ASSERT_GE(data.size(), kAfter.size());
        delivered[*threads - '0'] = data.substr(0, data.size() - kAfter.size());
      }
      const std::string& got = delivered[0];
      EXPECT_TRUE(delivered[0] == delivered[1]) << "read ahead: " << delivered[1].size() << " bytes, else "
                                                << got.size();
      // Past the good bytes, a check may find the damage only after the
      // bytes it covers were decoded.
      const std::string before = whole_blocks(c.data.substr(0, c.good), size);
      // No part of a block may be handed out before the error, so the length divides evenly by the
      // block size.
      EXPECT_EQ(got.size() % size, 0u);
      EXPECT_TRUE(got.compare(0, before.size(), before) == 0) << "not the data's start";
      if (c.all_before) {
        EXPECT_EQ(got.size(), before.size());
      }
    }
  }
}

#if defined(DISC_HAVE_ZSTD) && defined(DISC_HAVE_XZ)
// The two files are read under different values of DISC_FORMATS. A format not asked for is
// delivered as its compressed bytes, with no message; a value with a wrong item draws a warning,
// but its good items still count.
TEST_F(FormatsTest, DiscFormatsChoosesTheFormatsDecoded) {
  const std::string a = event_data(5000, 5);
  const std::string zst = zstd_frame(a), xz = xz_stream(a);
  write_file("f.zst", zst);
  write_file("f.xz", xz);
  write_file("disc.info", "2 f.zst 100 f.xz 100");
  // The list in the warning depends on the libraries built in, so it is asked of the module and
  // not written out here.
  char built[64];  // "zstd, xz, bzip2, lz4" in a build with every library
  disc::format_list(disc::formats_built(), built, sizeof built);
  const auto warning = [&built](const std::string& value, const std::string& decoded) {
    return "get_block : DISC_FORMATS must be \"all\" or a comma-separated list of " + std::string(built) +
           ", not \"" + value + "\": decoding " + decoded + "\n";
  };
  const disc::FormatSet other_formats = disc::format_bit(disc::Format::kLz4) | disc::format_bit(disc::Format::kBzip2);
  // This test needs only zstd and xz in the build. Where bzip2 or lz4 is lacking, asking for both
  // draws a warning that names what is left.
  const bool others_built = (disc::formats_built() & other_formats) == other_formats;
  char others[64];
  disc::format_list(disc::formats_built() & other_formats, others, sizeof others);
  // Names are matched exactly: "ZSTD" is refused, and so is " xz" with its space in "zstd, xz". An
  // empty item, as after the comma in "xz,", draws the warning while xz is still decoded. A null
  // value leaves the variable unset.
  const struct {
    const char* value;
    bool zstd, xz;  // decoded
    std::string err;
  } cases[] = {
      {nullptr, false, false, ""},
      {"", false, false, ""},
      {"zstd", true, false, ""},
      {"xz,zstd", true, true, ""},
      {"all", true, true, ""},
      {"lz4,bzip2", false, false, others_built ? "" : warning("lz4,bzip2", others)},
      {"zstd,gzip", true, false, warning("zstd,gzip", "zstd")},
      {"ZSTD", false, false, warning("ZSTD", "none")},
      {"xz,", false, true, warning("xz,", "xz")},
      {"zstd, xz", true, false, warning("zstd, xz", "zstd")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    EnvSetting setting("DISC_FORMATS", c.value);
    const ModuleRun run = run_in_process(0);
    // The compressed bytes stand in as expected data for a format that is not decoded.
    EXPECT_TRUE(run.data() == whole_blocks(c.zstd ? a : zst, 100) + whole_blocks(c.xz ? a : xz, 100));
    EXPECT_EQ(run.err, c.err);
  }
}
#endif

#if defined(DISC_HAVE_ZSTD) && defined(DISC_HAVE_LZ4)
// The trace tells an entry decoded as compressed, and one whose format
// was not asked for as plain.
TEST_F(FormatsTest, TraceShowsADecodedEntryAsCompressed) {
  EnvSetting setting("DISC_FORMATS", "zstd");
  const std::string a = event_data(300, 6);
  write_file("f.zst", zstd_frame(a));
  write_file("f.lz4", lz4_frame(a));
  // The block sizes differ so that a trace line's size tells which file it belongs to.
  write_file("disc.info", "2 f.zst 100 f.lz4 10");
  const ModuleRun run = run_in_process(0x80);
  for (const char* line : {"get_block : f.zst is_compressed ? -> 1\n", "            compressed         = 1\n",
                           "get_block : Read a compressed block with size 100 bytes\n",
                           "get_block : Read a compressed block with size 0 bytes\n",
                           "get_block : f.lz4 is_compressed ? -> 0\n", "            compressed         = 0\n",
                           "get_block : Read a block with size 10 bytes\n"})
    EXPECT_NE(run.out.find(line), std::string::npos) << line;
  // Only f.lz4 is read in blocks of 10, so such a line would mean that it had been treated as
  // compressed.
  EXPECT_EQ(run.out.find("get_block : Read a compressed block with size 10 bytes\n"), std::string::npos);
}
#endif

#if defined(DISC_HAVE_ZSTD) && defined(DISC_HAVE_LZ4)
// disc-host's --formats is DISC_FORMATS (over the environment's); its
// --entries and -k tell each name's kind, and why a file came out as it is.
TEST_F(FormatsTest, HostAsksForFormatsAndTellsEachKind) {
  const std::string a = event_data(1000, 7);
  write_file("f.zst", zstd_frame(a));
  write_file("g.lz4", lz4_frame(a));
  write_file("h.dat", a);
  write_file("i.gz", gzip(a));
  write_file("disc.info", "4 f.zst 100 g.lz4 100 h.dat 100 i.gz 100");
  const ProcessRun run = run_process({DISC_HOST_PATH, "--formats", "zstd", "--entries", "-o", "stream"});
  EXPECT_EQ(run.status, 0);
  // g.lz4 comes out as stored, since only zstd was asked for; i.gz is decoded all the same, as
  // gzip does not depend on the list.
  EXPECT_TRUE(read_file("stream") == whole_blocks(a, 100) + whole_blocks(lz4_frame(a), 100) + whole_blocks(a, 100) +
                                         whole_blocks(a, 100));
  // Names are padded to the longest one, so i.gz has one more space after it than f.zst.
  for (const std::string row : {"f.zst  zstd  ", "g.lz4  plain (lz4 not asked for)  ", "h.dat  plain  ", "i.gz   gzip  "})
    EXPECT_NE(run.err.find(row), std::string::npos) << row << " in\n" << run.err;
  // Uses both spellings of the options. j.XZ was not written, so its kind must come from the name
  // alone.
  const ProcessRun kinds = run_process({DISC_HOST_PATH, "-F", "zstd", "-k", "f.zst", "--kind", "g.lz4", "-k", "i.gz",
                                        "-k", "h.dat", "-k", "j.XZ"});
  EXPECT_EQ(kinds.status, 0);
  EXPECT_EQ(kinds.err,
            "kind f.zst: zstd\nkind g.lz4: plain (lz4 not asked for)\nkind i.gz: gzip\nkind h.dat: plain\n"
            "kind j.XZ: plain (xz not asked for)\n");
}
#endif

// Files made by the formats' own tools, as users have them: read in blocks
// of every size, serial and read ahead (the suite runs twice), they give
// exactly what the tool itself decompresses.  The tools are among the
// packages the tests need.
TEST_F(FormatsTest, FilesMadeByTheToolsGiveWhatTheToolsDecompress) {
  write_file("a.dat", event_data(300000, 21));
  write_file("b.dat", event_data(70000, 22));
  // The commands run in a shell with the names relative, so they must share the working directory
  // that write_file uses.
  struct Tool {
    bool built;            // the module has the format's library
    const char* name;      // the file made
    const char* make;      // how the tool makes it
    const char* unmake;    // how the tool decompresses it to standard output
  };
  // The last entry keeps the array from being empty in a build with none of the libraries; the
  // loop skips it.
  const Tool tools[] = {
#ifdef DISC_HAVE_ZSTD
      {true, "f.zst", "zstd -q -c a.dat > f.zst", "zstd -q -dc f.zst"},
      {true, "f.zst", "zstd -q -19 -c a.dat > f.zst", "zstd -q -dc f.zst"},
      {true, "f.zst", "zstd -q --long=31 -c a.dat > f.zst", "zstd -q -dc --long=31 f.zst"},
      {true, "f.zst", "zstd -q -c a.dat > f.zst && zstd -q -3 -c b.dat >> f.zst", "zstd -q -dc f.zst"},
#endif
#ifdef DISC_HAVE_XZ
      {true, "f.xz", "xz -c a.dat > f.xz", "xz -dc f.xz"},
      {true, "f.xz", "xz -T2 --block-size=65536 -c a.dat > f.xz", "xz -dc f.xz"},
#endif
#ifdef DISC_HAVE_BZIP2
      {true, "f.bz2", "bzip2 -c a.dat > f.bz2", "bzip2 -dc f.bz2"},
      {true, "f.bz2", "bzip2 -1 -c a.dat > f.bz2 && bzip2 -c b.dat >> f.bz2", "bzip2 -dc f.bz2"},
#endif
#ifdef DISC_HAVE_LZ4
      {true, "f.lz4", "lz4 -q -c a.dat > f.lz4", "lz4 -q -dc f.lz4"},
      {true, "f.lz4", "lz4 -q -l -c a.dat > f.lz4", "lz4 -q -dc f.lz4"},
#endif
      {false, "", "", ""},
  };
  for (const Tool& tool : tools) {
    if (!tool.built) continue;
    SCOPED_TRACE(tool.make);
    ASSERT_EQ(std::system(tool.make), 0) << "the tool is among the packages the tests need (make deps)";
    ASSERT_EQ(std::system((std::string(tool.unmake) + " > expected.dat").c_str()), 0);
    const std::string file = read_file(tool.name), expected = read_file("expected.dat");
    // Guards against a tool that succeeds but writes little or nothing, which would make the
    // comparison below prove nothing.
    ASSERT_GT(expected.size(), 200000u);
    for (const int blocksize : {1, 512, 65536}) {
      SCOPED_TRACE(blocksize);
      const ModuleRun run = read_as(tool.name, file, blocksize);
      EXPECT_TRUE(run.data() == whole_blocks(expected, static_cast<size_t>(blocksize)) + kAfter);
      EXPECT_EQ(run.out, msg::opened(tool.name) + msg::opened("after.dat"));
    }
  }
}

// Extensions match in lower or upper case but not mixed, as .Zst shows. A later dot hides an
// earlier one, so run.zst.dat has no format, while the last dot of a.xz/run is in the directory's
// name and still counts. A name without a dot, such as zst, has none, and neither has .gz, which
// is not one of these formats.
TEST(FormatNames, TheLastExtensionTellsTheFormat) {
  using disc::Format;
  const struct {
    const char* name;
    Format format;
  } cases[] = {
      {"run.zst", Format::kZstd},  {"run.ZST", Format::kZstd},      {"run.zstd", Format::kZstd},
      {"run.Zst", Format::kNone},  {"run.zs", Format::kNone},       {"run.tar.xz", Format::kXz},
      {"run.XZ", Format::kXz},     {"run.x", Format::kNone},        {"run.bz2", Format::kBzip2},
      {"run.bz", Format::kNone},   {"run.lz4", Format::kLz4},       {"run.LZ4", Format::kLz4},
      {"run.lz", Format::kNone},   {"run.zst.dat", Format::kNone},  {"a.xz/run", Format::kXz},
      {"zst", Format::kNone},      {"run.gz", Format::kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(disc::format_marked(c.name), c.format) << c.name;
}

}  // namespace
}  // namespace disc_test
