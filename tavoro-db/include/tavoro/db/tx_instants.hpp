// The instants of a database's transactions, by basis t and by instant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tavoro/db/persistent_map.hpp"

namespace tavoro::db {

// Both maps are persistent, so every database value keeps its own version at the cost of one
// path copy per transaction.
class TxInstants {
 public:
  // Records that transaction t happened at `instant`: by_t maps t to it (replacing an earlier
  // entry for t); by_instant maps the instant to t unless it already maps it to a t at least
  // as large.
  void record(std::uint64_t t, std::int64_t instant);

  // The instant of transaction t.
  [[nodiscard]] std::optional<std::int64_t> instant_of(std::uint64_t t) const;
  // The t of the greatest instant at or before `instant` (signed order); absent when there is
  // none.
  [[nodiscard]] std::optional<std::uint64_t> t_at_or_before(std::int64_t instant) const;

  [[nodiscard]] std::size_t size() const noexcept { return by_t_.size(); }

  // TxInstants { by_t: {1: 100, ...}, by_instant: {100: 1, ...} }, appended to `out`.
  void debug(std::string& out) const;

 private:
  // Keys are 8 big-endian bytes: t as is; an instant sign-flipped and then inverted, so that
  // instants sort descending and the greatest one at or before x is the first at or after x.
  PersistentMap<std::int64_t> by_t_;
  PersistentMap<std::uint64_t> by_instant_;
};

}  // namespace tavoro::db
