// Published root records come from storage that another process writes: the parser must
// survive any bytes, and CR LF line ends must read exactly as LF.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tavoro/store/root_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto root = tavoro::store::parse_published_root(bytes);
  // With a CR already in the text, doubling it up would change what the lines hold.
  if (std::find(bytes.begin(), bytes.end(), '\r') != bytes.end()) return 0;
  std::vector<std::uint8_t> crlf;
  for (const std::uint8_t byte : bytes) {
    if (byte == '\n') crlf.push_back('\r');
    crlf.push_back(byte);
  }
  if (tavoro::store::parse_published_root(crlf) != root) std::abort();
  return 0;
}
