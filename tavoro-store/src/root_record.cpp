#include "tavoro/store/root_record.hpp"

#include <string_view>

#include "tavoro/core/text.hpp"
#include "text_record.hpp"

namespace tavoro::store {
namespace {

constexpr std::string_view kHeader = "tavoro-root-v";
// The line that marks an absent root group when it fills all four lines.
constexpr std::string_view kNone = "-";

// Reads a group of four root lines into `out`. False when fewer than four lines remain, when the
// lines mix "-" with ids, or when a line is not a blob id.
bool read_roots(LineReader& lines, std::optional<IndexRoots>& out) {
  std::array<std::string_view, 4> group;
  for (auto& line : group) {
    const auto next = lines.next();
    if (!next) return false;
    line = *next;
  }
  if (group[0] == kNone && group[1] == kNone && group[2] == kNone && group[3] == kNone) {
    out.reset();
    return true;
  }
  auto id0 = parse_blob_id(group[0]);
  auto id1 = parse_blob_id(group[1]);
  auto id2 = parse_blob_id(group[2]);
  auto id3 = parse_blob_id(group[3]);
  if (!id0 || !id1 || !id2 || !id3) return false;
  IndexRoots roots{std::move(*id0), std::move(*id1), std::move(*id2), std::move(*id3)};
  out = std::move(roots);
  return true;
}

// "-" and the empty line both mean an absent id; any other text is kept as it is.
std::optional<std::string> optional_text(std::optional<std::string_view> line) {
  if (!line || line->empty() || *line == kNone) return std::nullopt;
  return std::string(*line);
}

template <class T>
std::optional<T> optional_number(std::optional<std::string_view> line) {
  return line ? parse_decimal<T>(*line) : std::nullopt;
}

// The optional lines after the current roots. The text may end before any of them; a line that
// is there but not a number gives the same default as an absent one.
void read_optional_lines(LineReader& lines, PublishedRoot& root) {
  root.aux_id_1 = optional_text(lines.next());
  root.aux_int_1 = optional_number<std::int64_t>(lines.next()).value_or(0);
  root.aux_id_2 = optional_text(lines.next());
  root.sequence_hint = optional_number<std::uint64_t>(lines.next()).value_or(0);
  root.aux_int_2 = optional_number<std::int64_t>(lines.next());
  root.aux_uint = optional_number<std::uint64_t>(lines.next()).value_or(0);
}

// The header (when there is one) and the leading number. False when malformed.
bool read_head(LineReader& lines, PublishedRoot& root) {
  auto line = lines.next();
  if (!line) return false;
  if (line->size() >= kHeader.size() && line->starts_with(kHeader)) {
    const auto version = parse_decimal<std::uint32_t>(line->substr(kHeader.size()));
    if (!version) return false;
    root.version = *version;
    line = lines.next();
    if (!line) return false;
  }
  const auto leading = parse_decimal<std::uint64_t>(*line);
  if (!leading) return false;
  root.leading_number = *leading;
  return true;
}

}  // namespace

std::optional<PublishedRoot> parse_published_root(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!core::is_valid_utf8(text)) return std::nullopt;
  LineReader lines(text);
  PublishedRoot root;
  if (!read_head(lines, root)) return std::nullopt;
  const auto basis = optional_number<std::uint64_t>(lines.next());
  if (!basis) return std::nullopt;
  root.basis_t = *basis;
  if (!read_roots(lines, root.current_roots)) return std::nullopt;
  read_optional_lines(lines, root);
  // Records older than version 5 may end before the history group; from 5 on it is required.
  if (lines.at_end()) {
    if (root.version >= kPublishedRootVersion) return std::nullopt;
    return root;
  }
  if (!read_roots(lines, root.history_roots)) return std::nullopt;
  return root;
}

}  // namespace tavoro::store
