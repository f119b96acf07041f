// The parallel decoder's output lent through the gzip reader: a caller
// may hold what it was lent while it reads on.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "gzip/open_reader.h"
#include "gzip/parallel/parallel_inflate.h"
#include "test_support.h"

namespace disc_test {
namespace {

#ifdef DISC_HAVE_ISAL
// A caller that gives nothing back until the end gets every byte, decoded
// in parallel to the member's end: once a few chunks are kept for their
// loans, the rest is given to be copied, and the other chunks are decoded
// into again.  (Were every chunk kept, none would be left to decode into,
// and decoding would go on in order.)
TEST(LendingBoundTest, ReadingGoesOnWhileEveryViewIsHeld) {
  ScratchDir dir;
  const std::string data = event_data(12 << 20, 61);
  dir.write("big.gz", gzip(data));
  disc::ParallelSettings settings;
  settings.pace = disc::ParallelPace::kAlways;
  settings.chunk = 512 << 10;
  settings.output = 2 << 20;
  disc::set_parallel_settings(settings);
  for (int threads : {disc::kMinParallelThreads, 8}) {
    SCOPED_TRACE(threads);
    const disc::ParallelCounts before = disc::parallel_counts();
    disc::PlainFile plain("big.gz", nullptr, 0);
    ASSERT_TRUE(plain);
    std::unique_ptr<disc::Reader> reader = disc::open_reader(plain, true, disc::GzipReader::kIsal, threads);
    ASSERT_TRUE(reader);
    std::string got;
    std::vector<std::pair<const char*, size_t>> held;
    size_t copied_after_a_loan = 0;
    std::string chunk(1 << 20, '\0');
    for (;;) {
      const char* view = nullptr;
      size_t n = reader->lend(chunk.size(), &view);
      if (view) {
        got.append(view, n);
        held.emplace_back(view, n);
        continue;
      }
      const size_t want = n ? n : chunk.size();
      n = reader->read(&chunk[0], want);
      got.append(chunk.data(), n);
      if (!held.empty()) copied_after_a_loan += n;
      if (n < want) break;
    }
    EXPECT_EQ(reader->error(), nullptr);
    EXPECT_TRUE(got == data) << got.size() << " bytes, not the data's " << data.size();
    EXPECT_FALSE(held.empty());
    EXPECT_GT(copied_after_a_loan, 0u);
    const disc::ParallelCounts after = disc::parallel_counts();
    EXPECT_GT(after.chained, before.chained);
    EXPECT_EQ(after.in_order, before.in_order) << "decoding went on in order";
    for (const auto& view : held) reader->give_back(view.first, view.second);
  }
  disc::set_parallel_settings({});
}
#endif

}  // namespace
}  // namespace disc_test
