#include "tavoro/db/db.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "db_internal.hpp"
#include "tavoro/db/bootstrap.hpp"
#include "tavoro/db/derive_schema.hpp"

namespace tavoro::db {

using core::Datom;
using core::DatomKind;
using core::DatomValue;

namespace {

constexpr std::uint64_t kMinUserSequence = 1000;

std::uint64_t advance_sequence(std::uint64_t next, std::span<const Datom> datoms) {
  for (const Datom& d : datoms) {
    if (d.e.partition() == EntityId::kUserPartition) next = std::max(next, d.e.sequence() + 1);
  }
  return next;
}

void fresh_lazies(Db& db) {
  View effective = effective_view(db.view, db.basis_t);
  DbLazies::indexes(db) = std::make_shared<IndexLazy>(effective);
  DbLazies::stats(db) = std::make_shared<StatsLazy>(effective);
}

// The instant a snapshot datom records for its transaction: an assertion of :db/txInstant with
// an Instant value on a transaction entity about itself.
bool is_own_tx_instant(const Datom& d) {
  return d.added && d.a == kDbTxInstant && d.v.is(DatomKind::Instant) && d.e == d.tx &&
         d.tx.partition() == EntityId::kTxPartition;
}

bool has_schema_datom(std::span<const Datom> datoms) {
  return std::any_of(datoms.begin(), datoms.end(),
                     [](const Datom& d) { return is_schema_attribute(d.a); });
}

bool has_schema_datom_in_partition_0(std::span<const Datom> datoms) {
  return std::any_of(datoms.begin(), datoms.end(), [](const Datom& d) {
    return is_schema_attribute(d.a) && d.e.partition() == 0;
  });
}

// The new value's indexes: the old ones carried forward by the transaction's datoms when that
// gives the same result as a rebuild, otherwise unbuilt. Carrying forward needs built current
// indexes on both sides and a schema the transaction leaves alone: a schema datom may make an
// attribute indexed or unique (or create and use it at once), which changes AVET membership of
// datoms applied before.
void carry_indexes(const Db& old, Db& fresh, bool schema_changed) {
  View effective = effective_view(fresh.view, fresh.basis_t);
  DbLazies::stats(fresh) = std::make_shared<StatsLazy>(effective);
  const std::shared_ptr<IndexLazy>& old_indexes = DbLazies::indexes(old);
  bool carry = !schema_changed && old_indexes != nullptr && old_indexes->built() &&
               old_indexes->effective().kind == ViewKind::Current &&
               effective.kind == ViewKind::Current;
  if (!carry) {
    DbLazies::indexes(fresh) = std::make_shared<IndexLazy>(effective);
    return;
  }
  // The transaction's datoms are the entries the new log has beyond the old one.
  std::vector<IndexEntry> added;
  added.reserve(fresh.recorded.size() - old.recorded.size());
  auto entries = fresh.recorded.entries();
  for (auto at = entries.from(old.recorded.size()); at != entries.end(); ++at)
    added.push_back(*at);
  IndexSet set = old_indexes->value();
  upkeep_index_set(set, added, schema_indexing(old.schema));
  DbLazies::indexes(fresh) = std::make_shared<IndexLazy>(effective, std::move(set));
}

}  // namespace

View effective_view(const View& view, std::uint64_t basis_t) {
  switch (view.kind) {
    case ViewKind::AsOf:
      return view.t < basis_t ? view : View{};
    case ViewKind::Since:
      return view.t != 0 ? view : View{};
    case ViewKind::History:
      return View{ViewKind::History, 0};
    case ViewKind::Current:
      break;
  }
  return View{};
}

Db empty_db(Schema schema) {
  Db db;
  install_bootstrap_attributes(schema);
  db.schema = std::move(schema);
  db.idents = std::make_shared<const core::Idents>();
  db.interner = std::make_shared<const core::KeywordInterner>();
  fresh_lazies(db);
  return db;
}

Db install_schema_snapshot(const Db& db, core::Idents idents,
                           const core::KeywordInterner& interner) {
  Db out = db;
  install_bootstrap_schema(out.schema, idents);
  out.idents = std::make_shared<const core::Idents>(std::move(idents));
  out.interner = std::make_shared<const core::KeywordInterner>(interner);
  // The new schema may index attributes the old one did not: indexes built before would miss
  // their AVET entries.
  fresh_lazies(out);
  return out;
}

SnapshotBuilder::SnapshotBuilder(std::uint64_t basis_t, std::uint64_t sequence_hint, Schema schema,
                                 core::Idents idents, const core::KeywordInterner& interner)
    : idents_(std::move(idents)) {
  db_.basis_t = basis_t;
  db_.next_user_sequence = std::max(sequence_hint, kMinUserSequence);
  install_bootstrap_schema(schema, idents_);
  db_.schema = std::move(schema);
  db_.interner = std::make_shared<const core::KeywordInterner>(interner);
}

void SnapshotBuilder::add(std::span<const Datom> datoms) {
  db_.next_user_sequence = advance_sequence(db_.next_user_sequence, datoms);
  for (const Datom& d : datoms) {
    if (is_own_tx_instant(d)) db_.instants.record(d.tx.tx_t(), d.v.as_instant());
  }
  db_.recorded.append(datoms);
}

void SnapshotBuilder::add_history_stand_ins(std::span<const Datom> current_datoms) {
  for (const Datom& d : current_datoms) {
    auto it = db_.schema.attrs.find(d.a);
    if (it != db_.schema.attrs.end() && it->second.no_history) stand_ins_.push_back(d);
  }
}

Db SnapshotBuilder::finish(bool complete_history) && {
  add(stand_ins_);
  stand_ins_ = {};
  db_.idents = std::make_shared<const core::Idents>(std::move(idents_));
  db_.complete_history = complete_history;
  fresh_lazies(db_);
  return std::move(db_);
}

Db db_from_datoms(std::uint64_t basis_t, std::uint64_t sequence_hint, Schema schema,
                  core::Idents idents, const core::KeywordInterner& interner,
                  std::vector<Datom> datoms) {
  SnapshotBuilder builder(basis_t, sequence_hint, std::move(schema), std::move(idents), interner);
  builder.add(datoms);
  return std::move(builder).finish(false);
}

Db db_from_datom_chain(std::uint64_t basis_t, std::uint64_t sequence_hint, Schema schema,
                       core::Idents idents, const core::KeywordInterner& interner,
                       std::vector<Datom> history_datoms,
                       const std::vector<Datom>& current_datoms) {
  SnapshotBuilder builder(basis_t, sequence_hint, std::move(schema), std::move(idents), interner);
  builder.add(history_datoms);
  builder.add_history_stand_ins(current_datoms);
  return std::move(builder).finish(true);
}

namespace {

// apply_datoms of `datoms` followed by `more`, which holds no schema datom and no entity of the
// user partition (so a large transaction need not be copied to get its instant appended).
Db apply_datoms_and(const Db& db, std::uint64_t t, std::span<const Datom> datoms,
                    std::span<const Datom> more) {
  Db out = db;
  out.basis_t = t;
  out.next_user_sequence = advance_sequence(db.next_user_sequence, datoms);
  bool schema_changed = has_schema_datom(datoms);
  if (schema_changed) {
    core::Idents idents = *db.idents;
    derive_schema(out.schema, idents, *db.interner, t, datoms);
    out.idents = std::make_shared<const core::Idents>(std::move(idents));
    if (has_schema_datom_in_partition_0(datoms)) ++out.schema_generation;
  }
  out.recorded.append(datoms);
  out.recorded.append(more);
  carry_indexes(db, out, schema_changed);
  return out;
}

}  // namespace

Db apply_datoms(const Db& db, std::uint64_t t, std::span<const Datom> datoms) {
  return apply_datoms_and(db, t, datoms, {});
}

Db apply_tx_report(const Db& db, std::uint64_t t, std::int64_t tx_instant,
                   std::span<const Datom> datoms) {
  EntityId tx = EntityId::tx_entity(t);
  std::optional<std::int64_t> found;
  for (const Datom& d : datoms) {
    if (d.a != kDbTxInstant || d.e != tx || !d.v.is(DatomKind::Instant)) continue;
    if (d.added) {
      found = d.v.as_instant();
    } else if (found.has_value() && *found == d.v.as_instant()) {
      found.reset();
    }
  }
  Db out;
  if (found) {
    out = apply_datoms(db, t, datoms);
  } else if (!has_schema_datom(datoms)) {
    const Datom instant{tx, kDbTxInstant, DatomValue::instant(tx_instant), tx, true};
    out = apply_datoms_and(db, t, datoms, std::span(&instant, 1));
  } else {
    std::vector<Datom> with_instant;
    with_instant.reserve(datoms.size() + 1);
    with_instant.assign(datoms.begin(), datoms.end());
    with_instant.push_back(Datom{tx, kDbTxInstant, DatomValue::instant(tx_instant), tx, true});
    out = apply_datoms(db, t, with_instant);
  }
  out.instants.record(t, found.value_or(tx_instant));
  return out;
}

Db with_view(const Db& db, ViewKind kind, std::uint64_t t) {
  if (kind == ViewKind::History || kind == ViewKind::Current) t = 0;
  if (kind == db.view.kind && t == db.view.t) return db;
  Db out = db;
  out.view = View{kind, t};
  if (effective_view(db.view, db.basis_t) != effective_view(out.view, out.basis_t)) {
    fresh_lazies(out);
  }
  return out;
}

Db as_of(const Db& db, std::uint64_t t) {
  return with_view(db, ViewKind::AsOf, t);
}
Db since(const Db& db, std::uint64_t t) {
  return with_view(db, ViewKind::Since, t);
}
Db history(const Db& db) {
  return with_view(db, ViewKind::History, 0);
}

Db as_of_instant(const Db& db, std::int64_t instant) {
  return as_of(db, db.instants.t_at_or_before(instant).value_or(0));
}

Db since_instant(const Db& db, std::int64_t instant) {
  return since(db, db.instants.t_at_or_before(instant).value_or(0));
}

void debug_db(const Db& db, std::string& out) {
  out += fmt::format("Db {{ basis_t: {}, next_user_sequence: {}, schema: ", db.basis_t,
                     db.next_user_sequence);
  debug_schema(db.schema, out);
  // The log can be large; its length says what a diagnostic needs.
  out += fmt::format(", recorded: [{} datoms], idents: ", db.recorded.size());
  core::debug_idents(*db.idents, out);
  out += ", interner: ";
  core::debug_keyword_interner(*db.interner, out);
  out += fmt::format(", schema_generation: {}, view: ", db.schema_generation);
  debug_view(db.view, out);
  out += ", instants: ";
  db.instants.debug(out);
  out += ", indexes: ";
  if (DbLazies::indexes(db) != nullptr && DbLazies::indexes(db)->built()) {
    const IndexSet& set = DbLazies::indexes(db)->value();
    out += fmt::format("IndexSet {{ eavt: {}, aevt: {}, avet: {}, vaet: {} }}", set.maps[0].size(),
                       set.maps[1].size(), set.maps[2].size(), set.maps[3].size());
  } else {
    out += "uninitialised";
  }
  out += ", stats: ";
  if (DbLazies::stats(db) != nullptr && DbLazies::stats(db)->built()) {
    debug_planner_stats(DbLazies::stats(db)->value(), out);
  } else {
    out += "uninitialised";
  }
  out += fmt::format(", complete_history: {} }}", db.complete_history);
}

}  // namespace tavoro::db
