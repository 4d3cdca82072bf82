/*
 * Converts the segment cache index between text and memory, and does the overflow-proof size
 * arithmetic around it. Parsing takes one line at a time, splits it into three columns and checks
 * each; one bad line fails the whole text and is reported by number. Rendering writes id, size and
 * generation in that same order, one entry per line, while parsing keeps only id and generation.
 */
#include "tavoro/store/segment_cache/index_file.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "tavoro/core/message.hpp"

namespace tavoro::store {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Splits `line` at runs of blanks into at most `columns.size()` + 1 pieces; returns how many
// pieces there were (capped at one past the array, which already makes the line malformed).
std::size_t split_columns(std::string_view line, std::array<std::string_view, 3>& columns) {
  std::size_t count = 0;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && is_blank(line[at]))
      ++at;
    if (at == line.size()) break;
    std::size_t end = at;
    while (end < line.size() && !is_blank(line[end]))
      ++end;
    // A fourth piece ends the scan, so the caller sees 4 rather than 3.
    if (count == columns.size()) return count + 1;
    columns[count++] = line.substr(at, end - at);
    at = end;
  }
  return count;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  // One leading plus sign is accepted; a lone "+" leaves nothing and is refused below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Only digits get this far, so this catches values beyond 64 bits, such as 18446744073709551616.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

IoError malformed_line(std::size_t line_number) {
  return io_error(std::errc::bad_message,
                  core::render_message("malformed segment cache index line {}", line_number));
}

}  // namespace

// Saturates instead of wrapping, since a wrapped sum would make a huge segment look small enough
// to fit.
std::uint64_t entry_charge(std::uint64_t size) noexcept {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return size > kMax - kEntryOverhead ? kMax : size + kEntryOverhead;
}

std::uint64_t index_file_limit(std::uint64_t capacity_bytes) noexcept {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Each entry is charged at least kEntryOverhead, even at size zero, so this quotient bounds the
  // number of entries.
  const std::uint64_t entries = capacity_bytes / kEntryOverhead;
  return entries > kMax / kLongestIndexLine ? kMax : entries * kLongestIndexLine;
}

std::expected<RecordedIndex, IoError> parse_index_file(std::string_view text) {
  RecordedIndex recorded;
  std::size_t line_number = 0;
  while (!text.empty()) {
    std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    // A last line without a newline is still parsed; a final newline adds no blank line.
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    ++line_number;
    std::array<std::string_view, 3> columns;
    // A blank line has zero columns, so it is malformed too.
    if (split_columns(line, columns) != 3) return std::unexpected(malformed_line(line_number));
    std::optional<BlobId> id = parse_blob_id(columns[0]);
    std::optional<std::uint64_t> size = parse_decimal(columns[1]);
    std::optional<std::uint64_t> generation = parse_decimal(columns[2]);
    if (!id || !size || !generation) return std::unexpected(malformed_line(line_number));
    // If an id repeats, its last line wins.
    recorded.insert_or_assign(std::move(*id), *generation);
  }
  return recorded;
}

std::string render_index_file(const CacheIndex& index) {
  std::vector<const CacheIndex::value_type*> entries;
  entries.reserve(index.size());
  for (const auto& entry : index)
    entries.push_back(&entry);
  // Sorting by id text makes the output independent of the index's iteration order.
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first.text() < b->first.text(); });
  std::string text;
  text.reserve(entries.size() * 100);
  for (const auto* entry : entries) {
    fmt::format_to(std::back_inserter(text), "{} {} {}\n", entry->first.text(), entry->second.size,
                   entry->second.generation);
  }
  return text;
}

}  // namespace tavoro::store
