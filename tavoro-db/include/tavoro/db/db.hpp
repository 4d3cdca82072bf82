// The immutable database value: every datom applied so far, the schema and idents in force, the
// transaction instants, a view, and the lazily built indexes and planner statistics.
//
// Every operation returns a new value and leaves its input unchanged, so readers may hold and
// query old values while new transactions are applied. Values are cheap to copy (the datom log,
// the instants, the idents, the interner and the lazies are shared; the schema's maps are
// copied) and may be read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tavoro/core/datom.hpp"
#include "tavoro/core/keyword_interner.hpp"
#include "tavoro/core/schema_records.hpp"
#include "tavoro/db/index_set.hpp"
#include "tavoro/db/schema.hpp"
#include "tavoro/db/tx_instants.hpp"
#include "tavoro/db/view.hpp"

namespace tavoro::db {

// The indexes and the statistics of one effective view, each built once on first need and
// shared by every value with that effective view (db_indexes.hpp reads them).
class IndexLazy;
class StatsLazy;

// The fields are the value's data; the lazily built indexes and statistics are private, so only
// the operations below make or read them.
class Db {
 public:
  // The t of the last applied transaction (0 for a new database).
  std::uint64_t basis_t = 0;
  // The next free sequence of the user partition: at least 1000, and above the sequence of every
  // user-partition entity of an applied datom.
  std::uint64_t next_user_sequence = 1000;
  Schema schema;
  // Every applied datom, assertions and retractions, in the order applied.
  RecordedDatoms recorded;
  std::shared_ptr<const core::Idents> idents;
  // The keyword ids inside Keyword datom values refer to this interner.
  std::shared_ptr<const core::KeywordInterner> interner;
  // Raised by each applied transaction with a schema datom on a partition-0 entity.
  std::uint64_t schema_generation = 0;
  View view;
  TxInstants instants;
  // True when `recorded` holds the whole history, false when only a snapshot of current datoms.
  bool complete_history = true;

 private:
  friend struct DbLazies;
  std::shared_ptr<IndexLazy> indexes_;
  std::shared_ptr<StatsLazy> stats_;
};

// A database around a decoded schema (the bootstrap attributes laid over it), with no datoms,
// no idents and an empty interner.
[[nodiscard]] Db empty_db(Schema schema);

// The database with the bootstrap schema and idents laid over its schema and over `idents`, and
// `idents` and `interner` installed as its shared tables.
[[nodiscard]] Db install_schema_snapshot(const Db& db, core::Idents idents,
                                         const core::KeywordInterner& interner);

// A database from a snapshot's current datoms (complete_history false).
[[nodiscard]] Db db_from_datoms(std::uint64_t basis_t, std::uint64_t sequence_hint, Schema schema,
                                core::Idents idents, const core::KeywordInterner& interner,
                                std::vector<core::Datom> datoms);

// A database from a history chain plus the current datoms of the no-history attributes, which
// the history does not hold (complete_history true).
[[nodiscard]] Db db_from_datom_chain(std::uint64_t basis_t, std::uint64_t sequence_hint,
                                     Schema schema, core::Idents idents,
                                     const core::KeywordInterner& interner,
                                     std::vector<core::Datom> history_datoms,
                                     const std::vector<core::Datom>& current_datoms);

// A snapshot database from datoms handed over in runs, so a loader can decode a snapshot piece
// by piece into one reused buffer instead of collecting every datom first. Adding runs one by
// one gives the value db_from_datoms gives for their concatenation.
class SnapshotBuilder {
 public:
  // The bootstrap attributes and idents are laid over `schema` and `idents`.
  SnapshotBuilder(std::uint64_t basis_t, std::uint64_t sequence_hint, Schema schema,
                  core::Idents idents, const core::KeywordInterner& interner);

  // Appends datoms after those added before; they are not referenced after the call.
  void add(std::span<const core::Datom> datoms);
  // Keeps the current datoms of no-history attributes, which a history holds none of: they are
  // added after everything else when the value is finished.
  void add_history_stand_ins(std::span<const core::Datom> current_datoms);
  // The value; `complete_history` says whether the added datoms are the whole history.
  [[nodiscard]] Db finish(bool complete_history) &&;

 private:
  Db db_;
  core::Idents idents_;
  std::vector<core::Datom> stand_ins_;
};

// The database after transaction t, whose report carries `tx_instant`; appends the
// transaction's :db/txInstant assertion when the report does not assert it.
[[nodiscard]] Db apply_tx_report(const Db& db, std::uint64_t t, std::int64_t tx_instant,
                                 std::span<const core::Datom> datoms);

// The database after the datoms of transaction t, without the instant bookkeeping.
[[nodiscard]] Db apply_datoms(const Db& db, std::uint64_t t, std::span<const core::Datom> datoms);

// The same database under another view (kind AsOf, Since or History; t is ignored for History).
// Values whose effective views agree share their indexes and statistics.
[[nodiscard]] Db with_view(const Db& db, ViewKind kind, std::uint64_t t);
[[nodiscard]] Db as_of(const Db& db, std::uint64_t t);
[[nodiscard]] Db since(const Db& db, std::uint64_t t);
[[nodiscard]] Db history(const Db& db);
// The view at the latest transaction whose instant is at or before `instant` (t = 0 when none).
[[nodiscard]] Db as_of_instant(const Db& db, std::int64_t instant);
[[nodiscard]] Db since_instant(const Db& db, std::int64_t instant);

// The view whose indexes a value with `view` and `basis_t` reads: AsOf(t) at or after the basis
// and Since(0) read the current indexes. Current and History have t = 0.
[[nodiscard]] View effective_view(const View& view, std::uint64_t basis_t);

// Db { basis_t: .., next_user_sequence: .., schema: .., recorded: .., idents: .., interner: ..,
// schema_generation: .., view: .., instants: .., indexes: .., stats: .., complete_history: .. },
// appended to `out`. Unbuilt lazies render as uninitialised.
void debug_db(const Db& db, std::string& out);

}  // namespace tavoro::db
