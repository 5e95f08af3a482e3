// Running out of memory while decoding is an error value, never an
// exception: this program's operator new can be told to fail the n-th
// allocation from now, and every n is tried in turn.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "model/advert.h"
#include "model/mediaplan.h"

namespace {

// -1: allocations succeed; n >= 0: the allocation after n more fails, once.
std::atomic<long> g_allocations_left{-1};

}  // namespace

void* operator new(std::size_t size) {
  long left = g_allocations_left.load(std::memory_order_relaxed);
  if (left == 0) {
    g_allocations_left.store(-1, std::memory_order_relaxed);
    throw std::bad_alloc();
  }
  if (left > 0) g_allocations_left.store(left - 1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// g++ takes these for the library's own pair and warns about free().
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace agent::model {
namespace {

// Decodes body with the n-th allocation failing, for n = 0, 1, ... until a
// decode needs fewer allocations than n. Returns how many runs failed.
template <typename Decode>
int FailEachAllocation(const std::string& body, Decode decode) {
  int failed_runs = 0;
  for (long n = 0;; ++n) {
    g_allocations_left.store(n, std::memory_order_relaxed);
    const auto result = decode(body);
    const bool injected = g_allocations_left.load(std::memory_order_relaxed) == -1;
    g_allocations_left.store(-1, std::memory_order_relaxed);
    if (!injected) {
      EXPECT_TRUE(result.ok()) << result.error().message();
      return failed_runs;
    }
    ++failed_runs;
    EXPECT_FALSE(result.ok()) << "allocation " << n;
    if (!result.ok()) {
      EXPECT_EQ(result.error().message(), "json: out of memory while decoding the document");
    }
  }
}

TEST(DecodeMemoryTest, FailedAllocationIsAnError) {
  const std::string long_text(100, 'x');
  const std::string adverts = R"({"adverts":[{"ID":1,"hash":")" + long_text + R"(","url":"a\/)" + long_text +
                              R"("},{"\u0049D":2,"url":")" + long_text + R"("},null]})";
  EXPECT_GT(FailEachAllocation(adverts, DecodeAdverts), 3);
  const std::string plan = R"({"ID":1,"created":5,"entries":[{"start":1,"entries":[1,2,3,4,5,6,7,8,9]},{}]})";
  EXPECT_GT(FailEachAllocation(plan, DecodeMediaplan), 3);
}

}  // namespace
}  // namespace agent::model
