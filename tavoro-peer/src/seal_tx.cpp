/*
 * Replaces the values of protected attributes in transaction forms with sealed tagged values.
 * seal_tx_data hands each top-level form to TxSealer, which finds attribute positions in list and
 * map forms, descends into nested maps, and sends each protected value through seal_value. A
 * result of nothing means "unchanged" all the way up, so containers are copied only once something
 * inside them was replaced. The first error ends the whole run.
 */
#include "tavoro/peer/seal_tx.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "tavoro/core/wire_codec.hpp"
#include "tavoro/db/idents.hpp"
#include "tavoro/db/protect/seal.hpp"
#include "tavoro/peer/sealed_form.hpp"
#include "tavoro/peer/tx_values.hpp"

namespace tavoro::peer {
namespace {

using core::EdnKind;
using core::EdnValue;
using core::EntityId;

// A rebuilt value, or nothing when the input stays as it is (so unchanged forms are not copied).
using Rebuilt = std::expected<std::optional<EdnValue>, PeerError>;

class TxSealer {
 public:
  TxSealer(const db::Db& db, const db::protect::ProtectionReader& state) : db_(db), state_(state) {}

  // Forms that are neither a list, a vector nor a map pass through untouched.
  Rebuilt form(const EdnValue& form, std::size_t depth) {
    if (form.is(EdnKind::Vector) || form.is(EdnKind::List)) return list_form(form, depth);
    if (form.is(EdnKind::Map)) return map_form(form, depth);
    return std::nullopt;
  }

 private:
  // The protected attribute that `value` names in an attribute position: a keyword ident or a
  // non-negative entity id of a schema attribute.
  std::optional<EntityId> protected_attribute(const EdnValue& value) const {
    std::optional<EntityId> id;
    if (value.is(EdnKind::Keyword)) id = db::lookup_ident(*db_.idents, value.as_keyword());
    if (value.is(EdnKind::Long) && value.as_long() >= 0) {
      id = EntityId{static_cast<std::uint64_t>(value.as_long())};
      // A number that is no attribute of the schema is dropped here, before the protection check.
      if (!db::attribute_by_id(db_.schema, *id)) id.reset();
    }
    if (!id || !db::attribute_is_protected(db_.schema, *id)) return std::nullopt;
    return id;
  }

  // How many values follow the attribute, starting at index 3: one for add and retract, two for
  // cas. Other operations give nothing, and their arguments are left as they are.
  static std::optional<std::size_t> value_positions(const EdnValue& op) {
    if (op.is_keyword("db", "add") || op.is_keyword("db", "retract")) return 1;
    if (op.is_keyword("db", "cas")) return 2;
    return std::nullopt;
  }

  Rebuilt list_form(const EdnValue& form, std::size_t depth) {
    const auto items = form.items();
    if (items.empty() || !items[0].is(EdnKind::Keyword)) return std::nullopt;
    const auto positions = value_positions(items[0]);
    if (!positions || items.size() < 3) return std::nullopt;
    const auto attribute = protected_attribute(items[2]);
    std::vector<EdnValue> out;
    // For cas this visits indexes 3 and 4. The second bound covers forms that omit values: a
    // retract of three items has nothing to visit and stays unchanged.
    for (std::size_t i = 3; i < 3 + *positions && i < items.size(); ++i) {
      auto sealed = attribute ? seal_value(*attribute, items[i]) : nested(items[i], depth);
      if (!sealed) return std::unexpected(std::move(sealed.error()));
      if (!*sealed) continue;
      // An empty `out` doubles as the "nothing changed yet" flag. The first replacement copies all
      // items, so later ones only overwrite their own slot; the copy cannot be empty, as item i
      // exists.
      if (out.empty()) out.assign(items.begin(), items.end());
      out[i] = std::move(**sealed);
    }
    if (out.empty()) return std::nullopt;
    return form.is(EdnKind::List) ? EdnValue::list(std::move(out))
                                  : EdnValue::vector(std::move(out));
  }

  Rebuilt map_form(const EdnValue& form, std::size_t depth) {
    // Checked before the entries are walked, which bounds the recursion through nested().
    // Top-level forms start at depth 1, and a map exactly at kWireMaxDepth is still accepted.
    if (depth > core::kWireMaxDepth) return too_deep();
    const auto entries = form.entries();
    std::vector<core::EdnEntry> out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& [key, value] = entries[i];
      // An ordinary key such as an entity id key names no protected attribute, so its value goes
      // to nested() like that of an unprotected attribute.
      const auto attribute = protected_attribute(key);
      auto sealed = attribute ? seal_entry_value(*attribute, value) : nested(value, depth);
      if (!sealed) return std::unexpected(std::move(sealed.error()));
      if (!*sealed) continue;
      if (out.empty()) out.assign(entries.begin(), entries.end());
      out[i].second = std::move(**sealed);
    }
    if (out.empty()) return std::nullopt;
    return EdnValue::map(std::move(out));
  }

  // A value under an unprotected attribute: a nested map, or a vector holding maps, may name
  // protected attributes of its own.
  Rebuilt nested(const EdnValue& value, std::size_t depth) {
    if (value.is(EdnKind::Map)) return map_form(value, depth + 1);
    if (!value.is(EdnKind::Vector)) return std::nullopt;
    // The vector counts as a level of its own: for a top-level map at depth 1, the vector is at 2
    // and the maps inside it at 3.
    if (depth + 1 > core::kWireMaxDepth) return too_deep();
    return each_element(value, [&](const EdnValue& item) -> Rebuilt {
      // Only maps directly inside the vector are entered; scalars and vectors within vectors are
      // kept as they are.
      if (!item.is(EdnKind::Map)) return std::nullopt;
      return map_form(item, depth + 2);
    });
  }

  // A vector under a protected key is a multi-valued assertion: each element is sealed.
  Rebuilt seal_entry_value(EntityId attribute, const EdnValue& value) {
    // This applies to map forms only. In a list form a vector value goes whole to seal_value.
    if (!value.is(EdnKind::Vector)) return seal_value(attribute, value);
    return each_element(value, [&](const EdnValue& item) { return seal_value(attribute, item); });
  }

  // Rebuilds a vector through `rebuild`, element by element, keeping order and length. It gives
  // nothing when no element changed, which includes the empty vector, and stops at the first
  // error.
  template <class F>
  Rebuilt each_element(const EdnValue& vector, F&& rebuild) {
    const auto items = vector.items();
    std::vector<EdnValue> out;
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto item = rebuild(items[i]);
      if (!item) return std::unexpected(std::move(item.error()));
      if (!*item) continue;
      if (out.empty()) out.assign(items.begin(), items.end());
      out[i] = std::move(**item);
    }
    if (out.empty()) return std::nullopt;
    return EdnValue::vector(std::move(out));
  }

  Rebuilt seal_value(EntityId attribute, const EdnValue& value) {
    // Already sealed values are kept, so forms that were sealed before can be passed in again
    // without being sealed twice.
    if (is_sealed_form(value)) return std::nullopt;
    // The raw form is first resolved to a typed value for this attribute, because sealing works on
    // the typed value.
    auto typed = resolve_tx_form(db_, attribute, value);
    if (!typed) return std::unexpected(PeerError{std::move(typed.error())});
    auto sealed =
        db::protect::seal_value(db_.schema, state_.keys(), attribute, *typed, *db_.interner);
    if (!sealed) {
      // A missing key gets its own payload so that the error text names the protection class;
      // other sealing failures keep their ProtectionError.
      if (sealed.error().kind == db::protect::ProtectionError::Kind::MissingKey) {
        return std::unexpected(PeerError{PeerError::NoClassKey{sealed.error().class_id.value}});
      }
      return std::unexpected(PeerError{std::move(sealed.error())});
    }
    return build_sealed_value(*sealed);
  }

  static Rebuilt too_deep() {
    return std::unexpected(PeerError{TxFormError{
        .kind = TxFormError::Kind::BadForm,
        .detail = "nesting deeper than " + std::to_string(core::kWireMaxDepth) + " levels"}});
  }

  // Held by reference, so both must outlive the sealer.
  const db::Db& db_;
  const db::protect::ProtectionReader& state_;
};

}  // namespace

std::expected<std::vector<EdnValue>, PeerError> seal_tx_data(
    const db::Db& db, const db::protect::ProtectionReader& state, std::vector<EdnValue> forms) {
  // Without protected attributes the forms return unwalked, so the nesting limit is not checked
  // here either.
  if (db.schema.protection.by_attribute.empty()) return forms;
  TxSealer sealer(db, state);
  for (auto& form : forms) {
    auto sealed = sealer.form(form, 1);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    // Forms are replaced in place in the by-value parameter. If a later form fails, the caller
    // gets only the error, not a partly sealed list.
    if (*sealed) form = std::move(**sealed);
  }
  return forms;
}

}  // namespace tavoro::peer
