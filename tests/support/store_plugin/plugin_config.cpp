/*
 * Reads a flat JSON object in one forward pass and copies the members it knows into a
 * PluginConfig. The reader hands each member to a callback as soon as it is parsed, so the
 * configuration is already partly filled when later text turns out to be malformed;
 * read_plugin_config then drops it and returns none. Members are applied in text order, so a
 * repeated key overwrites the earlier value.
 */
#include "plugin_config.hpp"

#include <cstddef>
#include <variant>

namespace tavoro_test_plugin {
namespace {

using Value = std::variant<std::string, std::uint64_t, bool>;

// Keeps a reference to the text, which must outlive the reader. The position only moves forward
// and never passes the end; one reader serves one read.
class FlatObjectReader {
 public:
  explicit FlatObjectReader(const std::string& text) : text_(text) {}

  // Calls `take(key, value)` for each member; false on anything but a flat object.
  template <class F>
  bool read(F take) {
    skip_blanks();
    if (!eat('{')) return false;
    skip_blanks();
    // The empty object is handled apart because the loop demands a member on each pass. That also
    // rejects a trailing comma, as in {"a":1,}.
    if (eat('}')) return at_end();
    do {
      skip_blanks();
      std::optional<std::string> key = string();
      skip_blanks();
      if (!key || !eat(':')) return false;
      skip_blanks();
      std::optional<Value> value = scalar();
      if (!value) return false;
      take(*key, *value);
      skip_blanks();
    } while (eat(','));
    return eat('}') && at_end();
  }

 private:
  bool eat(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  void skip_blanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' ||
                                   text_[pos_] == '\t' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool at_end() {
    skip_blanks();
    return pos_ == text_.size();
  }
  bool literal(const char* word) {
    std::string w(word);
    // A mismatch leaves the position alone, so scalar() can try the next form. Near the end,
    // compare() sees only the characters left and reports a difference.
    if (text_.compare(pos_, w.size(), w) != 0) return false;
    pos_ += w.size();
    return true;
  }
  // Strings with the simple escapes only; the tests write nothing else.
  std::optional<std::string> string() {
    if (!eat('"')) return std::nullopt;
    std::string out;
    while (pos_ < text_.size() && text_[pos_] != '"') {
      char c = text_[pos_++];
      if (c == '\\') {
        if (pos_ >= text_.size()) return std::nullopt;
        char e = text_[pos_++];
        if (e == 'n') {
          out += '\n';
        } else if (e == 't') {
          out += '\t';
        } else if (e == '"' || e == '\\' || e == '/') {
          out += e;
        } else {
          return std::nullopt;
        }
      } else {
        out += c;
      }
    }
    if (!eat('"')) return std::nullopt;
    return out;
  }
  std::optional<Value> scalar() {
    if (pos_ < text_.size() && text_[pos_] == '"') {
      std::optional<std::string> s = string();
      if (!s) return std::nullopt;
      return Value(*s);
    }
    if (literal("true")) return Value(true);
    if (literal("false")) return Value(false);
    std::size_t start = pos_;
    std::uint64_t n = 0;
    // Stops at 19 digits because 9999999999999999999 still fits in 64 bits. A 20th digit stays
    // unread and fails the read, since neither a comma nor a brace follows; so does the ".5" of
    // 1.5.
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9' && pos_ - start < 19) {
      n = n * 10 + static_cast<std::uint64_t>(text_[pos_++] - '0');
    }
    if (pos_ == start) return std::nullopt;
    return Value(n);
  }

  const std::string& text_;
  std::size_t pos_ = 0;
};

void apply(PluginConfig& config, const std::string& key, const Value& value) {
  const auto* s = std::get_if<std::string>(&value);
  const auto* b = std::get_if<bool>(&value);
  const auto* n = std::get_if<std::uint64_t>(&value);
  // A boolean key with a value of another type becomes false: "pending":1 turns pending off.
  // String and number keys ignore a wrong type and keep what they had.
  bool on = b && *b;
  if (key == "name" && s) config.name = *s;
  if (key == "pending") config.pending = on;
  if (key == "hang") config.hang = on;
  if (key == "panic") config.panic = on;
  if (key == "error" && s) config.error = *s;
  if (key == "open_error" && s) config.open_error = *s;
  if (key == "open_panic") config.open_panic = on;
  if (key == "put_id" && s) config.put_id = *s;
  if (key == "list_invalid" && s) config.list_invalid = *s;
  if (key == "next_error" && s) config.next_error = *s;
  if (key == "next_panic") config.next_panic = on;
  if (key == "log") config.log = on;
  if (key == "modified_at" && n) config.modified_at = *n;
  if (key == "short_table") config.short_table = on;
}

}  // namespace

std::optional<PluginConfig> read_plugin_config(const std::string& text) {
  PluginConfig config;
  FlatObjectReader reader(text);
  bool ok = reader.read(
      [&config](const std::string& key, const Value& value) { apply(config, key, value); });
  if (!ok) return std::nullopt;
  return config;
}

}  // namespace tavoro_test_plugin
