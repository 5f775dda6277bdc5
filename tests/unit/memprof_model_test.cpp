// The memory profiler against models written here: the gap sequence of the
// seeded generator (an independent transcription of the generator, the
// logarithm approximation and the gap formula, compared gap by gap with the
// runtime's), and the statistics of a sampled run (the sample count against
// binomial bounds, and every tracked block's reports checked against the
// life a block can have: allocated, promoted at most once and only from the
// minor heap, dead exactly once and through the callback that matches where
// it died).
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gc/memprof.h"
#include "gc/verify.h"
#include "interp_harness.h"
#include "vesk/alloc.h"

extern "C" value vesk_make_vect(value len, value init);

namespace {

// ---- The generator, from its description ----

// 64 xoshiro128+ lanes seeded from splitmix64(42), two outputs per lane.
class GapModel {
 public:
  explicit GapModel(double lambda) : scale_(geom_scale(lambda))
  {
    uint64_t x = 42;
    for (int i = 0; i < lanes; i++) {
      uint64_t t = splitmix64(&x);
      s_[0][i] = uint32_t(t & 0xFFFFFFFFu);
      s_[1][i] = uint32_t(t >> 32);
      t = splitmix64(&x);
      s_[2][i] = uint32_t(t & 0xFFFFFFFFu);
      s_[3][i] = uint32_t(t >> 32);
    }
  }

  uint32_t next()
  {
    if (pos_ == lanes) {
      for (int i = 0; i < lanes; i++) batch_[i] = gap_of(advance(i));
      pos_ = 0;
    }
    return batch_[pos_++];
  }

 private:
  static constexpr int lanes = 64;

  static uint64_t splitmix64(uint64_t *x)
  {
    *x += 0x9E3779B97F4A7C15ull;
    uint64_t z = *x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  // 1 / log1p(-lambda) rounded to single precision; 0 at lambda 1. A value
  // beyond the single range rounds to an infinity (the conversion is done
  // by hand where the language leaves it undefined).
  static float geom_scale(double lambda)
  {
    if (lambda == 1.0) return 0.0f;
    double d = 1.0 / std::log1p(-lambda);
    // Halfway between FLT_MAX and the next power of two: from there on,
    // round to nearest gives infinity.
    const double overflow = double(FLT_MAX) + std::ldexp(1.0, 103);
    if (d <= -overflow) return -INFINITY;
    if (d < -double(FLT_MAX)) return -FLT_MAX;
    return float(d);
  }

  // The lane's output, then its xoshiro128+ step.
  uint32_t advance(int i)
  {
    uint32_t &a = s_[0][i], &b = s_[1][i], &c = s_[2][i], &d = s_[3][i];
    uint32_t out = a + d;
    uint32_t t = b << 9;
    c ^= a;
    d ^= b;
    b ^= c;
    a ^= d;
    c ^= t;
    d = (d << 11) | (d >> 21);
    return out;
  }

  // Every value is a single-precision float, each operation rounded to
  // single precision: r is taken to a float and 0.5 added; the exponent
  // field and the mantissa (as a number in [1, 2)) give ln((r + 0.5) / 2^32)
  // by the cubic; B = 1 + log x scale. A NaN or a B of 2^30 or more is the
  // largest gap, a B below 1 the gap 1, otherwise B truncated.
  uint32_t gap_of(uint32_t r) const
  {
    volatile float u = float(r);
    u = u + 0.5f;
    float uf = u;
    uint32_t bits;
    std::memcpy(&bits, &uf, sizeof bits);
    float exponent = float(int(bits >> 23));
    uint32_t unit_bits = (bits & 0x7FFFFFu) | (127u << 23);
    float x;
    std::memcpy(&x, &unit_bits, sizeof x);
    volatile float head = -111.701724334061f + 0.6931471805f * exponent;
    volatile float cubic = 0.107132064797f * x;
    cubic = cubic - 0.720478916626f;
    cubic = cubic * x;
    cubic = cubic + 2.104659476859f;
    cubic = cubic * x;
    volatile float log = head + cubic;
    volatile float b = log * scale_;
    b = 1.0f + b;
    float bv = b;
    if (std::isnan(bv) || bv >= 1073741824.0f) return 1073741823u;
    if (bv < 1.0f) return 1;
    return uint32_t(bv);
  }

  float scale_;
  uint32_t s_[4][lanes];
  uint32_t batch_[lanes];
  int pos_ = lanes;
};

struct GapCase {
  const char *name;
  double lambda;
};

TEST(MemprofModel, GapSequenceMatchesTheModel)
{
  lorv_test::start_interpreter();
  const GapCase cases[] = {
      {"every word", 1.0},
      {"half the words", 0.5},
      {"one in ten", 0.1},
      {"one in a hundred", 0.01},
      {"one in a thousand", 1e-3},
      {"one in ten thousand", 1e-4},
      {"one in a million", 1e-6},
      {"gaps straddling 2^30", 1e-9},
      {"gaps mostly past 2^30", 1e-12},
      {"scale past the float range", 1e-40},
      {"smallest normal double", 2.2250738585072014e-308},
      {"smallest subnormal double", 4.9406564584124654e-324},
  };
  constexpr int gap_count = 64 * 64;  // 64 batches: 4096 gaps
  for (const GapCase &c : cases) {
    SCOPED_TRACE(c.name);
    vesk_memprof_testing_reseed(c.lambda);
    GapModel model(c.lambda);
    int mismatches = 0;
    uint32_t smallest = UINT32_MAX, largest = 0;
    for (int k = 0; k < gap_count; k++) {
      uint32_t want = model.next();
      uint32_t got = vesk_memprof_testing_next_gap();
      smallest = std::min(smallest, want);
      largest = std::max(largest, want);
      if (got != want && mismatches++ < 5) ADD_FAILURE() << "gap " << k << ": " << got << ", the model gives " << want;
    }
    EXPECT_EQ(mismatches, 0);
    // The rates cover the formula's ranges: at 1 every gap is 1; tiny
    // rates reach the largest gap.
    if (c.lambda == 1.0) {
      EXPECT_EQ(largest, 1u);
    }
    if (c.lambda <= 1e-12) {
      EXPECT_EQ(largest, 1073741823u);
    }
    if (c.lambda == 1e-9) {
      EXPECT_LT(smallest, 1073741823u) << "some gaps are below the cap";
    }
  }
}

// ---- A sampled run, with every report checked ----

// What the callbacks have said about one tracked block.
struct tracked_block {
  int wosize;
  int n_samples;
  bool young;
  bool promoted = false;
  bool dead = false;
};

struct run_record {
  std::vector<tracked_block> blocks;
  std::vector<std::string> faults;
  uint64_t samples = 0;
  int checkpoint_alive_kept = -1;

  void fault(const std::string &what)
  {
    if (faults.size() < 10) faults.push_back(what);
  }
};
run_record record;

value report_allocation(value info, bool young)
{
  int n_samples = int(VESK_INTVAL(VESK_FIELD(info, 0)));
  int wosize = int(VESK_INTVAL(VESK_FIELD(info, 1)));
  int source = int(VESK_INTVAL(VESK_FIELD(info, 2)));
  if (n_samples < 1 || n_samples > wosize + 1)
    record.fault("a block of " + std::to_string(wosize) + " fields got " + std::to_string(n_samples) + " samples");
  if (source != 0) record.fault("source " + std::to_string(source) + " for an ordinary allocation");
  record.samples += uint64_t(n_samples);
  record.blocks.push_back({wosize, n_samples, young});
  return vesk_alloc_some(VESK_INT(vesk_intnat(record.blocks.size() - 1)));
}

value test_alloc_minor(value info) { return report_allocation(info, true); }
value test_alloc_major(value info) { return report_allocation(info, false); }

tracked_block *block_of(value id, const char *callback)
{
  vesk_intnat i = VESK_INTVAL(id);
  if (i < 0 || size_t(i) >= record.blocks.size()) {
    record.fault(std::string(callback) + " for an unknown block");
    return nullptr;
  }
  tracked_block *b = &record.blocks[size_t(i)];
  if (b->dead) record.fault(std::string(callback) + " for block " + std::to_string(i) + ", already dead");
  return b;
}

value test_promote(value id)
{
  tracked_block *b = block_of(id, "promotion");
  if (b != nullptr) {
    if (!b->young || b->promoted) record.fault("promotion of a block not in the minor heap");
    b->promoted = true;
  }
  return vesk_alloc_some(id);
}

value test_dealloc_minor(value id)
{
  tracked_block *b = block_of(id, "minor deallocation");
  if (b != nullptr) {
    if (!b->young || b->promoted) record.fault("minor deallocation of a block in the major heap");
    b->dead = true;
  }
  return VESK_UNIT;
}

value test_dealloc_major(value id)
{
  tracked_block *b = block_of(id, "major deallocation");
  if (b != nullptr) {
    if (b->young && !b->promoted) record.fault("major deallocation of a block never promoted");
    b->dead = true;
  }
  return VESK_UNIT;
}

// After a full major collection with the ring of kept blocks full: every
// block that lives is a kept one and was promoted.
value test_checkpoint(value unit)
{
  int alive_kept = 0;
  for (const tracked_block &b : record.blocks) {
    if (b.dead) continue;
    if (b.wosize != 3) record.fault("a block of " + std::to_string(b.wosize) + " fields outlived its last use");
    else if (!b.promoted) record.fault("a kept block that was never reported promoted");
    else alive_kept++;
  }
  record.checkpoint_alive_kept = alive_kept;
  return unit;
}

// The ring of kept blocks: 64 slots.
constexpr int ring_slots = 64;

// Global 12 the ring, 13 the iteration count, 14 the rate (a boxed float),
// 15 how often (a mask of the iteration number) a compaction runs.
// Per iteration: a 1-field block that dies at once; every 16th, a 3-field
// block kept in the ring until the ring comes round; every 1024th, an array
// of 300 fields from a primitive, in the major heap, dropped at once.
const char sampled_run[] = R"(
    MAKE_CLOSURE 0, dealloc_major
    PUSH
    MAKE_CLOSURE 0, dealloc_minor
    PUSH
    MAKE_CLOSURE 0, promote
    PUSH
    MAKE_CLOSURE 0, alloc_major
    PUSH
    MAKE_CLOSURE 0, alloc_minor
    ALLOC 5, 0
    PUSH
    LOAD_INT 4
    PUSH
    LOAD_GLOBAL 14
    EXT_CALL3 vesk_memprof_start
    LOAD_INT 0
    PUSH
loop:
    LOAD_SLOT0
    ALLOC1 0
    LOAD_INT 15
    PUSH
    LOAD_SLOT1
    INT_AND
    JUMP_IF_NE 0, no_keep
    LOAD_SLOT0
    PUSH
    PUSH
    ALLOC3 0
    PUSH
    LOAD_INT 4
    PUSH
    LOAD_SLOT2
    INT_SHRS
    PUSH
    LOAD_INT 63
    INT_AND
    PUSH
    LOAD_GLOBAL 12
    VEC_SET
no_keep:
    LOAD_INT 1023
    PUSH
    LOAD_SLOT1
    INT_AND
    JUMP_IF_NE 0, no_big
    LOAD_INT 0
    PUSH
    LOAD_INT 300
    EXT_CALL2 vesk_make_vect
no_big:
    LOAD_GLOBAL 15
    PUSH
    LOAD_SLOT1
    INT_AND
    JUMP_IF_NE 0, no_compaction
    LOAD_INT 0
    EXT_CALL1 vesk_gc_compaction
no_compaction:
    LOAD_SLOT0
    INT_ADD_IMM 1
    STORE_SLOT 0
    LOAD_GLOBAL 13
    PUSH
    LOAD_SLOT1
    INT_LT
    JUMP_IF loop
    DROP 1
    LOAD_INT 0
    EXT_CALL1 vesk_gc_full_major
    LOAD_INT 0
    EXT_CALL1 test_checkpoint
    LOAD_INT 0
    STORE_GLOBAL 12
    LOAD_INT 0
    EXT_CALL1 vesk_gc_full_major
    LOAD_INT 0
    EXT_CALL1 vesk_memprof_stop
    HALT
alloc_minor:
    LOAD_SLOT0
    EXT_CALL1 test_alloc_minor
    LEAVE 1
alloc_major:
    LOAD_SLOT0
    EXT_CALL1 test_alloc_major
    LEAVE 1
promote:
    LOAD_SLOT0
    EXT_CALL1 test_promote
    LEAVE 1
dealloc_minor:
    LOAD_SLOT0
    EXT_CALL1 test_dealloc_minor
    LEAVE 1
dealloc_major:
    LOAD_SLOT0
    EXT_CALL1 test_dealloc_major
    LEAVE 1
)";

struct RunCase {
  const char *name;
  double lambda;
  int iterations;  // a multiple of 1024
  int compaction_mask;
  int check_level;
};

TEST(MemprofModel, SampledRunReportsEveryBlockOnceAndSamplesAtTheRate)
{
  const RunCase cases[] = {
      // 2605 words per 1024 iterations: 3840 x 1024 iterations allocate
      // 10,003,200 words.
      {"ten million words at 0.01, compacting", 0.01, 3840 * 1024, (1 << 17) - 1, 0},
      {"every word", 1.0, 2 * 1024, 1023, 0},
      {"a collection at every allocation", 0.1, 4 * 1024, 1023, 2},
  };
  const lorv_test::primitive_map prims = {
      {"test_alloc_minor", reinterpret_cast<void *>(&test_alloc_minor)},
      {"test_alloc_major", reinterpret_cast<void *>(&test_alloc_major)},
      {"test_promote", reinterpret_cast<void *>(&test_promote)},
      {"test_dealloc_minor", reinterpret_cast<void *>(&test_dealloc_minor)},
      {"test_dealloc_major", reinterpret_cast<void *>(&test_dealloc_major)},
      {"test_checkpoint", reinterpret_cast<void *>(&test_checkpoint)},
  };
  for (const RunCase &c : cases) {
    SCOPED_TRACE(c.name);
    record = run_record();
    lorv_test::GlobalData data(4);
    lorv_test::Program program(sampled_run, prims);
    ASSERT_TRUE(program.ok());
    data.set(12, vesk_make_vect(VESK_INT(ring_slots), VESK_INT(0)));
    data.set(13, VESK_INT(c.iterations));
    data.set(14, vesk_copy_double(c.lambda));
    data.set(15, VESK_INT(c.compaction_mask));
    vesk_gc_check_level = c.check_level;
    value res = program.run();
    vesk_gc_check_level = 0;
    ASSERT_FALSE(VESK_IS_EXCEPTION_RESULT(res));

    for (const std::string &f : record.faults) ADD_FAILURE() << f;
    EXPECT_GT(record.checkpoint_alive_kept, 0) << "some kept blocks were sampled";
    EXPECT_LE(record.checkpoint_alive_kept, ring_slots) << "only the ring's blocks live at the checkpoint";
    size_t still_alive = 0;
    for (const tracked_block &b : record.blocks) still_alive += b.dead ? 0 : 1;
    EXPECT_EQ(still_alive, 0u) << "every block is reported dead once nothing holds it";

    // Words allocated while sampling: 2 per iteration, 4 more every 16th,
    // 301 every 1024th.
    double words = double(c.iterations) * 2 + double(c.iterations / 16) * 4 + double(c.iterations / 1024) * 301;
    double mean = words * c.lambda;
    double sigma = std::sqrt(words * c.lambda * (1 - c.lambda));
    EXPECT_NEAR(double(record.samples), mean, 5 * sigma) << "samples over " << words << " words";
    if (c.lambda == 1.0) {
      for (const tracked_block &b : record.blocks)
        if (b.n_samples != b.wosize + 1) {
          ADD_FAILURE() << "a block of " << b.wosize << " fields got " << b.n_samples << " samples at rate 1";
          break;
        }
    }
  }
}

}  // namespace
