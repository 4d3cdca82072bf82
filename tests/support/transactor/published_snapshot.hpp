// A database value laid out as its transactor publishes it: the current datoms, the history
// (without no-history attributes), the schema with its protection classes and timelines, and an
// interner of the keywords that datom values use.
#pragma once

#include <string>

#include "snapshot_writer.hpp"
#include "tavoro/db/db.hpp"

namespace tavoro::testing {

// The snapshot of `db` at its basis for database `database`. Keyword values are renumbered into
// an interner that counts from 0 in order of first use, since a snapshot's interner section
// numbers its keywords that way while the value may hold process-local ids. Docs are left out:
// a snapshot's schema does not carry them.
// REQUIRES: `db` is under the current view and every keyword id in it is known to its interner.
[[nodiscard]] SnapshotSpec snapshot_spec_of(const db::Db& db, std::string database);

}  // namespace tavoro::testing
