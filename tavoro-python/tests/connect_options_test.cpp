/*
 * Checks how connection arguments become options: the memory size of the segment cache, its
 * absence without a directory, and the TLS settings. Results are asserted to hold a value before
 * their contents are read, because a failed ASSERT ends the test and so keeps the later
 * dereferences off an empty result. The TLS rules are also tested directly through
 * tls_options_from_args.
 */
#include <gtest/gtest.h>

#include "connect_options.hpp"

namespace tavoro::python {
namespace {

constexpr std::uint64_t kGiB = 1024ULL * 1024 * 1024;

// Sets a directory so that a cache is asked for; only the two sizes vary between cases.
ConnectLocalArguments cache_arguments(std::optional<std::uint64_t> capacity,
                                      std::optional<std::uint64_t> memory) {
  ConnectLocalArguments args;
  args.endpoints = {"tcp://a"};
  args.database = "db";
  args.direct_storage = true;
  args.segment_cache_directory = "/cache";
  args.segment_cache_capacity_bytes = capacity;
  args.segment_cache_memory_bytes = memory;
  return args;
}

TEST(ConnectLocalOptions, MemoryTierDefaultsToTheCapacityCappedAt64MiB) {
  struct Case {
    std::optional<std::uint64_t> capacity;
    std::optional<std::uint64_t> memory;
    std::uint64_t expected_memory;
  };
  // The cap is 64 * 1024 * 1024 = 67'108'864 bytes: 10'000'000 lies below it and is kept, while 1
  // GiB is cut down to it.
  const Case cases[] = {
      {10'000'000, std::nullopt, 10'000'000},
      {kGiB, std::nullopt, 67'108'864},
      {10, kGiB, kGiB},  // passed on unchanged, even above the capacity
      {0, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    auto options = connect_local_options(cache_arguments(c.capacity, c.memory));
    ASSERT_TRUE(options.has_value()) << options.error();
    ASSERT_TRUE(options->segment_cache.has_value());
    EXPECT_EQ(options->segment_cache->directory, "/cache");
    EXPECT_EQ(options->segment_cache->capacity_bytes, *c.capacity);
    EXPECT_EQ(options->segment_cache->memory_bytes, c.expected_memory);
  }
}

TEST(ConnectLocalOptions, NoCacheWithoutADirectory) {
  ConnectLocalArguments args;
  args.direct_storage = true;
  auto options = connect_local_options(args);
  ASSERT_TRUE(options.has_value());
  EXPECT_FALSE(options->segment_cache.has_value());
  EXPECT_FALSE(options->tls.has_value());
  EXPECT_TRUE(options->direct_storage);
}

TEST(ConnectLocalOptions, TlsOptionsCarryTheCaAndDomain) {
  ConnectLocalArguments args;
  args.tls = {true, std::vector<std::uint8_t>{1, 2}, "name"};
  auto options = connect_local_options(args);
  ASSERT_TRUE(options.has_value());
  ASSERT_TRUE(options->tls.has_value());
  EXPECT_EQ(options->tls->ca_pem, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(options->tls->domain, "name");

  auto bare = tls_options_from_args({true, std::nullopt, std::nullopt});
  // The outer level tells success from an error, the inner one whether there are TLS options at
  // all.
  ASSERT_TRUE(bare.has_value() && bare->has_value());
  EXPECT_FALSE((*bare)->ca_pem.has_value());
  // A CA that is present but empty still counts as given, so it is refused when TLS is off.
  auto refused = tls_options_from_args({false, std::vector<std::uint8_t>{}, std::nullopt});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "custom TLS options require an https:// endpoint");
}

}  // namespace
}  // namespace tavoro::python
