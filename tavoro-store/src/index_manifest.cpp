#include "tavoro/store/index_manifest.hpp"

#include <string>
#include <string_view>
#include <system_error>

#include "tavoro/core/message.hpp"

#include "tavoro/core/text.hpp"
#include "text_record.hpp"

namespace tavoro::store {
namespace {

constexpr std::string_view kMagic = "tavoro-index-manifest-v1";
// Each segment record starts with its length as an unsigned 64-bit big-endian number.
constexpr std::size_t kLengthBytes = 8;

// Malformed stored data has no operating-system error of its own; it is reported as an I/O
// failure of the "other" kind whose text says what was wrong.
StoreError malformed_data(std::string text) {
  return StoreError::io(IoError{other_io_error(), std::move(text)});
}

StoreError malformed_manifest(std::string_view reason) {
  return malformed_data(core::render_message("malformed index manifest: {}", reason));
}

// A child line must be a blob id exactly: no blank, no sign, no empty line.
std::optional<BlobId> parse_child_id(std::string_view line) {
  return parse_blob_id(line);
}

std::uint64_t read_length(std::span<const std::uint8_t> bytes) {
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < kLengthBytes; ++i)
    length = (length << 8) | bytes[i];
  return length;
}

}  // namespace

bool has_index_manifest_magic(std::span<const std::uint8_t> bytes) noexcept {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return text.starts_with(kMagic);
}

std::expected<IndexManifest, StoreError> parse_index_manifest(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!core::is_valid_utf8(text)) return std::unexpected(malformed_manifest("not UTF-8"));
  LineReader lines(text);
  if (lines.next() != kMagic) return std::unexpected(malformed_manifest("missing magic"));
  IndexManifest manifest;
  while (const auto line = lines.next()) {
    auto child = parse_child_id(*line);
    if (!child) return std::unexpected(malformed_manifest("invalid child id"));
    manifest.children.push_back(std::move(*child));
  }
  return manifest;
}

std::expected<void, StoreError> split_segment_records(
    std::span<const std::uint8_t> bytes, std::vector<std::span<const std::uint8_t>>& records) {
  records.clear();
  while (!bytes.empty()) {
    if (bytes.size() < kLengthBytes) return std::unexpected(malformed_data("truncated segment"));
    const std::uint64_t length = read_length(bytes);
    bytes = bytes.subspan(kLengthBytes);
    // Compared against what is left, never added to, so a length near 2^64 cannot wrap.
    if (length > bytes.size()) return std::unexpected(malformed_data("truncated segment"));
    records.push_back(bytes.first(static_cast<std::size_t>(length)));
    bytes = bytes.subspan(static_cast<std::size_t>(length));
  }
  return {};
}

std::expected<std::vector<Bytes>, StoreError> parse_segment_records(
    std::span<const std::uint8_t> bytes) {
  // Every record is split off before any is copied, so a record is only allocated once all
  // lengths are known to fit.
  std::vector<std::span<const std::uint8_t>> spans;
  if (auto split = split_segment_records(bytes, spans); !split)
    return std::unexpected(std::move(split).error());
  std::vector<Bytes> records;
  records.reserve(spans.size());
  for (const auto record : spans)
    records.emplace_back(record.begin(), record.end());
  return records;
}

}  // namespace tavoro::store
