/*
 * Answers prefix scans and directory lookups over the sorted indexes of a database. An EntryRange
 * walks the entries matching a prefix one leaf at a time: load finds the matching stretch of the
 * cursor's leaf, and next_leaf moves on while that stretch reaches the leaf's end. Ranges start
 * either from a tree search or from a position in the directory, which skips the search.
 * IndexReader hands out bare runs of entries and follows them through the directory's leaf links,
 * without cursors.
 */
#include "tavoro/db/index_access.hpp"

#include <stdexcept>
#include <utility>

#include "index_directory.hpp"
#include "tavoro/db/db_indexes.hpp"

namespace tavoro::db {

using core::EntityId;
using core::IndexKind;

// Reads value_ because the parameter has been moved from, so value_ must be declared before slot_
// and kind_. Referenced kinds get slot 0 as a filler.
ValueKey::ValueKey(core::DatomValue value)
    : value_(std::move(value)),
      slot_(is_referenced_kind(value_.kind()) ? 0 : scalar_slot(value_)),
      kind_(value_.kind()) {}

// Compares an entry with a probe in the component order of the index; equal means the entry starts
// with the probe's prefix. Components after the first missing one are ignored: in Avet, a probe
// with a and e but no v compares a alone.
std::strong_ordering probe_cmp(IndexKind kind, const IndexEntry& entry,
                               const IndexProbe& probe) noexcept {
  // Each step compares one component; a missing component ends the prefix.
  enum class Part : std::uint8_t { E, A, V };
  auto step = [&](Part part, std::strong_ordering& c) {
    switch (part) {
      case Part::E:
        if (!probe.e) return false;
        c = entry.e() <=> *probe.e;
        return c == 0;
      case Part::A:
        if (!probe.a) return false;
        c = entry.a() <=> *probe.a;
        return c == 0;
      case Part::V:
        if (!probe.v) return false;
        c = probe.v->cmp(entry);
        return c == 0;
    }
    return false;
  };
  // Indexed by the numeric value of IndexKind, so the rows must keep the order of that enum.
  static constexpr Part kOrders[4][3] = {{Part::E, Part::A, Part::V},
                                         {Part::A, Part::E, Part::V},
                                         {Part::A, Part::V, Part::E},
                                         {Part::V, Part::A, Part::E}};
  std::strong_ordering c = std::strong_ordering::equal;
  for (Part part : kOrders[static_cast<std::size_t>(kind)]) {
    if (!step(part, c)) break;
  }
  return c;
}

EntryRange::EntryRange(IndexKind kind, IndexProbe prefix, EntryTree::Cursor at)
    : cursor_(std::move(at)), prefix_(std::move(prefix)), kind_(kind) {
  load();
}

// Takes a first stretch that is already known. The cursor must stand on the first entry of head,
// because later moves count from there.
EntryRange::EntryRange(IndexKind kind, IndexProbe prefix, EntryTree::Cursor at,
                       std::span<const IndexEntry> head, bool more)
    : cursor_(std::move(at)),
      leaf_from_(head.data()),
      at_(head.data()),
      end_(head.data() + head.size()),
      more_(more),
      prefix_(std::move(prefix)),
      kind_(kind),
      valid_(!head.empty()) {}

// Sets the stretch from the cursor's entry to the last match in its leaf. The range ends here if
// the cursor's entry does not match.
void EntryRange::load() {
  valid_ = false;
  if (!cursor_.valid()) return;
  std::span<const IndexEntry> rest = cursor_.rest_of_leaf();
  // An attribute's run, the common case, is told by the attribute id alone.
  const bool by_attribute = prefix_.a && !prefix_.e && !prefix_.v &&
                            (kind_ == IndexKind::Aevt || kind_ == IndexKind::Avet);
  auto in_run = [&](const IndexEntry& x) {
    return by_attribute ? x.a() == *prefix_.a : probe_cmp(kind_, x, prefix_) == 0;
  };
  if (!in_run(rest.front())) return;
  // Long runs fill whole leaves.
  std::size_t lo = in_run(rest.back()) ? rest.size() : 1, hi = rest.size();
  // The first entry is known to match, so the search starts at 1. With 8 entries of which 3 match,
  // lo and hi go 1,8 to 1,4 to 3,4 to 3,3.
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    if (in_run(rest[mid]))
      lo = mid + 1;
    else
      hi = mid;
  }
  leaf_from_ = at_ = rest.data();
  end_ = rest.data() + lo;
  // Matches up to the leaf's end may go on in the next leaf, which only loading it can tell.
  more_ = lo == rest.size();
  valid_ = true;
}

void EntryRange::next_leaf() {
  if (!more_) {
    valid_ = false;
    return;
  }
  // The cursor still stands at leaf_from_ while at_ moves through the stretch, so it is advanced
  // by the full length.
  cursor_.advance(static_cast<std::size_t>(end_ - leaf_from_));
  load();
}

// Moves to the first entry not below target. Load then tests the prefix again, so a target beyond
// the prefix ends the range.
void EntryRange::seek(const IndexProbe& target) {
  if (!valid_) return;
  cursor_.advance(static_cast<std::size_t>(at_ - leaf_from_));
  cursor_.seek([&](const IndexEntry& x) { return probe_cmp(kind_, x, target) < 0; });
  load();
}

// For ranges over one attribute ordered by entity, when the target lies past the current stretch;
// prefix_.a must be set.
void EntryRange::seek_entity_beyond(EntityId entity) {
  // Most targets past this leaf lie in the next one; farther ones take a search from the root.
  next_leaf();
  if (!valid_ || at_->e() >= entity) return;
  // The last entry of the new stretch reaches the target, so it lies within this leaf.
  if (end_[-1].e() >= entity) {
    at_ = first_entity_at_or_above(entity);
    return;
  }
  // The run's entries order by entity, so two ids decide, compared inline.
  const EntityId attribute = *prefix_.a;
  cursor_.advance(static_cast<std::size_t>(at_ - leaf_from_));
  cursor_.seek([&](const IndexEntry& x) {
    return x.a() < attribute || (x.a() == attribute && x.e() < entity);
  });
  load();
}

EntryRange scan_entries(const Db& db, IndexKind kind, const IndexProbe& prefix) {
  const EntryTree& tree = db_indexes(db).of(kind).tree();
  auto below = [&](const IndexEntry& x) { return probe_cmp(kind, x, prefix) < 0; };
  return EntryRange(kind, prefix, tree.lower_bound(below));
}

// Starts from the directory's position; the prefix is needed only to recognise matches once the
// range goes on to further leaves. An absent entity gives an empty range.
EntryRange entity_entries(const Db& db, EntityId entity) {
  const IndexSet& set = db_indexes(db);
  DirPos pos = set.directory->entities(set).find(entity.value);
  if (pos.leaf == nullptr) return {};
  IndexProbe prefix;
  prefix.e = entity;
  return EntryRange(IndexKind::Eavt, std::move(prefix),
                    set.of(IndexKind::Eavt).tree().at_entry(pos.leaf, pos.index), pos.run.head,
                    pos.run.may_continue);
}

EntryRange attribute_entries(const Db& db, IndexKind kind, EntityId attribute) {
  if (kind != IndexKind::Aevt && kind != IndexKind::Avet) {
    throw std::logic_error("attribute directory asked for an index not led by attributes");
  }
  const IndexSet& set = db_indexes(db);
  DirPos pos = set.directory->attributes(set, kind).find(attribute.value);
  if (pos.leaf == nullptr) return {};
  IndexProbe prefix;
  prefix.a = attribute;
  return EntryRange(kind, std::move(prefix), set.of(kind).tree().at_entry(pos.leaf, pos.index),
                    pos.run.head, pos.run.may_continue);
}

// Keeps plain pointers into the index set of db and no share in it, so that set must outlive the
// reader.
IndexReader::IndexReader(const Db& db) : set_(&db_indexes(db)) {
  entities_ = &set_->directory->entities(*set_);
  IdDirectory::Dense dense = entities_->busiest();
  dense_ = dense.at;
  dense_first_ = dense.first;
  dense_size_ = dense.size;
}

EntityRun IndexReader::entity_run_elsewhere(EntityId entity) const noexcept {
  return entities_->find(entity.value).run;
}

namespace {

// The run after `run` in the leaf `directory` links its end to: the entries from the leaf's
// start on for which `in_run` holds.
template <typename InRun>
EntityRun follow_run(const IdDirectory& directory, const EntityRun& run, InRun&& in_run) noexcept {
  if (!run.may_continue || run.head.empty()) return {};
  const tree_detail::Leaf* leaf = directory.next_leaf(run.head.data() + run.head.size());
  if (leaf == nullptr) return {};
  std::uint32_t count = 0;
  while (count < leaf->count && in_run(leaf->entries[count]))
    ++count;
  return {std::span<const IndexEntry>(leaf->entries.data(), count), count == leaf->count};
}

}  // namespace

// Continues a run from the leaf after the one it ended in, found by the end address of its head.
// Pass the run as it was returned; a shortened head would give another address.
EntityRun IndexReader::next_run(EntityId entity, const EntityRun& run) const noexcept {
  return follow_run(*entities_, run, [entity](const IndexEntry& x) { return x.e() == entity; });
}

EntityRun IndexReader::value_run(EntityId value) const {
  return set_->directory->values(*set_).find(value.value).run;
}

// The id is matched against the slots, where entries of this index hold the entity they refer to.
EntityRun IndexReader::next_value_run(EntityId value, const EntityRun& run) const {
  return follow_run(set_->directory->values(*set_), run,
                    [value](const IndexEntry& x) { return x.slot() == value.value; });
}

const EntryTree& IndexReader::tree(IndexKind kind) const noexcept {
  return set_->of(kind).tree();
}

std::size_t index_size(const Db& db, IndexKind kind) {
  return db_indexes(db).of(kind).size();
}

}  // namespace tavoro::db
