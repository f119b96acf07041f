// The unit pool over units of a made-up format, whose decoder counts its
// calls: a stop gives out every unit the workers took (none is decoded
// for nothing), a limit on the units taken ahead holds, and a unit whose
// output is on loan keeps its buffer until it is given back.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "formats/unit_pool.h"
#include "test_support.h"

namespace disc_test {
namespace {

constexpr off_t kUnitBytes = 100;     // each unit's bytes in the file
constexpr size_t kUnitOutput = 4096;  // ... and its output: its number, in every byte
constexpr int kUnits = 40;
constexpr int kThreads = 3;

std::atomic<int> decodes{0};

class CountedUnits final : public disc::UnitFormat {
 public:
  bool find(int, off_t at, off_t file_size, disc::Unit* unit) const override {
    if (at + kUnitBytes > file_size) return false;
    unit->begin = at;
    unit->end = at + kUnitBytes;
    return true;
  }
  std::unique_ptr<disc::UnitDecoder> make_decoder(int, off_t) const override {
    return std::unique_ptr<disc::UnitDecoder>(new Decoder);
  }

 private:
  struct Decoder final : disc::UnitDecoder {
    bool decode(const disc::Unit& unit, const unsigned char*, disc::UnitBuffer& out, size_t, disc::Unit*) override {
      if (!out.reserve(kUnitOutput)) return false;
      std::memset(out.data(), static_cast<int>(unit.begin / kUnitBytes), kUnitOutput);
      out.resize(kUnitOutput);
      decodes.fetch_add(1);
      return true;
    }
  };
};

class UnitPoolTest : public ::testing::Test {
 protected:
  UnitPoolTest() {
    write_file("units", std::string(static_cast<size_t>(kUnits * kUnitBytes), 'u'));
    fd_ = open("units", O_RDONLY | O_CLOEXEC);
    decodes = 0;
    format_.find(fd_, 0, kUnits * kUnitBytes, &first_);
    pool_ = disc::UnitPool::start(format_, fd_, kUnits * kUnitBytes, first_, kThreads, kThreads, 1 << 20);
  }
  ~UnitPoolTest() override {
    pool_.reset();
    close(fd_);
  }
  // Waits (`ms` at most) until the workers have decoded `count` units.
  static bool decoded(int count, int ms = 1000) {
    for (int i = 0; i < ms && decodes.load() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return decodes.load() >= count;
  }

  ScratchDir dir;
  int fd_ = -1;
  CountedUnits format_;
  disc::Unit first_;
  std::unique_ptr<disc::UnitPool> pool_;
};

TEST_F(UnitPoolTest, StopGivesOutTheUnitsTakenThenGoesOnInOrder) {
  ASSERT_TRUE(pool_);
  ASSERT_EQ(pool_->next().kind, disc::UnitPool::Kind::kData);
  ASSERT_TRUE(decoded(kThreads + 2)) << "the workers decode ahead";
  pool_->stop();
  int given = 1;
  disc::UnitPool::Piece piece;
  while ((piece = pool_->next()).kind == disc::UnitPool::Kind::kData) {
    EXPECT_EQ(piece.data[0], given);
    ++given;
  }
  ASSERT_EQ(piece.kind, disc::UnitPool::Kind::kInOrder);
  EXPECT_GT(given, kThreads + 1);
  EXPECT_EQ(piece.at, given * kUnitBytes) << "one decoder goes on after the last unit given";
  EXPECT_EQ(piece.skip, 0u);
  EXPECT_EQ(decodes.load(), given) << "units decoded and dropped";
}

TEST_F(UnitPoolTest, LimitAheadHoldsTheWorkersBackUntilLifted) {
  ASSERT_TRUE(pool_);
  constexpr int kSlots = kThreads + 6;  // the pool's: one given out, one ready, one found, four ahead
  ASSERT_TRUE(decoded(kSlots));
  pool_->limit_ahead(2);
  for (int given = 0; given < 5; ++given) ASSERT_EQ(pool_->next().data[0], given);
  EXPECT_FALSE(decoded(kSlots + 1, 100)) << "units taken past the limit";
  pool_->limit_ahead(0);
  EXPECT_TRUE(decoded(kSlots + 4)) << "the limit not lifted";
}

TEST_F(UnitPoolTest, OutputOnLoanKeepsItsBufferUntilGivenBack) {
  ASSERT_TRUE(pool_);
  disc::UnitPool::Piece piece = pool_->next();
  ASSERT_EQ(piece.kind, disc::UnitPool::Kind::kData);
  const unsigned char* lent = piece.data;
  pool_->lend(kUnitOutput);
  EXPECT_EQ(pool_->lent_out(), kUnitOutput);
  // The consumer goes on, and the workers as far as they can: without the
  // loan, they would soon decode into the first unit's buffer again.
  int given = 1;
  for (; given <= kThreads; ++given) {
    piece = pool_->next();
    ASSERT_EQ(piece.kind, disc::UnitPool::Kind::kData);
    EXPECT_EQ(piece.data[0], given);
  }
  EXPECT_FALSE(decoded(kUnits, 200)) << "the workers went past the unit on loan";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(lent), kUnitOutput), std::string(kUnitOutput, '\0'));
  EXPECT_TRUE(pool_->give_back(lent, kUnitOutput));
  EXPECT_FALSE(pool_->give_back(reinterpret_cast<const unsigned char*>("x"), 1)) << "not the pool's";
  EXPECT_EQ(pool_->lent_out(), 0u);
  while ((piece = pool_->next()).kind == disc::UnitPool::Kind::kData) {
    EXPECT_EQ(piece.data[0], given);
    ++given;
  }
  EXPECT_EQ(piece.kind, disc::UnitPool::Kind::kEnd);
  EXPECT_EQ(given, kUnits);
}

}  // namespace
}  // namespace disc_test
