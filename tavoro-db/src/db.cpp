#include "tavoro/db/db.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "db_internal.hpp"
#include "side_by_side.hpp"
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

// What applying datoms needs to know of them, gathered in one pass over ranges side by side (a
// transaction can hold millions of datoms).
struct DatomsScan {
  // The next user sequence after every user-partition entity among them.
  std::uint64_t next_user_sequence = 0;
  // Whether one is a schema datom, and one of those is about an entity of partition 0.
  bool schema = false;
  bool schema_in_partition_0 = false;
  // The positions, ascending, of the datoms about `tx`'s instant (there are seldom any).
  std::vector<std::size_t> instants;
};

DatomsScan scan_datoms(std::span<const Datom> datoms, std::uint64_t next_user_sequence,
                       EntityId tx) {
  auto bounds = split_bounds(datoms.size(), [](std::size_t) { return true; });
  std::vector<DatomsScan> parts(bounds.size() - 1);
  run_ranges(bounds, [&](std::size_t p, std::size_t from, std::size_t to) {
    DatomsScan& part = parts[p];
    part.next_user_sequence = advance_sequence(0, datoms.subspan(from, to - from));
    for (std::size_t i = from; i < to; ++i) {
      const Datom& d = datoms[i];
      if (is_schema_attribute(d.a)) {
        part.schema = true;
        part.schema_in_partition_0 = part.schema_in_partition_0 || d.e.partition() == 0;
      }
      if (d.a == kDbTxInstant && d.e == tx && d.v.is(DatomKind::Instant))
        part.instants.push_back(i);
    }
  });
  DatomsScan out;
  out.next_user_sequence = next_user_sequence;
  for (DatomsScan& part : parts) {
    out.next_user_sequence = std::max(out.next_user_sequence, part.next_user_sequence);
    out.schema = out.schema || part.schema;
    out.schema_in_partition_0 = out.schema_in_partition_0 || part.schema_in_partition_0;
    out.instants.insert(out.instants.end(), part.instants.begin(), part.instants.end());
  }
  return out;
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
// user partition (so a large transaction need not be copied to get its instant appended);
// `scan` is scan_datoms of `datoms` from db's next user sequence.
Db apply_datoms_and(const Db& db, std::uint64_t t, std::span<const Datom> datoms,
                    std::span<const Datom> more, const DatomsScan& scan) {
  Db out = db;
  out.basis_t = t;
  out.next_user_sequence = scan.next_user_sequence;
  if (scan.schema) {
    core::Idents idents = *db.idents;
    derive_schema(out.schema, idents, *db.interner, t, datoms);
    out.idents = std::make_shared<const core::Idents>(std::move(idents));
    if (scan.schema_in_partition_0) ++out.schema_generation;
  }
  out.recorded.append(datoms);
  out.recorded.append(more);
  carry_indexes(db, out, scan.schema);
  return out;
}

}  // namespace

Db apply_datoms(const Db& db, std::uint64_t t, std::span<const Datom> datoms) {
  return apply_datoms_and(db, t, datoms, {},
                          scan_datoms(datoms, db.next_user_sequence, EntityId::tx_entity(t)));
}

Db apply_tx_report(const Db& db, std::uint64_t t, std::int64_t tx_instant,
                   std::span<const Datom> datoms) {
  EntityId tx = EntityId::tx_entity(t);
  const DatomsScan scan = scan_datoms(datoms, db.next_user_sequence, tx);
  std::optional<std::int64_t> found;
  for (std::size_t i : scan.instants) {
    const Datom& d = datoms[i];
    if (d.added) {
      found = d.v.as_instant();
    } else if (found.has_value() && *found == d.v.as_instant()) {
      found.reset();
    }
  }
  Db out;
  if (found) {
    out = apply_datoms_and(db, t, datoms, {}, scan);
  } else if (!scan.schema) {
    const Datom instant{tx, kDbTxInstant, DatomValue::instant(tx_instant), tx, true};
    out = apply_datoms_and(db, t, datoms, std::span(&instant, 1), scan);
  } else {
    std::vector<Datom> with_instant;
    with_instant.reserve(datoms.size() + 1);
    with_instant.assign(datoms.begin(), datoms.end());
    with_instant.push_back(Datom{tx, kDbTxInstant, DatomValue::instant(tx_instant), tx, true});
    // The instant adds no schema datom and no user entity: the scan holds for the copy.
    out = apply_datoms_and(db, t, with_instant, {}, scan);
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
