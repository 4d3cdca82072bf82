/*
 * Hashes a typed value by mixing its kind with a hash of its payload. The kind sets apart values
 * with the same payload, such as Long 5 and Ref 5, or a Str and a Bytes of the same content.
 */
#include "value_hash.hpp"

#include <bit>
#include <functional>
#include <string_view>

namespace tavoro::query::detail {

namespace {

std::size_t bytes_hash(std::string_view bytes) noexcept {
  return std::hash<std::string_view>{}(bytes);
}

std::size_t payload_hash(const core::DatomValue& value) noexcept {
  using core::DatomKind;
  switch (value.kind()) {
    case DatomKind::Bool:
      return value.as_bool() ? 1 : 0;
    case DatomKind::Long:
      return static_cast<std::size_t>(value.as_long());
    case DatomKind::Double:
      // Hashes the bit pattern, so 0.0 and -0.0 get different hashes.
      return std::bit_cast<std::size_t>(value.as_double().value);
    case DatomKind::Instant:
      return static_cast<std::size_t>(value.as_instant());
    case DatomKind::Uuid: {
      const auto u = value.as_uuid();
      return hash_combine(u.hi, u.lo);
    }
    case DatomKind::Keyword:
      return value.as_keyword();
    case DatomKind::Ref:
      return value.as_ref().value;
    case DatomKind::Str:
    case DatomKind::Bytes:
      return bytes_hash(value.shared_bytes().view());
    case DatomKind::Sealed: {
      const auto s = value.as_sealed();
      // The shift leaves the low eight bits to vtype: epoch 2 and vtype 3 give 515. The body is
      // hashed in its sealed form.
      const std::size_t header = hash_combine(
          s.class_id.value, (std::size_t{s.epoch} << 8) | static_cast<std::size_t>(s.vtype));
      return hash_combine(header, bytes_hash(s.body.view()));
    }
  }
  return 0;
}

}  // namespace

std::size_t datom_value_hash(const core::DatomValue& value) noexcept {
  return hash_combine(static_cast<std::size_t>(value.kind()), payload_hash(value));
}

}  // namespace tavoro::query::detail
