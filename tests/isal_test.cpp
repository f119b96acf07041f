// The ISA-L gzip reader against zlib's: the same bytes give the same
// blocks and the same messages.  Where a file is damaged, both report a
// read error on it and agree on every block that both deliver (how much
// comes before the damage is found depends on each decoder's buffering).
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace disc_test {
namespace {

using disc::GzipReader;

// One gzip member with every optional header field, the header CRC too.
std::string gzip_with_header_fields(const std::string& data) {
  z_stream stream{};
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  static unsigned char extra[] = "XY\x04\x00test";
  gz_header header{};
  header.extra = extra;
  header.extra_len = sizeof extra - 1;
  header.name = reinterpret_cast<Bytef*>(const_cast<char*>("run7.dat"));
  header.comment = reinterpret_cast<Bytef*>(const_cast<char*>("a comment"));
  header.hcrc = 1;
  deflateSetHeader(&stream, &header);
  std::string out(deflateBound(&stream, data.size()) + 256, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Runs both readers over `bytes` as f.gz, followed by a plain entry, and
// holds the ISA-L reader to zlib's.  True when zlib reported damage.
bool expect_same_reading(const std::string& bytes, int blocksize) {
  write_file("f.gz", bytes);
  write_file("after.dat", std::string(64, 'a'));
  write_file("disc.info", "2 f.gz " + std::to_string(blocksize) + " after.dat 64");
  const ModuleRun zlib = run_in_process(0, "disc.info", GzipReader::kZlib);
  const ModuleRun isal = run_in_process(0, "disc.info", GzipReader::kIsal);
  EXPECT_EQ(isal_disagreement(zlib.out, zlib.data(), isal.out, isal.data(), "f.gz", 64), "");
  return zlib.out.find("get_block : Read error on f.gz: ") != std::string::npos;
}

class IsalTest : public ::testing::Test {
 protected:
  ScratchDir dir;
};

TEST_F(IsalTest, CleanFilesReadTheSame) {
  const std::string a = event_data(300000, 1), b = event_data(5000, 2);
  const std::string cases[] = {
      gzip(a),
      gzip(a) + gzip(b) + gzip(""),
      gzip(b) + "trailing bytes that are not gzip",
      gzip(b) + "\x1f",
      gzip_with_header_fields(a),
      a,  // not gzip: passed through
      "\x1f",
      std::string(1 << 20, '\0'),
  };
  for (const std::string& bytes : cases) {
    for (const int blocksize : {1, 512, 16384, 65536}) {
      SCOPED_TRACE(std::to_string(bytes.size()) + " bytes, blocks of " + std::to_string(blocksize));
      EXPECT_FALSE(expect_same_reading(bytes, blocksize));
    }
  }
}

TEST_F(IsalTest, DamageIsReportedWithZlibsReasons) {
  const std::string data = event_data(100000, 3);
  const std::string member = gzip(data), fields = gzip_with_header_fields(data);
  const struct {
    const char* what;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"truncated in the header", member.substr(0, 5), "unexpected end of file"},
      {"truncated in the data", member.substr(0, member.size() / 2), "unexpected end of file"},
      {"truncated in the trailer", member.substr(0, member.size() - 4), "unexpected end of file"},
      {"a second member truncated", member + member.substr(0, 20), "unexpected end of file"},
      {"bad check value", with_byte(member, member.size() - 6, 0x33), "incorrect data check"},
      {"bad length", with_byte(member, member.size() - 1, 0x7f), "incorrect length check"},
      {"unknown method", with_byte(member, 2, 7), "unknown compression method"},
      {"reserved flags", with_byte(member, 3, static_cast<char>(0x80)), "unknown header flags set"},
      {"bad header check value", with_byte(fields, fields.find("run7") + 1, 'X'), "header crc mismatch"},
      {"reserved block type", with_byte(member, 10, static_cast<char>(0x07)), "invalid block type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const int blocksize : {512, 16384}) {
      EXPECT_TRUE(expect_same_reading(c.bytes, blocksize));
      const ModuleRun isal = run_in_process(0, "disc.info", GzipReader::kIsal);
      EXPECT_NE(isal.out.find(std::string("get_block : Read error on f.gz: ") + c.reason + "\a\n"), std::string::npos)
          << isal.out;
    }
  }
}

TEST_F(IsalTest, CorpusAndMutationsReadTheSame) {
  std::vector<std::string> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(DISC_GZIP_CORPUS))
    seeds.push_back(read_file(entry.path()).substr(1));  // the first byte picks a block size
  const std::string a = event_data(40000, 4), b = event_data(3000, 5);
  seeds.push_back(gzip(a) + gzip(b));
  seeds.push_back(gzip_with_header_fields(b) + "garbage");
  for (const std::string& seed : seeds) expect_same_reading(seed, 512);

  std::mt19937 random(20261222);
  auto below = [&random](size_t n) { return n ? std::uniform_int_distribution<size_t>(0, n - 1)(random) : 0; };
  int damaged = 0;
  constexpr int kMutations = 3000;
  for (int i = 0; i < kMutations; ++i) {
    std::string bytes = seeds[below(seeds.size())];
    switch (below(5)) {
      case 0: bytes[below(bytes.size())] ^= static_cast<char>(1 << below(8)); break;
      case 1: bytes[below(bytes.size())] = static_cast<char>(below(256)); break;
      case 2: bytes.resize(below(bytes.size())); break;
      case 3: bytes.insert(below(bytes.size()), std::string(1 + below(8), static_cast<char>(below(256)))); break;
      case 4: bytes.erase(below(bytes.size()), 1 + below(8)); break;
    }
    if (bytes.empty()) continue;
    SCOPED_TRACE("mutation " + std::to_string(i));
    const int sizes[] = {1, 512, 4096, 16384};
    damaged += expect_same_reading(bytes, sizes[below(4)]);
    if (::testing::Test::HasFailure()) break;  // one broken case is enough to read
  }
  EXPECT_GT(damaged, kMutations / 4);  // the mutations do reach the damage paths
}

}  // namespace
}  // namespace disc_test
