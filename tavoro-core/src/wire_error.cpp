/*
 * Turns a WireError into readable text: the kind selects a fixed sentence or a template, and the
 * error's byte, number or field fills in the template. The free function returns the same text as
 * the member.
 */
#include "tavoro/core/wire_error.hpp"

#include "tavoro/core/message.hpp"

namespace tavoro::core {

std::string WireError::message() const {
  switch (kind) {
    case Kind::Truncated:
      return "truncated wire payload";
    case Kind::UnknownTag:
      // The tag is printed in hex through hex_byte, so byte 0x62 reads "unknown wire tag 0x62".
      return render_message("unknown wire tag {}", hex_byte(byte));
    case Kind::InvalidInternRef:
      return render_message("invalid intern reference {}", number);
    case Kind::InvalidUtf8:
      return "invalid UTF-8 string";
    case Kind::KeywordNotInterned:
      return render_message("keyword id {} is not interned", number);
    case Kind::LengthOutOfRange:
      return "wire length out of range";
    case Kind::TrailingBytes:
      return "trailing bytes after wire payload";
    case Kind::InvalidField:
      return render_message("invalid wire field: {}", field);
    case Kind::SchemaFormatTooNew:
      return render_message(
          "schema format {} is newer than this build understands; upgrade Tavoro to read this "
          "database",
          number);
    case Kind::NestingTooDeep:
      return "wire nesting deeper than 512 levels";
  }
  // Reached when kind matches no case above, since each case returns; the caller still gets a
  // usable string.
  return "truncated wire payload";
}

std::string display_wire_error(const WireError& error) {
  return error.message();
}

}  // namespace tavoro::core
