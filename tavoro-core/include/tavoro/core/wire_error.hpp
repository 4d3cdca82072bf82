// WireError: the error of every decoder of the binary wire form (EDN values, datom lists, schema
// payloads). The model of the error-value pattern: a kind, the payload its message needs, and one
// message() that renders the fixed text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavoro::core {

struct WireError {
  // The numeric values are the variants' stable tags.
  enum class Kind : std::uint8_t {
    Truncated = 0,           // the input ended early
    UnknownTag = 1,          // `byte`: the tag byte read
    InvalidInternRef = 2,    // `number`: the id read
    InvalidUtf8 = 3,         //
    KeywordNotInterned = 4,  // `number`: the keyword id
    LengthOutOfRange = 5,    //
    TrailingBytes = 6,       //
    InvalidField = 7,        // `field`: the offending field's name (static text)
    SchemaFormatTooNew = 8,  // `number`: the format version read
    NestingTooDeep = 9,      // more nesting levels than kWireMaxDepth
  };

  Kind kind = Kind::Truncated;
  std::uint64_t number = 0;
  std::uint8_t byte = 0;
  // Points at static text only (a string literal), so errors stay cheap to copy.
  std::string_view field;

  [[nodiscard]] static WireError truncated() noexcept { return make(Kind::Truncated); }
  [[nodiscard]] static WireError unknown_tag(std::uint8_t tag) noexcept {
    return make(Kind::UnknownTag, 0, tag);
  }
  [[nodiscard]] static WireError invalid_intern_ref(std::uint64_t id) noexcept {
    return make(Kind::InvalidInternRef, id);
  }
  [[nodiscard]] static WireError invalid_utf8() noexcept { return make(Kind::InvalidUtf8); }
  [[nodiscard]] static WireError keyword_not_interned(std::uint64_t id) noexcept {
    return make(Kind::KeywordNotInterned, id);
  }
  [[nodiscard]] static WireError length_out_of_range() noexcept {
    return make(Kind::LengthOutOfRange);
  }
  [[nodiscard]] static WireError trailing_bytes() noexcept { return make(Kind::TrailingBytes); }
  // REQUIRES: `name` is static text.
  [[nodiscard]] static WireError invalid_field(std::string_view name) noexcept {
    return make(Kind::InvalidField, 0, 0, name);
  }
  [[nodiscard]] static WireError schema_format_too_new(std::uint64_t version) noexcept {
    return make(Kind::SchemaFormatTooNew, version);
  }
  [[nodiscard]] static WireError nesting_too_deep() noexcept { return make(Kind::NestingTooDeep); }

  // The fixed text of the variant ("unknown wire tag 0x7", "invalid intern reference 5", ...).
  [[nodiscard]] std::string message() const;

  friend bool operator==(const WireError&, const WireError&) = default;

 private:
  static WireError make(Kind kind, std::uint64_t number = 0, std::uint8_t byte = 0,
                        std::string_view field = {}) noexcept {
    WireError e;
    e.kind = kind;
    e.number = number;
    e.byte = byte;
    e.field = field;
    return e;
  }
};

// The same text as error.message().
[[nodiscard]] std::string display_wire_error(const WireError& error);

}  // namespace tavoro::core
