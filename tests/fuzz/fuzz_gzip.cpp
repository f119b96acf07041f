// Any bytes as a gzip-named data file (the first byte picks the block
// size).  Every block must be the corresponding whole block of what zlib's
// own gzread loop yields from the same bytes, and damage that zlib reports
// must be reported with the read-error message.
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
  const disc_fuzz::Delivery delivery = disc_fuzz::deliver(0, bytes.size() * 1032 / blocksize + 1);
  if (delivery.data != ref.blocks) disc_fuzz::fail("blocks other than zlib's", delivery.out);

  namespace msg = disc_test::msg;
  std::string expected;
  if (bytes.empty())
    expected = msg::empty("f.gz");
  else
    expected = msg::opened("f.gz") + (ref.error.empty() ? "" : msg::read_error("f.gz", ref.error));
  if (delivery.out != expected) disc_fuzz::fail("messages other than zlib's verdict gives", delivery.out);
  return 0;
}
