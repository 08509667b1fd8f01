/*
 * Pins the observable layout of two allocators and a hash table: how many blocks they take, which
 * address or bucket comes back, and when they grow. The expected numbers follow from block sizes,
 * alignment, hash values and load bounds, so a change to any of those shows up here even if
 * lookups still work. Each test builds its own pool or table, and pools are released by an
 * explicit free call at the end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "readdata/cram/open_table.h"
#include "readdata/cram/pools.h"

namespace {

TEST(ItemPool, BlockHoldsItemsWhileUsedPlusOneStaysBelowOneMiB) {
  struct Case {
    size_t request, perBlock;
  };
  // 24-byte items: 43690 fit; 32-byte items: 32767, not 32768; 0 rounds to 8
  // and 20 to 24.
  for (Case c : {Case{24, 43690}, Case{32, 32767}, Case{20, 43690}, Case{0, 131071}}) {
    item_pool* p = item_pool_new(c.request);
    for (size_t i = 0; i < c.perBlock; ++i) ASSERT_NE(item_pool_alloc(p), nullptr);
    EXPECT_EQ(item_pool_block_count(p), 1u) << c.request;
    // One item more than fits must open a second block.
    item_pool_alloc(p);
    EXPECT_EQ(item_pool_block_count(p), 2u) << c.request;
    item_pool_free(p);
  }
}

TEST(ItemPool, ReleasedItemComesBackFirst) {
  item_pool* p = item_pool_new(16);
  void* a = item_pool_alloc(p);
  void* b = item_pool_alloc(p);
  item_pool_release(p, a);
  EXPECT_EQ(item_pool_alloc(p), a);
  // The released slot was used up by the previous call and b is still held, so this one must be a
  // different item.
  EXPECT_NE(item_pool_alloc(p), b);
  item_pool_free(p);
}

TEST(StringPool, CopiesAndGrowsForLargeRequests) {
  string_pool* p = string_pool_new(8192);
  EXPECT_EQ(std::string(string_pool_copy_n(p, "ABC", 2)), "AB");
  // A NUL inside the bytes ends the copy.
  EXPECT_EQ(std::string(string_pool_copy_n(p, "A\0C", 3)), "A");
  std::string big(10000, 'x');
  EXPECT_EQ(std::string(string_pool_copy(p, big.c_str())), big);
  // 10000 characters plus the terminator exceed 8192, so the block size itself rises to 10001.
  EXPECT_EQ(string_pool_block_size(p), 10001u);
  EXPECT_EQ(string_pool_block_count(p), 2u);
  EXPECT_EQ(string_pool_alloc(p, 0), nullptr);
  // SIZE_MAX plus a terminator wraps to 0, so no such copy can exist.
  EXPECT_EQ(string_pool_copy_n(p, "x", SIZE_MAX), nullptr);
  string_pool_free(p);
  p = string_pool_new(10);  // raised to 1024
  EXPECT_EQ(string_pool_block_size(p), 1024u);
  string_pool_free(p);
}

// The first letter adds a multiple of 256, so in a small table only the second letter picks the
// home bucket: 'D' is 68, giving 68 & 3 = 0 and 68 & 7 = 4.
int32_t type(const char* t) { return t[0] * 256 + t[1]; }

TEST(OpenAddressTable, HeaderTypesLandInFixedBucketsAndWalkInBucketOrder) {
  OpenAddressTable<int32_t, int> t;
  for (const char* k : {"HD", "SQ", "RG"}) t.insert(type(k));
  EXPECT_EQ(t.buckets(), 4u);
  EXPECT_EQ(t.find(type("HD")), 0u);
  EXPECT_EQ(t.find(type("SQ")), 1u);
  EXPECT_EQ(t.find(type("RG")), 3u);
  auto [b, fresh] = t.insert(type("PG"));
  EXPECT_TRUE(fresh);
  EXPECT_EQ(t.buckets(), 8u);
  // 'G' is 71, home 7, which RG already holds; the next probe wraps to 0.
  EXPECT_EQ(b, 0u);
  EXPECT_EQ(t.find(type("SQ")), 1u);
  EXPECT_EQ(t.find(type("HD")), 4u);
  EXPECT_EQ(t.find(type("RG")), 7u);
  std::string walk;
  t.forEach([&](int32_t k, int) { walk += std::string{char(k >> 8), char(k & 255)} + ","; });
  EXPECT_EQ(walk, "PG,SQ,HD,RG,");
  EXPECT_FALSE(t.insert(type("SQ")).second);
}

TEST(OpenAddressTable, InsertReusesDeletedBucketOnItsProbe) {
  OpenAddressTable<int32_t, int> t;
  t.insert(0);
  t.insert(4);  // home 0, probes to 1
  t.erase(t.find(0));
  EXPECT_EQ(t.find(4), 1u);  // the deleted bucket does not end the search
  auto [b, fresh] = t.insert(8);  // home 0 is deleted, 1 holds 4, 3 is empty
  EXPECT_TRUE(fresh);
  EXPECT_EQ(b, 0u);
  EXPECT_EQ(t.size(), 2u);
  // Non-empty counts deleted buckets too, so reusing one leaves the count at 2.
  EXPECT_EQ(t.nonEmpty(), 2u);
  EXPECT_EQ(t.find(0), t.end());
}

TEST(OpenAddressTable, StringHashUsesSignedBytes) {
  using T = OpenAddressTable<const char*, int>;
  // 'R' * 31 + 'N' = 82 * 31 + 78 = 2620.
  EXPECT_EQ(T::hash("RN"), 2620u);
  EXPECT_EQ(T::hash("AP"), 2095u);
  // As a signed byte 0xE9 is -23, which wraps in 32 bits.
  EXPECT_EQ(T::hash("\xe9"), 4294967296u - 23);
  EXPECT_EQ(T::hash(""), 0u);
  T t;
  std::vector<std::string> keys;
  for (int i = 0; i < 200; ++i) keys.push_back("name" + std::to_string(i));
  for (int i = 0; i < 200; ++i) t.value(t.insert(keys[i].c_str()).first) = i;
  // The lookup string is a fresh temporary, so keys must match by content, not by pointer.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(t.value(t.find(("name" + std::to_string(i)).c_str())), i);
  EXPECT_EQ(t.find("nope"), t.end());
  EXPECT_EQ(t.buckets(), 512u);  // 200 keys exceed 0.77 * 256
}

TEST(OpenAddressTable, ResizeToSameCountClearsDeletedBuckets) {
  OpenAddressTable<int32_t, int> t;
  for (int i = 0; i < 6; ++i) t.insert(i);  // 8 buckets, bound 6
  for (int i = 0; i < 5; ++i) t.erase(t.find(i));
  t.insert(100);  // 6 non-empty reached the bound; 8 > 2 * 1 keeps 8 buckets
  EXPECT_EQ(t.buckets(), 8u);
  // Only 5 and 100 remain; the rebuild dropped the five deleted buckets.
  EXPECT_EQ(t.nonEmpty(), 2u);
  EXPECT_NE(t.find(5), t.end());
  EXPECT_NE(t.find(100), t.end());
}

}  // namespace
