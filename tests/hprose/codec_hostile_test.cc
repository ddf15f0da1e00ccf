// Hostile replies from the account-service connection: the reader must give a
// value or an error, stay inside the memory it owns, and allocate no more than
// a small multiple of the bytes it actually received, however the counts,
// nesting and references in the reply are chosen.
//
// This binary replaces the global allocation functions with counting ones, so
// a test can measure the peak of live heap bytes while one reply is decoded.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "hprose/reader.h"
#include "hprose/rpc_codec.h"

namespace {

// Live heap bytes taken through operator new, and their high-water mark.
std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

// Every block carries its size in front, so the unsized delete can count it.
constexpr size_t kHeader = alignof(std::max_align_t);

void* CountedAlloc(size_t n) {
  void* p = std::malloc(n + kHeader);
  if (p == nullptr) return nullptr;
  *static_cast<size_t*>(p) = n;
  size_t live = g_live.fetch_add(n, std::memory_order_relaxed) + n;
  size_t peak = g_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return static_cast<char*>(p) + kHeader;
}

void CountedFree(void* q) {
  if (q == nullptr) return;
  void* p = static_cast<char*>(q) - kHeader;
  g_live.fetch_sub(*static_cast<size_t*>(p), std::memory_order_relaxed);
  std::free(p);
}

void* CountedNew(size_t n) {
  if (void* p = CountedAlloc(n)) return p;
  throw std::bad_alloc();
}

// The peak of live heap bytes above the level at construction.
class PeakMeter {
 public:
  PeakMeter() : base_(g_live.load()) { g_peak.store(base_); }
  size_t Peak() const { return g_peak.load() - base_; }

 private:
  size_t base_;
};

}  // namespace

void* operator new(size_t n) { return CountedNew(n); }
void* operator new[](size_t n) { return CountedNew(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return CountedAlloc(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return CountedAlloc(n); }
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, size_t) noexcept { CountedFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { CountedFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { CountedFree(p); }

namespace hprose {
namespace {

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A reply whose single result is `value`.
std::string Reply(const std::string& value) { return "R" + value + "z"; }

// Live heap allowed while decoding a reply of `size` bytes. The densest reply
// is a list of one-digit integers: a Value (40 bytes) per input byte, up to
// twice that in spare capacity while the list grows, and the old block beside
// the new one while it moves. A fixed allowance covers the reserves of open
// containers and the test's own blocks.
size_t Budget(size_t size) { return 128 * size + (1u << 20); }

struct HostileCase {
  std::string name;
  std::string reply;
  bool ok;                                   // decodes to a value
  std::function<void(const Value&)> check;  // on that value, when ok
};

std::vector<HostileCase> Cases() {
  std::vector<HostileCase> cases;
  auto add = [&](std::string name, std::string reply, bool ok, std::function<void(const Value&)> check = {}) {
    cases.push_back({std::move(name), std::move(reply), ok, std::move(check)});
  };

  // A field value that defines a class grows the class table while the
  // object that holds it is still being read.
  add("class defined inside a field value", "Rc1\"A\"1{s1\"x\"}o0{c1\"B\"1{s1\"y\"}o1{1}}z", true, [](const Value& v) {
    ASSERT_EQ(v.kind(), Value::Kind::kObject);
    EXPECT_EQ(v.AsObject().class_name(), "A");
    const Value* x = v.Find("x");
    ASSERT_NE(x, nullptr);
    ASSERT_EQ(x->kind(), Value::Kind::kObject);
    EXPECT_EQ(x->AsObject().class_name(), "B");
    ASSERT_NE(x->Find("y"), nullptr);
    EXPECT_EQ(*x->Find("y"), Value(1));
  });
  {
    // The same with the table growing many times before the outer object's
    // second field is read.
    std::string inner;
    for (int k = 0; k < 64; ++k) {
      std::string name = "B" + std::to_string(k);
      inner += "c" + std::to_string(name.size()) + "\"" + name + "\"1{s1\"v\"}o" + std::to_string(k + 1) + "{" +
               std::to_string(k % 10) + "}";
    }
    add("64 classes defined inside a field value",
        "Rc1\"A\"2{s1\"x\"s1\"y\"}o0{a64{" + inner + "}7}z", true, [](const Value& v) {
          ASSERT_EQ(v.kind(), Value::Kind::kObject);
          ASSERT_EQ(v.AsObject().fields().size(), 2u);
          ASSERT_NE(v.Find("x"), nullptr);
          const List& xs = v.Find("x")->AsList();
          ASSERT_EQ(xs.size(), 64u);
          for (size_t k = 0; k < xs.size(); ++k) {
            EXPECT_EQ(xs[k].AsObject().class_name(), "B" + std::to_string(k));
            EXPECT_EQ(*xs[k].Find("v"), Value(static_cast<int64_t>(k % 10)));
          }
          EXPECT_EQ(*v.Find("y"), Value(7));
        });
  }

  // Counts that the rest of the reply cannot back, at every nesting level.
  add("truncated objects of a wide class nested 256 deep",
      "Rc1\"A\"100000{" + Repeat("s\"\"", 100000) + "}" + Repeat("o0{", 256), false);
  add("truncated lists with large counts nested 256 deep", Reply(Repeat("a20000{", 256) + Repeat("1", 20000)), false);
  add("truncated maps with large counts nested 256 deep", Reply(Repeat("m10000{", 256) + Repeat("1", 20000)), false);
  add("truncated class definition with a large field count",
      Reply("c1\"A\"29990{" + Repeat("s\"\"", 29989) + "x"), false);
  add("object with more fields than bytes left", "Rc1\"A\"3{s1\"x\"s1\"y\"s1\"z\"}o0{", false);

  // Values whose size on the wire is small against what a copy would cost.
  add("many objects of a class with a long name",
      "Ra2000{c100000\"" + std::string(100000, 'A') + "\"{}" + Repeat("o0{}", 2000) + "}z", true,
      [](const Value& v) {
        ASSERT_EQ(v.AsList().size(), 2000u);
        EXPECT_EQ(v.AsList()[1999].AsObject().class_name().size(), 100000u);
      });
  add("many objects of a class with long field names",
      "Ra2000{c1\"A\"2{s50000\"" + std::string(50000, 'x') + "\"s50000\"" + std::string(50000, 'y') + "\"}" +
          Repeat("o0{12}", 2000) + "}z",
      true, [](const Value& v) {
        ASSERT_EQ(v.AsList().size(), 2000u);
        EXPECT_EQ(*v.AsList()[1999].Find(std::string(50000, 'y')), Value(2));
      });
  add("many references to a long text",
      "Ra2001{s100000\"" + std::string(100000, 't') + "\"" + Repeat("r1;", 2000) + "}z", true,
      [](const Value& v) {
        ASSERT_EQ(v.AsList().size(), 2001u);
        EXPECT_EQ(v.AsList()[2000].AsString().size(), 100000u);
      });
  add("many references to a long byte string",
      "Ra2001{b100000\"" + std::string(100000, 'b') + "\"" + Repeat("r1;", 2000) + "}z", true,
      [](const Value& v) {
        ASSERT_EQ(v.AsList().size(), 2001u);
        EXPECT_EQ(v.AsList()[2000].AsBytes().size(), 100000u);
      });
  add("many references to a class field name",
      "Ra2001{c1\"A\"1{s100000\"" + std::string(100000, 'f') + "\"}o0{1}" + Repeat("r1;", 2000) + "}z", true,
      [](const Value& v) { EXPECT_EQ(v.AsList()[2000].AsString().size(), 100000u); });

  // Lengths and counts at the edge of the integer types.
  add("text length beyond the input", Reply("s999999999999999999\"a\""), false);
  add("byte count beyond the input", Reply("b999999999999999999\"a\""), false);
  add("list count beyond the input", Reply("a999999999999999999{1}"), false);
  add("map count beyond the input", Reply("m999999999999999999{11}"), false);
  add("field count beyond the input", Reply("c1\"A\"999999999999999999{s1\"x\"}o0{1}"), false);
  add("class index beyond the table", Reply("c1\"A\"{}o999999999999999999{}"), false);
  add("reference index beyond the table", Reply("a1{r999999999999999999;}"), false);
  add("count of 19 digits", Reply("a1000000000000000000{1}"), false);
  add("huge exponent", Reply("d1e99999999999999999999999999;"), true,
      [](const Value& v) { EXPECT_EQ(v.kind(), Value::Kind::kDouble); });
  add("double of many digits", Reply("d0." + std::string(100000, '3') + "e-5;"), true,
      [](const Value& v) { EXPECT_DOUBLE_EQ(v.AsDouble(), 0.333333333333333333e-5); });
  add("integer of many digits", Reply("l" + std::string(100000, '9') + ";"), true,
      [](const Value& v) { EXPECT_EQ(v.AsBigInt().size(), 100000u); });

  // Nesting through every container kind stops at the depth limit.
  add("lists nested 100000 deep", Reply(Repeat("a1{", 100000)), false);
  add("maps nested 100000 deep as keys", Reply(Repeat("m1{", 100000)), false);
  add("maps nested 100000 deep as values", Reply(Repeat("m1{1", 100000)), false);
  add("objects nested 100000 deep", Reply("c1\"A\"1{s1\"x\"}" + Repeat("o0{", 100000)), false);
  add("class definitions before one value", Reply(Repeat("c1\"A\"{}", 50000) + "o49999{}"), true,
      [](const Value& v) { EXPECT_EQ(v.AsObject().class_name(), "A"); });
  return cases;
}

TEST(CodecHostile, RepliesDecodeOrFailWithinTheirSize) {
  for (const HostileCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    PeakMeter meter;
    auto v = DecodeSingleReply(c.reply);
    EXPECT_LE(meter.Peak(), Budget(c.reply.size())) << "reply of " << c.reply.size() << " bytes";
    EXPECT_EQ(v.ok(), c.ok) << (v.ok() ? v->DebugString() : v.status().message());
    if (v.ok() != c.ok) continue;
    if (v.ok()) {
      if (c.check) c.check(*v);
    } else {
      EXPECT_EQ(v.status().code(), utils::Code::kInternal) << v.status().message();
      EXPECT_EQ(v.status().message().rfind("hprose: ", 0), 0u) << v.status().message();
    }
  }
}

// A reply may share one value many times over through references; its
// rendering in an error text must not expand the sharing.
TEST(CodecHostile, RenderingOfSharedValuesIsBounded) {
  // Level k is a list of level k-1 twice, the second time as a reference:
  // 2^24 leaves in a few hundred bytes. The outermost list is read first and
  // takes slot 0, so level k takes slot depth - k.
  const int depth = 24;
  std::string v = "a2{11}";
  for (int k = 2; k <= depth; ++k) v = "a2{" + v + "r" + std::to_string(depth - k + 1) + ";}";
  auto decoded = DecodeSingleReply(Reply(v));
  ASSERT_TRUE(decoded.ok()) << decoded.status().message();
  PeakMeter meter;
  auto n = decoded->ToInt64();
  ASSERT_FALSE(n.ok());
  EXPECT_LE(n.status().message().size(), 2048u);
  EXPECT_LE(decoded->DebugString().size(), 2048u);
  EXPECT_LE(meter.Peak(), size_t{1} << 20);
}

}  // namespace
}  // namespace hprose
