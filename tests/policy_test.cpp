// When a member goes to the threads, on the measured path that every
// real host takes: one decoder's rate and the input's reads measured in
// order, judged by the thread budget over made-up facts.
#include <gtest/gtest.h>

#include <vector>

#include "format_fixtures.h"
#include "test_support.h"

#include "base/tuning.h"
#include "budget/host_pace.h"
#include "budget/thread_budget.h"
#include "budget/parallel_policy.h"
#include "formats/formats.h"
#include "io/reader.h"

namespace disc_test {
namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kMs = 1000000;

class PolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pace.ring_warm = true;
    budget.watch_host(&pace);
    facts.usable_cpus = 15;
    facts.free_cpus = 15;
    facts.host_ns_per_mib = 1 * kMs;  // three times as fast as the decoder below
    budget.use_facts(&facts);
    policy.set_threads(8);
    policy.set_budget(&budget);
  }
  // `mib` of output decoded in order at 3 ms per MiB, from as many MiB
  // of the file read in `read_ns_per_mib` each.
  void in_order(uint64_t mib, uint64_t read_ns_per_mib = 0) {
    for (uint64_t i = 0; i < mib; ++i) policy.decoded_in_order(kMiB, 3 * kMs, read_ns_per_mib, kMiB);
  }

  disc::HostPace pace;
  disc::BudgetFacts facts;
  disc::ThreadBudget budget;
  disc::ParallelPolicy policy;
};

TEST_F(PolicyTest, ThreadsStartOnceOneDecodersRateIsKnown) {
  policy.new_member(true, false);
  in_order(1);  // the member's first MiB is not measured
  EXPECT_EQ(policy.threads_to_start(4), 0);
  in_order(1);
  EXPECT_EQ(policy.threads_to_start(8), 0);  // 1 MiB measured, 2 needed
  in_order(1);
  EXPECT_EQ(policy.threads_to_start(12), 8);
  facts.usable_cpus = 4;  // a quota: one CPU stays the host's
  EXPECT_EQ(policy.threads_to_start(13), 3);
  facts.host_ns_per_mib = 2500 * 1000;  // the host only a little faster
  EXPECT_EQ(policy.threads_to_start(14), 0);
}

// A slow decoder (xz, bzip2) is measured from its first output, the ring
// cold, and over time rather than megabytes.
TEST_F(PolicyTest, SlowDecoderIsMeasuredFromItsFirstFills) {
  pace.ring_warm = false;
  facts.host_ns_per_mib = 5 * kMs;
  policy.new_member(true, false);
  for (int fill = 0; fill < 3; ++fill) policy.decoded_in_order(kMiB / 8, 5 * kMs, 0, kMiB / 8);  // 40 ms per MiB
  EXPECT_EQ(policy.threads_to_start(3), 0);  // 15 ms measured
  policy.decoded_in_order(kMiB / 8, 5 * kMs, 0, kMiB / 8);
  EXPECT_EQ(policy.threads_to_start(4), 8);
  facts.host_ns_per_mib = 1 * kMs;
  disc::ParallelPolicy fast;  // a fast one waits for the ring, and for 2 MiB past the first
  fast.set_threads(8);
  fast.set_budget(&budget);
  fast.new_member(true, false);
  for (int fill = 0; fill < 64; ++fill) fast.decoded_in_order(kMiB / 8, 3 * kMs / 8, 0, kMiB / 8);
  EXPECT_EQ(fast.threads_to_start(64), 0);  // 8 MiB, the ring cold
  pace.ring_warm = true;
  for (int fill = 0; fill < 15; ++fill) fast.decoded_in_order(kMiB / 8, 3 * kMs / 8, 0, kMiB / 8);
  EXPECT_EQ(fast.threads_to_start(79), 0);  // under 2 MiB measured (and under 20 ms)
  fast.decoded_in_order(kMiB / 8, 3 * kMs / 8, 0, kMiB / 8);
  EXPECT_EQ(fast.threads_to_start(80), 8);
}

// A member known to split goes to the threads at its first fill, before
// anything is measured; the threads' own decoding measures one decoder,
// and a host then found short of the bar for starting takes them back.
TEST_F(PolicyTest, MemberKnownToSplitStartsAtOnceAndIsJudgedOnceMeasured) {
  facts.host_ns_per_mib = 0;
  policy.new_member(true, false, true);
  EXPECT_EQ(policy.threads_to_start(0), 8);
  EXPECT_TRUE(policy.keep_parallel(1));
  // The host within the margin for starting (going on, it would be kept)
  // of one decoder's 3 ms per MiB, the fastest of a unit per thread.
  facts.host_ns_per_mib = 2200 * 1000;
  EXPECT_TRUE(policy.keep_parallel(2));
  for (int unit = 0; unit < 7; ++unit) policy.decoded_by_one_thread(8 * kMiB, (unit ? 40 : 24) * kMs);
  EXPECT_TRUE(policy.keep_parallel(3)) << "judged before each thread has timed a unit";
  policy.decoded_by_one_thread(8 * kMiB, 48 * kMs);
  EXPECT_FALSE(policy.keep_parallel(4));
  in_order(64);
  EXPECT_EQ(policy.threads_to_start(300), 0);  // measured now: no longer at once
  facts.host_ns_per_mib = 1 * kMs;
  EXPECT_EQ(policy.threads_to_start(301), 8);
  // Not known to split, or read from the device: measured first.
  facts.host_ns_per_mib = 0;
  const struct {
    const char* what;
    bool from_device, splits;
  } others[] = {{"not known to split", false, false}, {"from the device", true, true}};
  for (const auto& o : others) {
    disc::ParallelPolicy other;
    other.set_threads(8);
    other.set_budget(&budget);
    other.new_member(true, o.from_device, o.splits);
    EXPECT_EQ(other.threads_to_start(0), 0) << o.what;
  }
}

TEST_F(PolicyTest, InputSlowerThanOneDecoderStartsNoThreads) {
  const uint64_t window = disc::kInputWindow / kMiB;
  policy.new_member(true, false);
  in_order(3, 1 * kMs);  // reads a third of the time: the input is the bottleneck once measured
  EXPECT_EQ(policy.threads_to_start(12), 8);
  in_order(window, 1 * kMs);
  EXPECT_EQ(policy.threads_to_start(200), 0);
  // A member whose bytes come from the device waits for the window.
  disc::ParallelPolicy cold;
  cold.set_threads(8);
  cold.set_budget(&budget);
  cold.new_member(true, true);
  for (uint64_t i = 0; i <= window; ++i) {  // the first MiB is not measured
    EXPECT_EQ(cold.threads_to_start(static_cast<unsigned>(4 * i)), 0) << i << " MiB";
    cold.decoded_in_order(kMiB, 3 * kMs, 0, kMiB);
  }
  EXPECT_EQ(cold.threads_to_start(static_cast<unsigned>(4 * window + 4)), 8);
}

TEST_F(PolicyTest, ThreadsNoFasterThanOneDecoderAreGivenUpForTheMember) {
  policy.new_member(true, false);
  in_order(3);
  ASSERT_EQ(policy.threads_to_start(12), 8);
  // Past the warm-up, the threads at 2.9 ms per MiB: not 85 % of 3 ms.
  const uint64_t warm_up = disc::kWarmUp * 8 / kMiB, measured = disc::kParallelMeasured / kMiB;
  unsigned fill = 12;
  for (uint64_t i = 0; i <= warm_up + measured; ++i, fill += 4) {
    policy.decoded_in_parallel(kMiB, 2900 * 1000);
    if (!policy.keep_parallel(fill)) break;
  }
  EXPECT_FALSE(policy.keep_parallel(fill));
  in_order(64);
  EXPECT_EQ(policy.threads_to_start(fill + 256), 0);  // given up for this member
  policy.new_member(true, false);                      // the next one may go
  in_order(3);
  EXPECT_EQ(policy.threads_to_start(12), 8);
}

// A file that is read in order only (one zstd frame, one xz block, one
// lz4 frame, a bzip2 file too small to split) still tells the budget one
// decoder's pace: entries decoded ahead go by it, and without it a list of
// such files would never be decoded ahead.
TEST_F(PolicyTest, FilesReadInOrderOnlyTellTheBudgetOneDecodersPace) {
  struct Case {
    disc::Format format;
    std::string (*encode)(const std::string&);
  };
  std::vector<Case> cases;
#ifdef DISC_HAVE_ZSTD
  cases.push_back({disc::Format::kZstd, [](const std::string& d) { return zstd_frame(d); }});
#endif
#ifdef DISC_HAVE_XZ
  cases.push_back({disc::Format::kXz, [](const std::string& d) { return xz_stream(d); }});
#endif
#ifdef DISC_HAVE_BZIP2
  cases.push_back({disc::Format::kBzip2, [](const std::string& d) { return bzip2_stream(d); }});
#endif
#ifdef DISC_HAVE_LZ4
  cases.push_back({disc::Format::kLz4, [](const std::string& d) { return lz4_frame(d); }});
#endif
  ScratchDir dir;
  const std::string data = event_data(6 << 20, 71);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format));
    disc::ThreadBudget fresh;
    fresh.watch_host(&pace);
    dir.write("entry", c.encode(data));
    disc::PlainFile plain((dir.path() + "/entry").c_str(), nullptr, 0);
    ASSERT_TRUE(plain);
    std::unique_ptr<disc::Reader> reader = disc::open_format_reader(c.format, plain, 8);
    ASSERT_TRUE(reader);
    reader->set_budget(&fresh);
    std::string out(1 << 20, '\0');
    size_t total = 0;
    while (const size_t got = reader->read(&out[0], out.size())) total += got;
    EXPECT_EQ(total, data.size());
    EXPECT_GT(fresh.decoder_ns_per_mib(), 0u);
  }
}

}  // namespace
}  // namespace disc_test
