/*
 * Turns transaction forms into datoms in two passes. The first reads each form into ops, resolving
 * attributes, lookup refs and values against `db` but leaving temporary ids as text. The second
 * numbers those ids through one TempIds and expands each op into datoms, comparing it with what
 * `db` holds. A form that cannot be read ends the work in the first pass, before any id is
 * numbered.
 */
#include "tx_processor.hpp"

#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "tavoro/db/bootstrap.hpp"
#include "tavoro/db/db_indexes.hpp"
#include "tavoro/db/idents.hpp"
#include "tavoro/peer/sealed_form.hpp"
#include "tavoro/peer/tx_values.hpp"

namespace tavoro::testing {
namespace {

using core::EdnKind;
using core::EdnValue;
using core::EntityId;

// An entity position once read: an entity or a temporary id still to be numbered.
using EntityRef = std::variant<EntityId, std::string>;

// The attribute is already resolved here, while `e` and `v` may still hold text. A string in `v`
// means a temporary id, not a string value; string values are held as a DatomValue.
struct Op {
  EntityRef e;
  EntityId a;
  // A Ref attribute's value may be a temporary id too.
  std::variant<core::DatomValue, std::string> v;
  bool added = true;
};

using Failure = std::unexpected<std::string>;

// Lookup refs are resolved at once and only against `db`, so one cannot find an entity that the
// same transaction is creating; a temporary id serves for that.
std::expected<EntityRef, std::string> read_entity(const db::Db& db, const EdnValue& value) {
  auto ref = peer::resolve_tx_ref(db, value);
  if (!ref) return Failure(ref.error().message());
  if (auto* id = std::get_if<EntityId>(&*ref)) return *id;
  if (auto* temp = std::get_if<peer::TxTempId>(&*ref)) return temp->text;
  const auto& lookup = std::get<peer::TxLookupRef>(*ref);
  auto found = db::resolve_lookup_ref(db, lookup.attribute, lookup.value);
  if (!found) return Failure(fmt::format("lookup ref {} did not resolve", value));
  return *found;
}

// The returned pointer refers into `db.schema`, so it is good only while that schema lives
// unchanged.
std::expected<const core::Attribute*, std::string> read_attribute(const db::Db& db,
                                                                  const EdnValue& value) {
  std::optional<EntityId> id;
  if (value.is(EdnKind::Keyword)) id = db::lookup_ident(*db.idents, value.as_keyword());
  // A negative number is kept from the cast, which would wrap it to a huge unsigned id; it ends as
  // an unknown attribute instead.
  if (value.is(EdnKind::Long) && value.as_long() >= 0)
    id = EntityId{static_cast<std::uint64_t>(value.as_long())};
  const auto found = id ? db.schema.attrs.find(*id) : db.schema.attrs.end();
  if (found == db.schema.attrs.end()) return Failure(fmt::format("unknown attribute {}", value));
  return &found->second;
}

std::expected<Op, std::string> read_op(const db::Db& db, const EntityRef& e,
                                       const core::Attribute& attribute, const EdnValue& value,
                                       bool added) {
  // This comes before the general value reading so that a string given to a Ref attribute is kept
  // as a temporary id until the second pass.
  if (attribute.value_type == core::ValueType::Ref && value.is(EdnKind::Str))
    return Op{e, attribute.id, std::string(value.as_str()), added};
  // Sealed text stands for a value of any type, a Ref's too, which would otherwise be read as an
  // entity position.
  if (peer::is_sealed_form(value)) {
    auto sealed = peer::parse_sealed_value(value.tagged_value());
    if (!sealed) return Failure(fmt::format("bad sealed value {}", value));
    return Op{e, attribute.id, core::DatomValue::sealed(*std::move(sealed)), added};
  }
  auto typed = peer::resolve_tx_form(db, attribute.id, value);
  if (!typed) return Failure(typed.error().message());
  // Sealed text may stand for a value of any type; anything else must be of the attribute's.
  const auto kind = typed->kind();
  // The comparison goes through the raw numbers of two different enums, so it depends on DatomKind
  // and ValueType giving matching types the same number. Renumbering one without the other would
  // break this check.
  if (kind != core::DatomKind::Sealed &&
      static_cast<std::uint8_t>(kind) != static_cast<std::uint8_t>(attribute.value_type))
    return Failure(fmt::format("value {} does not fit its attribute's type", value));
  return Op{e, attribute.id, *std::move(typed), added};
}

std::expected<void, std::string> read_list_form(const db::Db& db, const EdnValue& form,
                                                std::vector<Op>& ops) {
  const auto items = form.items();
  // The emptiness test guards items[0]; an empty form falls through to the unknown op failure.
  const bool add = !items.empty() && items[0].is_keyword("db", "add");
  const bool retract = !items.empty() && items[0].is_keyword("db", "retract");
  if (!add && !retract) return Failure(fmt::format("unknown transaction op in {}", form));
  if (items.size() != 4)
    return Failure(fmt::format("{} takes an entity, an attribute and a value", items[0]));
  auto e = read_entity(db, items[1]);
  if (!e) return Failure(e.error());
  if (retract && std::holds_alternative<std::string>(*e))
    return Failure(fmt::format("cannot retract from a temporary id in {}", form));
  auto attribute = read_attribute(db, items[2]);
  if (!attribute) return Failure(attribute.error());
  auto op = read_op(db, *e, **attribute, items[3], add);
  if (!op) return Failure(op.error());
  ops.push_back(*std::move(op));
  return {};
}

// `index` is the form's position in the transaction, which keeps id-less maps apart: one in third
// place is named "tavoro.map.2".
std::expected<void, std::string> read_map_form(const db::Db& db, const EdnValue& form,
                                               std::size_t index, std::vector<Op>& ops) {
  // A map without :db/id is a new entity of its own.
  EntityRef e = fmt::format("tavoro.map.{}", index);
  // The id is looked for in a pass of its own, since every op of the map needs it and it need not
  // be the first entry.
  for (const auto& [key, value] : form.entries()) {
    if (!key.is_keyword("db", "id")) continue;
    auto read = read_entity(db, value);
    if (!read) return Failure(read.error());
    e = *std::move(read);
  }
  for (const auto& [key, value] : form.entries()) {
    if (key.is_keyword("db", "id")) continue;
    auto attribute = read_attribute(db, key);
    if (!attribute) return Failure(attribute.error());
    // Only a vector or set under a cardinality-many attribute is spread into one op per element,
    // and an empty one yields no ops. Anything else goes to read_op whole, as a span of one.
    const bool many = (*attribute)->cardinality == core::Cardinality::Many &&
                      (value.is(EdnKind::Vector) || value.is(EdnKind::Set));
    const auto values = many ? value.items() : std::span<const EdnValue>(&value, 1);
    for (const auto& each : values) {
      auto op = read_op(db, e, **attribute, each, true);
      if (!op) return Failure(op.error());
      ops.push_back(*std::move(op));
    }
  }
  return {};
}

// Numbers temporary ids in the user partition in order of first use; "tavoro.tx" names the
// transaction itself. Internal names of id-less maps are not reported.
class TempIds {
 public:
  TempIds(std::uint64_t next_sequence, EntityId tx) : next_(next_sequence), tx_(tx) {}

  // The same text gives the same entity wherever it appears, as entity or as value. With the next
  // sequence at 5, the texts "a", "b", "a" get sequences 5, 6 and 5.
  EntityId resolve(const EntityRef& ref) {
    if (auto* id = std::get_if<EntityId>(&ref)) return *id;
    const auto& text = std::get<std::string>(ref);
    if (text == "tavoro.tx") return tx_;
    auto [at, inserted] = assigned_.try_emplace(text, EntityId{});
    if (inserted)
      at->second = EntityId{(EntityId::kUserPartition << EntityId::kPartitionShift) | next_++};
    return at->second;
  }

  // "tavoro.tx" does not show up here either, because resolve returns before storing it.
  std::map<std::string, EntityId> reported() const {
    std::map<std::string, EntityId> out;
    for (const auto& [text, id] : assigned_)
      if (!text.starts_with("tavoro.map.")) out.emplace(text, id);
    return out;
  }

 private:
  std::uint64_t next_;
  EntityId tx_;
  std::map<std::string, EntityId> assigned_;
};

// Appends the datoms of one op: the retraction a cardinality-one assertion implies, then the
// op itself unless it asserts what is already there.
void append_datoms(const db::Db& db, const core::Attribute& attribute, EntityId e,
                   core::DatomValue v, EntityId tx, bool added, std::vector<core::Datom>& out) {
  if (!added) {
    out.push_back({e, attribute.id, std::move(v), tx, false});
    return;
  }
  const auto current = db::entity_attribute_values(db, e, attribute.id);
  // Equality is tested against all held values before anything is retracted, so asserting 5 over 5
  // adds no datom. Asserting 7 over 5 on a cardinality-one attribute adds the retraction of 5,
  // then the assertion of 7.
  for (const auto& held : current)
    if (held == v) return;
  if (attribute.cardinality == core::Cardinality::One)
    for (const auto& held : current)
      out.push_back({e, attribute.id, held, tx, false});
  out.push_back({e, attribute.id, std::move(v), tx, true});
}

}  // namespace

std::expected<ProcessedTx, std::string> process_tx(const db::Db& db, const EdnValue& forms,
                                                   std::uint64_t t, std::int64_t instant) {
  if (!forms.is(EdnKind::Vector) && !forms.is(EdnKind::List))
    return Failure("transaction data must be a vector of forms");
  std::vector<Op> ops;
  const auto items = forms.items();
  // All forms are read before the first datom is built, so a failure in the last form leaves no
  // partial result.
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& form = items[i];
    std::expected<void, std::string> read;
    if (form.is(EdnKind::Vector) || form.is(EdnKind::List)) {
      read = read_list_form(db, form, ops);
    } else if (form.is(EdnKind::Map)) {
      read = read_map_form(db, form, i, ops);
    } else {
      read = Failure(fmt::format("bad transaction form {}", form));
    }
    if (!read) return Failure(read.error());
  }
  const EntityId tx = EntityId::tx_entity(t);
  // Numbering starts from the sequence in `db`, which is const here; moving that sequence past the
  // ids handed out is left to the caller.
  TempIds tempids(db.next_user_sequence, tx);
  ProcessedTx out;
  out.datoms.push_back({tx, db::kDbTxInstant, core::DatomValue::instant(instant), tx, true});
  for (auto& op : ops) {
    // The entity is resolved before the value, and this order decides the numbers: in an op from
    // "a" to "b", both new, "a" gets the lower sequence.
    const EntityId e = tempids.resolve(op.e);
    core::DatomValue v = std::holds_alternative<std::string>(op.v)
                             ? core::DatomValue::ref(tempids.resolve(std::get<std::string>(op.v)))
                             : std::get<core::DatomValue>(std::move(op.v));
    // The lookup with at relies on op.a having come from read_attribute, which found it in this
    // same schema.
    append_datoms(db, db.schema.attrs.at(op.a), e, std::move(v), tx, op.added, out.datoms);
  }
  out.tempids = tempids.reported();
  return out;
}

}  // namespace tavoro::testing
