/*
 * Copies a database value into a snapshot spec: schema parts first, then the current datoms from
 * an EAVT scan, then the recorded datoms as history. Both datom lists pass through one
 * KeywordRenumbering, so a keyword has the same id in each. The renumbering's keyword list is read
 * last, once both lists have shown it all their keywords.
 */
#include "published_snapshot.hpp"

#include <stdexcept>
#include <utility>

#include "tavoro/db/db_indexes.hpp"

namespace tavoro::testing {
namespace {

// Gives each keyword of the value's interner a new id the first time a datom shows it.
class KeywordRenumbering {
 public:
  explicit KeywordRenumbering(const core::KeywordInterner& from) : from_(from) {}

  // A datom whose value is not a keyword passes through unchanged. If the first keyword datom
  // holds id 17, it leaves with 0, and later datoms holding 17 get 0 again.
  core::Datom operator()(core::Datom datom) {
    if (datom.v.kind() != core::DatomKind::Keyword) return datom;
    const auto keyword = core::keyword_for_id(from_, datom.v.as_keyword());
    if (!keyword) throw std::logic_error("a datom holds a keyword id its interner does not know");
    datom.v = core::DatomValue::keyword(core::intern_keyword(to_, *keyword));
    return datom;
  }

  [[nodiscard]] std::vector<core::Keyword> keywords() const {
    std::vector<core::Keyword> out;
    for (const auto& [id, keyword] : to_.by_id)
      out.push_back(keyword);
    return out;
  }

 private:
  const core::KeywordInterner& from_;
  core::KeywordInterner to_;
};

}  // namespace

SnapshotSpec snapshot_spec_of(const db::Db& db, std::string database) {
  SnapshotSpec spec;
  spec.database = std::move(database);
  spec.basis_t = db.basis_t;
  spec.next_user_sequence = db.next_user_sequence;
  spec.attributes.attrs = db.schema.attrs;
  spec.attributes.idents = *db.idents;
  spec.attributes.classes = db.schema.classes;
  spec.attributes.timelines = db.schema.protection;
  KeywordRenumbering renumber(*db.interner);
  for (auto at = db::scan_index_prefix(db, core::IndexKind::Eavt, ""); at.valid(); at.next())
    spec.current.push_back(renumber(*at.value()));
  // A history leaves out the datoms of no-history attributes: their current datoms stand in.
  spec.history.emplace();
  // Each recorded datom is copied before renumbering, so `db` keeps its own ids.
  for (const auto& recorded : db.recorded) {
    core::Datom datom = *recorded;
    const auto attribute = db::attribute_by_id(db.schema, datom.a);
    if (!attribute || !attribute->no_history) spec.history->push_back(renumber(std::move(datom)));
  }
  spec.interner = renumber.keywords();
  return spec;
}

}  // namespace tavoro::testing
