// The encoder of the binary wire form.
#include <string>

#include "edn_walk.hpp"
#include "tavoro/core/wire_codec.hpp"
#include "wire_tags.hpp"

namespace tavoro::core {
namespace {

using namespace wire_tags;

// Writes values in order. Open collections are kept on an explicit stack, so that a value built
// in process encodes whatever its depth (the decoder's limit applies only to reading).
class Encoder {
 public:
  explicit Encoder(WireWriter& w) : w_(w) {}

  void value(const EdnValue& v) {
    const EdnValue* p = &v;
    do {
      head(*p);
      p = next_child();
    } while (p != nullptr);
  }

 private:
  // Writes a scalar whole, or the tag prefixes and header of a collection, whose elements are
  // left on the stack.
  void head(const EdnValue& v) {
    const EdnValue* p = &v;
    while (p->is(EdnKind::Tagged)) {
      w_.write_byte(kTagTagged);
      w_.write_text(p->tag());
      p = &p->tagged_value();
    }
    switch (p->kind()) {
      case EdnKind::Nil:
        w_.write_byte(kTagNil);
        return;
      case EdnKind::Bool:
        w_.write_byte(kTagBool);
        w_.write_byte(p->as_bool() ? 1 : 0);
        return;
      case EdnKind::Long:
        w_.write_byte(kTagLong);
        w_.write_zigzag(p->as_long());
        return;
      case EdnKind::Double:
        w_.write_byte(kTagDouble);
        w_.write_double(p->as_double());
        return;
      case EdnKind::Str:
        w_.write_byte(kTagStr);
        w_.write_text(p->as_str());
        return;
      case EdnKind::Symbol:
        w_.write_byte(kTagSymbol);
        w_.write_text(p->as_symbol());
        return;
      case EdnKind::Keyword:
        w_.write_byte(kTagKeyword);
        keyword(p->as_keyword());
        return;
      case EdnKind::List:
        sequence(kTagList, p->items());
        return;
      case EdnKind::Vector:
        sequence(kTagVector, p->items());
        return;
      case EdnKind::Set:
        sequence(kTagSet, p->items());
        return;
      case EdnKind::Map:
        w_.write_byte(kTagMap);
        w_.write_varint(p->entries().size());
        open(detail::ChildCursor::of(p->entries()));
        return;
      case EdnKind::Tagged:
        return;  // unreachable: the loop above took every tag
    }
  }

  void keyword(const Keyword& k) {
    if (!k.ns) {
      w_.write_text(k.name);
      return;
    }
    // "ns/name", built in a reused buffer: the interner copies what it keeps.
    scratch_.assign(*k.ns).push_back('/');
    scratch_.append(k.name);
    w_.write_text(scratch_);
  }

  void sequence(std::uint8_t tag, std::span<const EdnValue> items) {
    w_.write_byte(tag);
    w_.write_varint(items.size());
    open(detail::ChildCursor::of(items));
  }

  void open(const detail::ChildCursor& children) {
    if (!children.done()) stack_.push(children);
  }

  // The next value to write, or null when the outermost value is complete. Frames on the stack
  // always have a value left: the last one taken closes its frame.
  const EdnValue* next_child() noexcept {
    if (stack_.empty()) return nullptr;
    detail::ChildCursor& top = stack_.top();
    const EdnValue* next = &top.take();
    if (top.done()) stack_.pop();
    return next;
  }

  WireWriter& w_;
  std::string scratch_;
  detail::FrameStack<detail::ChildCursor> stack_;
};

}  // namespace

void encode_wire_value(WireWriter& writer, const EdnValue& value) {
  Encoder(writer).value(value);
}

std::vector<std::uint8_t> encode_wire(const EdnValue& value) {
  WireWriter writer;
  encode_wire_value(writer, value);
  return writer.take();
}

}  // namespace tavoro::core
