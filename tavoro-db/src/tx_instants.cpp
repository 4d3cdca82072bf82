/*
 * Keeps two ordered maps, one from t to its instant and one from instant to t, keyed by eight-byte
 * big-endian strings so that byte order is number order. record writes both, and the lookups build
 * the same keys to seek in them. Instant keys are inverted, so a forward seek finds the newest
 * instant not after a given one.
 */
#include "tavoro/db/tx_instants.hpp"

#include <vector>

#include <fmt/format.h>

namespace tavoro::db {

namespace {

std::string be64(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8)
    out[static_cast<std::size_t>(i)] = static_cast<char>(v);
  return out;
}

std::uint64_t read_be64(std::string_view key) {
  std::uint64_t v = 0;
  for (char c : key)
    v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

std::string t_key(std::uint64_t t) {
  return be64(t);
}

std::string instant_key(std::int64_t instant) {
  // Flipping the top bit puts negative instants below positive ones in unsigned order; the
  // complement then reverses the order, so later instants sort first.
  return be64(~(static_cast<std::uint64_t>(instant) ^ (std::uint64_t{1} << 63)));
}

std::int64_t instant_from_key(std::string_view key) {
  return static_cast<std::int64_t>(~read_be64(key) ^ (std::uint64_t{1} << 63));
}

}  // namespace

void TxInstants::record(std::uint64_t t, std::int64_t instant) {
  by_t_.insert(t_key(t), instant);
  std::string key = instant_key(instant);
  const std::uint64_t* known = by_instant_.find(key);
  // When transactions share an instant, the largest t is kept, whatever order they are recorded
  // in.
  if (known == nullptr || *known < t) by_instant_.insert(key, t);
}

std::optional<std::int64_t> TxInstants::instant_of(std::uint64_t t) const {
  const std::int64_t* found = by_t_.find(t_key(t));
  return found ? std::optional(*found) : std::nullopt;
}

std::optional<std::uint64_t> TxInstants::t_at_or_before(std::int64_t instant) const {
  // Keys descend, so with instants 100 and 200 recorded, seeking 150 passes 200 and lands on 100.
  auto c = by_instant_.lower_bound(instant_key(instant));
  return c.valid() ? std::optional(c.value()) : std::nullopt;
}

void TxInstants::debug(std::string& out) const {
  out += "TxInstants { by_t: {";
  const char* sep = "";
  for (auto c = by_t_.begin(); c.valid(); c.next(), sep = ", ") {
    out += fmt::format("{}{}: {}", sep, read_be64(c.key()), c.value());
  }
  // by_instant is kept descending; it reads ascending like by_t.
  std::vector<std::pair<std::int64_t, std::uint64_t>> ascending;
  for (auto c = by_instant_.begin(); c.valid(); c.next()) {
    ascending.emplace_back(instant_from_key(c.key()), c.value());
  }
  out += "}, by_instant: {";
  sep = "";
  for (auto it = ascending.rbegin(); it != ascending.rend(); ++it, sep = ", ") {
    out += fmt::format("{}{}: {}", sep, it->first, it->second);
  }
  out += "} }";
}

}  // namespace tavoro::db
