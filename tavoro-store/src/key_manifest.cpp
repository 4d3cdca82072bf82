/*
 * Turns the stored text of a key manifest into a checked KeyManifest, or into the error for the
 * first rule it breaks. One LineReader is shared by the whole parse, so the lines must be consumed
 * in file order: header, key-encryption key, a count with its storage-key lines, a count with its
 * class-key lines, then the end. Each entry line is cut into columns by a ColumnReader of its own.
 * Parsing judges lines one at a time; validate_key_manifest afterwards checks the rules that span
 * entries, and also works on a manifest that was never text.
 */
#include "tavoro/store/key_manifest.hpp"

#include <algorithm>

#include "tavoro/core/coding.hpp"
#include "tavoro/core/edn.hpp"
#include "tavoro/core/message.hpp"
#include "tavoro/core/text.hpp"
#include "text_record.hpp"

namespace tavoro::store {
namespace {

using core::KeyMaterialError;

// The decimal version follows directly, without a separator.
constexpr std::string_view kHeaderPrefix = "tavoro-keys-v";

template <class T>
using Parsed = std::expected<T, StoreError>;

std::unexpected<StoreError> invalid(std::string_view detail) {
  return std::unexpected(StoreError::invalid_key_manifest(std::string(detail)));
}

// Used for an empty key-encryption key line and an empty class key id alike, so both surface as an
// unavailable key and not as an invalid manifest.
std::unexpected<StoreError> empty_key_identity() {
  return std::unexpected(
      StoreError::storage_key_unavailable(KeyMaterialError::empty_key_identity()));
}

// Columns split at each single space, so two spaces in a row make an empty column and a trailing
// space makes an empty last one.
class ColumnReader {
 public:
  explicit ColumnReader(std::string_view line) : rest_(line) {}

  // "a b" yields "a", "b", then nullopt; "a " yields "a", an empty column, then nullopt. An empty
  // line still yields one empty column.
  std::optional<std::string_view> next() {
    if (done_) return std::nullopt;
    const auto space = rest_.find(' ');
    if (space == std::string_view::npos) {
      done_ = true;
      return rest_;
    }
    const std::string_view column = rest_.substr(0, space);
    rest_.remove_prefix(space + 1);
    return column;
  }

 private:
  std::string_view rest_;
  // Tells an empty last column from the end of the line, since `rest_` is empty in the first case
  // and is not cleared after the last column is handed out.
  bool done_ = false;
};

// The next column as a number: `truncated` when the column is missing, `bad` when it is no
// valid number of the type.
template <class Int>
Parsed<Int> number_column(ColumnReader& columns, std::string_view truncated, std::string_view bad) {
  // An empty column counts as present, so it goes on to the number parser and is not reported as
  // truncated.
  const auto column = columns.next();
  if (!column) return invalid(truncated);
  const auto value = parse_decimal<Int>(*column);
  if (!value) return invalid(bad);
  return *value;
}

std::optional<StorageKeyState> parse_state(std::string_view text) {
  if (text == "active") return StorageKeyState::Active;
  if (text == "retiring") return StorageKeyState::Retiring;
  if (text == "retired") return StorageKeyState::Retired;
  return std::nullopt;
}

Parsed<std::uint32_t> parse_header(std::optional<std::string_view> line) {
  // The prefix has 13 characters, so a line of exactly 13 has no version and is refused before
  // substr is reached.
  if (!line || line->size() <= kHeaderPrefix.size() || !line->starts_with(kHeaderPrefix)) {
    return invalid("missing manifest header");
  }
  const auto version = parse_decimal<std::uint32_t>(line->substr(kHeaderPrefix.size()));
  if (!version) return invalid("missing manifest header");
  // Decided before any later line is read, so a newer layout is reported as too new and not as
  // some malformed entry.
  if (*version > kKeyManifestFormat) {
    return std::unexpected(StoreError::key_manifest_too_new(*version, kKeyManifestFormat));
  }
  return *version;
}

Parsed<std::uint64_t> parse_count(std::optional<std::string_view> line) {
  // A missing line and an unparsable one both become nullopt here and share one error.
  const auto count = line ? parse_decimal<std::uint64_t>(*line) : std::nullopt;
  if (!count) return invalid("missing entry count");
  return *count;
}

// The columns after the epoch pair: algorithm, state, timestamp, basis, live objects, wrapped
// key, and no ninth.
Parsed<StorageKeyEntry> parse_storage_key_rest(ColumnReader& columns, StorageKeyEntry entry) {
  constexpr std::string_view kTruncated = "truncated storage key";
  const auto algorithm = columns.next();
  if (!algorithm) return invalid(kTruncated);
  // The name is checked but not stored in the entry.
  if (*algorithm != "aes-256") {
    return std::unexpected(StoreError::unsupported_algorithm(std::string(*algorithm)));
  }
  const auto state_text = columns.next();
  if (!state_text) return invalid(kTruncated);
  const auto state = parse_state(*state_text);
  if (!state) return invalid("invalid storage-key state");
  entry.state = *state;
  auto timestamp =
      number_column<std::int64_t>(columns, kTruncated, "invalid storage-key timestamp");
  if (!timestamp) return std::unexpected(timestamp.error());
  auto basis = number_column<std::uint64_t>(columns, kTruncated, "invalid storage-key basis");
  if (!basis) return std::unexpected(basis.error());
  auto live = number_column<std::uint64_t>(columns, kTruncated, "invalid live-object count");
  if (!live) return std::unexpected(live.error());
  entry.timestamp = *timestamp;
  entry.basis = *basis;
  entry.live_objects = *live;
  const auto wrapped_text = columns.next();
  if (!wrapped_text) return invalid(kTruncated);
  auto wrapped = decode_hex_key(*wrapped_text);
  if (!wrapped) return invalid("wrapped key is not hex");
  entry.wrapped_key = std::move(*wrapped);
  // Even a trailing space after the wrapped key fails here: it makes an empty ninth column, and an
  // optional holding an empty view is still true.
  if (columns.next()) return invalid("trailing storage-key field");
  return entry;
}

Parsed<StorageKeyEntry> parse_storage_key(std::optional<std::string_view> line) {
  constexpr std::string_view kTruncated = "truncated storage key";
  if (!line) return invalid(kTruncated);
  ColumnReader columns(*line);
  StorageKeyEntry entry;
  auto epoch = number_column<std::uint32_t>(columns, kTruncated, "invalid storage-key epoch");
  if (!epoch) return std::unexpected(epoch.error());
  auto kek_epoch = number_column<std::uint32_t>(columns, kTruncated, "invalid KEK epoch");
  if (!kek_epoch) return std::unexpected(kek_epoch.error());
  entry.epoch = *epoch;
  entry.kek_epoch = *kek_epoch;
  // The reader goes by reference and already stands after the two epochs, so the next column it
  // yields is the algorithm.
  return parse_storage_key_rest(columns, std::move(entry));
}

Parsed<ClassKeyEntry> parse_class_key(std::optional<std::string_view> line) {
  constexpr std::string_view kTruncated = "truncated class key";
  if (!line) return invalid(kTruncated);
  ColumnReader columns(*line);
  auto class_id = number_column<std::uint64_t>(columns, kTruncated, "invalid class id");
  if (!class_id) return std::unexpected(class_id.error());
  auto epoch = number_column<std::uint32_t>(columns, kTruncated, "invalid class epoch");
  if (!epoch) return std::unexpected(epoch.error());
  const auto key_id = columns.next();
  if (!key_id) return invalid(kTruncated);
  // "7 2 " has an empty third column and ends here, while "7 2" has no third column and is
  // truncated.
  if (key_id->empty()) return empty_key_identity();
  // Columns after the key id are left for later formats.
  return ClassKeyEntry{*class_id, *epoch, std::string(*key_id)};
}

// Reads `count` entries with `parse_one`. The count comes from the file, so the list grows one
// parsed line at a time and a count larger than the text ends at the first missing line.
template <class Entry, class ParseOne>
Parsed<std::vector<Entry>> parse_entries(LineReader& lines, std::uint64_t count,
                                         ParseOne parse_one) {
  std::vector<Entry> entries;
  for (std::uint64_t i = 0; i < count; ++i) {
    auto entry = parse_one(lines.next());
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

Parsed<KeyManifest> parse_lines(LineReader& lines) {
  if (auto version = parse_header(lines.next()); !version) {
    return std::unexpected(version.error());
  }
  // The whole line is the identity, spaces included; it is not split into columns.
  const auto kek = lines.next();
  if (!kek) return invalid("missing key-encryption key");
  if (kek->empty()) return empty_key_identity();
  KeyManifest manifest{.key_encryption_key = std::string(*kek)};
  auto storage_count = parse_count(lines.next());
  if (!storage_count) return std::unexpected(storage_count.error());
  auto storage = parse_entries<StorageKeyEntry>(lines, *storage_count, parse_storage_key);
  if (!storage) return std::unexpected(storage.error());
  manifest.storage_keys = std::move(*storage);
  auto class_count = parse_count(lines.next());
  if (!class_count) return std::unexpected(class_count.error());
  auto classes = parse_entries<ClassKeyEntry>(lines, *class_count, parse_class_key);
  if (!classes) return std::unexpected(classes.error());
  manifest.class_keys = std::move(*classes);
  // A class count that is too small is caught here. A storage count that is too small fails
  // earlier, because the next storage-key line is then read as the class count and is not a
  // number.
  if (lines.next()) return invalid("trailing content after the class entries");
  return manifest;
}

// Epochs must rise strictly, while the basis may repeat: epochs 1, 2, 4 with bases 0, 50, 50 pass,
// but bases 50, 40 fail. Lists of zero or one entry pass untested.
std::expected<void, StoreError> check_storage_key_order(const std::vector<StorageKeyEntry>& keys) {
  for (std::size_t i = 1; i < keys.size(); ++i) {
    if (keys[i].epoch <= keys[i - 1].epoch) {
      return invalid("storage-key epochs are not strictly ascending");
    }
    if (keys[i].basis < keys[i - 1].basis)
      return invalid("storage-key epochs are not ordered in t");
  }
  return {};
}

// Strict order also rules out duplicates, so a class has at most one entry. Class epochs are not
// compared.
std::expected<void, StoreError> check_class_order(const std::vector<ClassKeyEntry>& classes) {
  for (std::size_t i = 1; i < classes.size(); ++i) {
    if (classes[i].class_id <= classes[i - 1].class_id) {
      return invalid("class entries are not strictly ascending");
    }
  }
  return {};
}

}  // namespace

// A database called "orders" gives "keys:orders".
std::string key_manifest_root_name(std::string_view database) {
  return core::render_message("keys:{}", database);
}

std::expected<KeyManifest, StoreError> parse_key_manifest(std::span<const std::uint8_t> bytes) {
  // The view and all columns cut from it point into `bytes`; the parsers copy what they keep, so
  // the returned manifest does not depend on the buffer.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!core::is_valid_utf8(text)) return invalid("manifest is not UTF-8");
  LineReader lines(text);
  auto manifest = parse_lines(lines);
  if (!manifest) return manifest;
  if (auto valid = validate_key_manifest(*manifest); !valid) return std::unexpected(valid.error());
  return manifest;
}

std::expected<void, StoreError> validate_key_manifest(const KeyManifest& manifest) {
  if (auto ordered = check_storage_key_order(manifest.storage_keys); !ordered) return ordered;
  if (auto ordered = check_class_order(manifest.class_keys); !ordered) return ordered;
  // A manifest without storage keys is valid, with or without class entries; the rule of exactly
  // one active epoch starts with the first storage key.
  if (manifest.storage_keys.empty()) return {};
  // Only the number of active entries matters, not their position: retired, active, retiring
  // passes.
  const auto active = std::count_if(
      manifest.storage_keys.begin(), manifest.storage_keys.end(),
      [](const StorageKeyEntry& key) { return key.state == StorageKeyState::Active; });
  if (active == 0) return invalid("no active storage-key epoch");
  if (active > 1) return invalid("more than one active storage-key epoch");
  return {};
}

// An empty result is what parse_storage_key_rest reports as a wrapped key that is not hex.
std::optional<std::vector<std::uint8_t>> decode_hex_key(std::string_view text) {
  return core::decode_hex(text);
}

}  // namespace tavoro::store
