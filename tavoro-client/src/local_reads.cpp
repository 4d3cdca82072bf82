/*
 * Answers a datoms call on a local Db in two steps. datoms_range reads the components from left to
 * right, each by the role its position has in the chosen index, and packs them into a key prefix.
 * scan_datom_rows then walks that prefix with a cursor until the range, the limit or a failure
 * ends it. Rows are rendered straight from the index entry, or pass through the reader first when
 * an attribute is protected.
 */
#include "local_reads.hpp"

#include <optional>

#include <fmt/format.h>

#include "tavoro/client/local_db.hpp"
#include "tavoro/db/db_indexes.hpp"
#include "tavoro/db/idents.hpp"
#include "tavoro/db/index_entry.hpp"
#include "tavoro/db/protect/protected_read.hpp"
#include "tavoro/db/protect/protection_error.hpp"
#include "tavoro/query/query_values.hpp"

namespace tavoro::client {
namespace {

using core::EdnValue;
using core::EntityId;
using Failure = std::unexpected<ClientError>;

enum class Role { Entity, Attribute, Value };

// The role of each of the three leading positions of every index.
constexpr Role kRoles[4][3] = {
    {Role::Entity, Role::Attribute, Role::Value},  // EAVT
    {Role::Attribute, Role::Entity, Role::Value},  // AEVT
    {Role::Attribute, Role::Value, Role::Entity},  // AVET
    {Role::Value, Role::Attribute, Role::Entity},  // VAET
};

// Filled one position at a time; a field still empty means that the call did not constrain that
// part of the key.
struct Components {
  std::optional<EntityId> e;
  std::optional<EntityId> a;
  std::optional<core::DatomValue> v;
};

std::expected<EntityId, ClientError> read_entity(const db::Db& db, const EdnValue& value) {
  auto id = resolve_entity(db, value);
  if (!id) return Failure(std::move(id.error()));
  return EntityId{*id};
}

// Only a keyword is looked up as an ident. Other forms go through read_entity, so an attribute can
// also be given in whatever form resolve_entity accepts.
std::expected<EntityId, ClientError> read_attribute(const db::Db& db, const EdnValue& value) {
  if (!value.is(core::EdnKind::Keyword)) return read_entity(db, value);
  auto id = db::lookup_ident(*db.idents, value.as_keyword());
  if (!id) return Failure(ClientError::decode(fmt::format("unknown attribute {}", value)));
  return *id;
}

// A value is coerced only to the type of an attribute read at an earlier position.
std::expected<core::DatomValue, ClientError> read_value(const db::Db& db, const EdnValue& value,
                                                        const std::optional<EntityId>& attribute) {
  auto typed = query::edn_to_value(&db, value);
  if (!typed) return Failure(ClientError::decode(fmt::format("bad value {}", value)));
  // In VAET the value stands first, so no attribute is known yet and the value keeps the type its
  // EDN form gave it. The same holds for an attribute id that the schema does not list.
  if (attribute)
    if (auto found = db.schema.attrs.find(*attribute); found != db.schema.attrs.end())
      return query::coerce_value(*typed, found->second.value_type);
  return *typed;
}

std::expected<void, ClientError> read_component(const db::Db& db, Role role, const EdnValue& value,
                                                Components& out) {
  switch (role) {
    case Role::Entity: {
      auto e = read_entity(db, value);
      if (!e) return Failure(std::move(e.error()));
      out.e = *e;
      return {};
    }
    case Role::Attribute: {
      auto a = read_attribute(db, value);
      if (!a) return Failure(std::move(a.error()));
      out.a = *a;
      return {};
    }
    case Role::Value: {
      // Passes the attribute read so far, which is why the components must be read in index order.
      auto v = read_value(db, value, out.a);
      if (!v) return Failure(std::move(v.error()));
      out.v = *std::move(v);
      return {};
    }
  }
  // Reached only if role holds none of the three enumerators, as each case above returns.
  return {};
}

}  // namespace

bool protects_any_attribute(const db::Schema& schema) {
  // The last entry of an attribute's list decides: if it has no class id, the attribute counts as
  // unprotected even when earlier entries name a class.
  for (const auto& [attribute, entries] : schema.protection.by_attribute)
    if (!entries.empty() && entries.back().class_id.has_value()) return true;
  return false;
}

bool DatomsRange::contains(const db::IndexCursor& cursor) const {
  // With a value the key bytes are compared, since the range keeps the value only inside its
  // prefix. Without one, an absent id matches anything, so a call with no components contains the
  // whole index.
  if (value_given) return cursor.key().starts_with(prefix);
  const db::IndexEntry& entry = cursor.entry();
  return (!e || entry.e().value == e->value) && (!a || entry.a().value == a->value);
}

std::expected<DatomsRange, ClientError> datoms_range(const db::Db& viewed, core::IndexKind index,
                                                     std::span<const EdnValue> components) {
  // Must come before the loop: each row of kRoles has three roles, so a fourth component would
  // index past its end.
  if (components.size() > 3) return Failure(ClientError::decode("at most three components"));
  Components read;
  // The enumerator's number picks the row, so the rows of kRoles must stay in the numeric order of
  // core::IndexKind.
  const auto& roles = kRoles[static_cast<std::size_t>(index)];
  for (std::size_t i = 0; i < components.size(); ++i) {
    // For AVET with two components, i = 0 reads the attribute and i = 1 reads the value, coerced
    // to that attribute's type. The entity stays empty and the prefix covers attribute and value.
    auto done = read_component(viewed, roles[i], components[i], read);
    if (!done) return Failure(std::move(done.error()));
  }
  return DatomsRange{.index = index,
                     .prefix = core::index_key_prefix(index, read.e, read.a, read.v),
                     .e = read.e,
                     .a = read.a,
                     .value_given = read.v.has_value()};
}

std::expected<std::vector<DatomRow>, ClientError> scan_datom_rows(
    const db::Db& viewed, const DatomsRange& range, std::uint64_t limit,
    const peer::ProtectionState& reader, const std::atomic<bool>* cancel) {
  using Kind = db::protect::PresentedValue::Kind;
  // Without a protected attribute every value is shown as stored: no value passes through the
  // reader, and each row is rendered straight from its index entry.
  const bool protects = reader && protects_any_attribute(viewed.schema);
  std::vector<DatomRow> rows;
  // The order of the tests matters: contains needs a valid cursor, so valid() comes first. With a
  // limit of 0 the loop body never runs, and the cancel flag is not read.
  for (auto cursor = db::scan_index_prefix(viewed, range.index, range.prefix);
       cursor.valid() && rows.size() < limit && range.contains(cursor); cursor.next()) {
    // Read at every entry, hidden ones too: a scan that skips many rows is as long as one that
    // keeps them. A load of a byte no other thread writes until it is raised costs a few
    // instructions of the hundreds each row takes.
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed))
      return Failure(ClientError::query(query::QueryEngineError::fuel_exhausted()));
    // An empty reader takes this path too, so the dereference of reader below happens only when it
    // holds a state.
    if (!protects) {
      const db::IndexEntry& entry = cursor.entry();
      rows.push_back({entry.e().value, entry.a().value, query::value_to_edn(viewed, entry.value()),
                      entry.tx().value, entry.added()});
      continue;
    }
    const core::Datom& datom = *cursor.value();
    auto presented = db::protect::unseal_or_redact(*reader, viewed.schema, *viewed.interner,
                                                   datom.a, datom.e, datom.v);
    switch (presented.kind) {
      case Kind::Value:
        rows.push_back({datom.e.value, datom.a.value, query::value_to_edn(viewed, presented.value),
                        datom.tx.value, datom.added});
        break;
      // Adds no row, so the limit is not used up: with limit 2 and values shown, hidden, shown,
      // the scan visits three entries and returns two rows.
      case Kind::Hidden:
        break;
      // One such value fails the whole call, and the rows gathered before it are dropped.
      case Kind::Unreadable:
        return Failure(ClientError::query(
            query::QueryEngineError::protection_unreadable(presented.class_id.value)));
      case Kind::Failed:
        return Failure(ClientError::query(
            query::QueryEngineError::type(db::protect::display_protection_error(presented.error))));
    }
  }
  return rows;
}

}  // namespace tavoro::client
