// Checks our BLAKE3 against the b3sum tool on inputs that cross the chunk (1024 bytes) and
// parent-node boundaries, where a wrongly wired kernel would first show.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tavoro/core/blake3.hpp"

namespace tavoro::core {
namespace {

// Runs the tool through the shell and returns the digest it prints, or an empty string if the pipe
// cannot be opened. The --no-names option leaves the bare hex, which can be compared directly once
// the line end is removed.
std::string b3sum_of(const std::filesystem::path& file) {
  const std::string command = "b3sum --no-names '" + file.string() + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buffer[128];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
    out += buffer;
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
    out.pop_back();
  return out;
}

TEST(Blake3, MatchesB3sumAcrossChunkBoundaries) {
  if (std::system("command -v b3sum >/dev/null 2>&1") != 0) GTEST_SKIP() << "b3sum not installed";
  const auto dir =
      std::filesystem::temp_directory_path() / ("tavoro-b3sum-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // In chunks of 1024 bytes these are an empty input, a one-byte chunk, one full chunk, then two,
  // three and 1024 chunks.
  for (std::size_t size : {0u, 1u, 1024u, 1025u, 2049u, 1u << 20}) {
    std::string data(size, '\0');
    // 251 does not divide 1024, so neighbouring chunks differ: the second begins with 1024 % 251 =
    // 20. Swapped chunks would therefore change the digest.
    for (std::size_t i = 0; i < size; ++i)
      data[i] = static_cast<char>(i % 251);
    const auto file = dir / ("input-" + std::to_string(size));
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the tool reads it.
    std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
    EXPECT_EQ(digest_hex(blake3_256(data)), b3sum_of(file)) << "size " << size;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavoro::core
