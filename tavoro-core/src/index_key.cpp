#include "tavoro/core/index_key.hpp"

#include <bit>
#include <cstring>

namespace tavoro::core {

namespace {

// Every key ends with 8 bytes of (tx << 1) + added.
constexpr std::size_t kTailSize = 8;
constexpr std::size_t kIdSize = 8;

using DatomResult = std::expected<Datom, SortableError>;

SortableError truncated() {
  return {SortableError::Kind::Truncated, 0};
}

void append_tail(const Datom& d, std::string& out) {
  append_u64_be((d.tx.value << 1) | (d.added ? 1 : 0), out);
}

// Reads the tail, which must be exactly the rest of the key.
DatomResult finish(Datom d, std::string_view rest) {
  if (rest.size() < kTailSize) return std::unexpected(truncated());
  if (rest.size() > kTailSize)
    return std::unexpected(SortableError{SortableError::Kind::TrailingBytes, 0});
  const std::uint64_t tail = read_u64_be(rest.data());
  d.tx = EntityId{tail >> 1};
  d.added = (tail & 1) != 0;
  return d;
}

// Reads one 8-byte entity id from the front of `rest`, advancing it.
std::optional<EntityId> take_id(std::string_view& rest) {
  if (rest.size() < kIdSize) return std::nullopt;
  const EntityId id{read_u64_be(rest.data())};
  rest.remove_prefix(kIdSize);
  return id;
}

// Reads one sortable value from the front of `rest`, advancing it.
std::expected<DatomValue, SortableError> take_value(std::string_view& rest) {
  auto decoded = decode_sortable(rest);
  if (!decoded) return std::unexpected(decoded.error());
  rest.remove_prefix(decoded->used);
  return std::move(decoded->value);
}

// Keys that start with two entity ids, then the value: EAVT (e, a) and AEVT (a, e).
DatomResult decode_ids_first(bool e_first, std::string_view rest) {
  Datom d;
  auto first = take_id(rest);
  auto second = take_id(rest);
  if (!first || !second) return std::unexpected(truncated());
  d.e = e_first ? *first : *second;
  d.a = e_first ? *second : *first;
  auto v = take_value(rest);
  if (!v) return std::unexpected(v.error());
  d.v = std::move(*v);
  return finish(std::move(d), rest);
}

DatomResult decode_avet(std::string_view rest) {
  Datom d;
  auto a = take_id(rest);
  if (!a) return std::unexpected(truncated());
  auto v = take_value(rest);
  if (!v) return std::unexpected(v.error());
  auto e = take_id(rest);
  if (!e) return std::unexpected(truncated());
  d.e = *e;
  d.a = *a;
  d.v = std::move(*v);
  return finish(std::move(d), rest);
}

DatomResult decode_vaet(std::string_view rest) {
  Datom d;
  auto v = take_value(rest);
  if (!v) return std::unexpected(v.error());
  auto a = take_id(rest);
  auto e = take_id(rest);
  if (!a || !e) return std::unexpected(truncated());
  d.e = *e;
  d.a = *a;
  d.v = std::move(*v);
  return finish(std::move(d), rest);
}

}  // namespace

std::string_view index_kind_name(IndexKind kind) noexcept {
  return kIndexKindNames.substr(std::size_t{4} * static_cast<std::uint8_t>(kind), 4);
}

std::optional<IndexKind> index_kind_from_name(std::string_view name) noexcept {
  for (std::uint8_t n = 0; n < kIndexKindCount; ++n) {
    if (kIndexKindNames.substr(std::size_t{4} * n, 4) == name) return static_cast<IndexKind>(n);
  }
  return std::nullopt;
}

std::optional<IndexKind> index_kind_from_number(std::uint8_t number) noexcept {
  if (number >= kIndexKindCount) return std::nullopt;
  return static_cast<IndexKind>(number);
}

namespace {

// Writes `v` as 8 big-endian bytes at `out`.
void put_u64_be(std::uint64_t v, char* out) noexcept {
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  std::memcpy(out, &v, 8);
}

// append_index_key for a value of fixed size, assembled in place and appended at once; false,
// appending nothing, for the other values.
bool append_fixed_index_key(IndexKind kind, const Datom& d, std::string& out) {
  char key[2 * kIdSize + kMaxFixedSortable + kTailSize];
  std::size_t n = 0;
  auto put_id = [&](EntityId id) {
    put_u64_be(id.value, key + n);
    n += kIdSize;
  };
  // The value is written where it goes; nothing is appended when it has no fixed size.
  auto put_value = [&] {
    const std::size_t size = encode_sortable_fixed(d.v, key + n);
    n += size;
    return size != 0;
  };
  switch (kind) {
    case IndexKind::Eavt:
      put_id(d.e);
      put_id(d.a);
      if (!put_value()) return false;
      break;
    case IndexKind::Aevt:
      put_id(d.a);
      put_id(d.e);
      if (!put_value()) return false;
      break;
    case IndexKind::Avet:
      put_id(d.a);
      if (!put_value()) return false;
      put_id(d.e);
      break;
    case IndexKind::Vaet:
      if (!put_value()) return false;
      put_id(d.a);
      put_id(d.e);
      break;
  }
  put_u64_be((d.tx.value << 1) | (d.added ? 1 : 0), key + n);
  n += kTailSize;
  out.append(key, n);
  return true;
}

}  // namespace

void append_index_key(IndexKind kind, const Datom& d, std::string& out) {
  if (append_fixed_index_key(kind, d, out)) return;
  switch (kind) {
    case IndexKind::Eavt:
      append_u64_be(d.e.value, out);
      append_u64_be(d.a.value, out);
      encode_sortable(d.v, out);
      break;
    case IndexKind::Aevt:
      append_u64_be(d.a.value, out);
      append_u64_be(d.e.value, out);
      encode_sortable(d.v, out);
      break;
    case IndexKind::Avet:
      append_u64_be(d.a.value, out);
      encode_sortable(d.v, out);
      append_u64_be(d.e.value, out);
      break;
    case IndexKind::Vaet:
      encode_sortable(d.v, out);
      append_u64_be(d.a.value, out);
      append_u64_be(d.e.value, out);
      break;
  }
  append_tail(d, out);
}

std::string encode_index_key(IndexKind kind, const Datom& datom) {
  std::string out;
  // Fixed components and tail; the value's own length comes on top.
  out.reserve(2 * kIdSize + kTailSize + 24);
  append_index_key(kind, datom, out);
  return out;
}

std::string index_key_prefix(IndexKind kind, std::optional<EntityId> e, std::optional<EntityId> a,
                             const std::optional<DatomValue>& v) {
  std::string out;
  // The components of the order, each appended only while every earlier one was given.
  const auto id = [&out](std::optional<EntityId> x) {
    if (x) append_u64_be(x->value, out);
    return x.has_value();
  };
  const auto value = [&out, &v]() {
    if (v) encode_sortable(*v, out);
    return v.has_value();
  };
  switch (kind) {
    case IndexKind::Eavt:
      (void)(id(e) && id(a) && value());
      break;
    case IndexKind::Aevt:
      (void)(id(a) && id(e) && value());
      break;
    case IndexKind::Avet:
      (void)(id(a) && value() && id(e));
      break;
    case IndexKind::Vaet:
      (void)(value() && id(a) && id(e));
      break;
  }
  return out;
}

std::expected<Datom, SortableError> decode_index_key(IndexKind kind, std::string_view bytes) {
  switch (kind) {
    case IndexKind::Eavt:
      return decode_ids_first(true, bytes);
    case IndexKind::Aevt:
      return decode_ids_first(false, bytes);
    case IndexKind::Avet:
      return decode_avet(bytes);
    case IndexKind::Vaet:
      return decode_vaet(bytes);
  }
  return std::unexpected(truncated());
}

}  // namespace tavoro::core
