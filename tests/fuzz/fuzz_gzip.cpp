// Any bytes as a gzip-named data file (the first byte picks the block
// size).  With the zlib reader, every block must be the corresponding whole
// block of what zlib's own gzread loop yields from the same bytes, and
// damage that zlib reports must be reported with the read-error message.
// The ISA-L reader, where built, must read as the zlib reader does.
#include <cstdint>
#include <string>

#include "fuzz_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static disc_test::ScratchDir dir;
  if (size == 0) return 0;
  static const int kSizes[] = {1, 7, 512, 4096, 16384, 65536};
  const int blocksize = kSizes[data[0] % 6];
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  dir.write("f.gz", bytes);
  dir.write("disc.info", "1 f.gz " + std::to_string(blocksize));

  const disc_test::ZlibRead ref = disc_test::zlib_reference("f.gz", blocksize);
  const size_t max_blocks = bytes.size() * 1032 / blocksize + 1;  // deflate expands 1032 times at most
  const disc_fuzz::Delivery delivery = disc_fuzz::deliver(0, max_blocks, disc::GzipReader::kZlib);
  if (delivery.data != ref.blocks) disc_fuzz::fail("blocks other than zlib's", delivery.out);

  namespace msg = disc_test::msg;
  std::string expected;
  if (bytes.empty())
    expected = msg::empty("f.gz");
  else
    expected = msg::opened("f.gz") + (ref.error.empty() ? "" : msg::read_error("f.gz", ref.error));
  if (delivery.out != expected) disc_fuzz::fail("messages other than zlib's verdict gives", delivery.out);

  if (disc::kDefaultGzipReader == disc::GzipReader::kIsal) {
    const disc_fuzz::Delivery isal = disc_fuzz::deliver(0, max_blocks, disc::GzipReader::kIsal);
    const std::string disagreement =
        disc_test::isal_disagreement(delivery.out, delivery.data, isal.out, isal.data, "f.gz", 0);
    if (!disagreement.empty()) disc_fuzz::fail("the ISA-L reader reads otherwise", disagreement);
  }
  return 0;
}
