#include "gzip/parallel/crc_before.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

namespace disc {
namespace {

uint32_t crc_of(const std::vector<unsigned char>& data, size_t size) {
  return static_cast<uint32_t>(crc32(0L, data.data(), static_cast<uInt>(size)));
}

// Going back over the last bytes gives the CRC-32 of what came before, for
// every split of data with every byte value, long runs and random bytes.
TEST(Crc32Before, UndoesTheBytesAfter) {
  std::vector<unsigned char> data(70000);
  std::mt19937 random(7);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = i < 256 ? static_cast<unsigned char>(i) : i < 40000 ? static_cast<unsigned char>(random()) : 0xff;
  const uint32_t whole = crc_of(data, data.size());
  for (size_t before : {size_t{0}, size_t{1}, size_t{255}, size_t{256}, size_t{4097}, size_t{39999}, size_t{69999},
                        data.size()}) {
    SCOPED_TRACE(before);
    EXPECT_EQ(crc32_before(whole, data.data() + before, data.size() - before), crc_of(data, before));
  }
}

}  // namespace
}  // namespace disc
