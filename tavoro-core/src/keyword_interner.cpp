/*
 * Gives keywords numeric ids and finds them again in both directions, using a pair of mirrored
 * maps in each of two tiers. The interner's own maps take ids upward from `next`; the local part
 * numbers from kLocalKeywordIdBase and is reached through `with`. Lookups try the interner's own
 * maps first and go to the local part on a miss. intern_keyword needs a mutable interner, whereas
 * intern_local_keyword works on a const one and adds to the local part.
 */
#include "tavoro/core/keyword_interner.hpp"

#include <fmt/format.h>

#include "tavoro/core/edn.hpp"

namespace tavoro::core {

namespace {

void debug_maps(const std::map<Keyword, std::uint64_t>& by_keyword,
                const std::map<std::uint64_t, Keyword>& by_id, std::string& out) {
  out += "by_keyword: {";
  const char* sep = "";
  for (const auto& [keyword, id] : by_keyword) {
    out += sep;
    debug_keyword(keyword, out);
    fmt::format_to(std::back_inserter(out), ": {}", id);
    sep = ", ";
  }
  out += "}, by_id: {";
  sep = "";
  for (const auto& [id, keyword] : by_id) {
    fmt::format_to(std::back_inserter(out), "{}{}: ", sep, id);
    debug_keyword(keyword, out);
    sep = ", ";
  }
  out += '}';
}

}  // namespace

std::uint64_t intern_keyword(KeywordInterner& interner, const Keyword& keyword) {
  // One search of each map: the place found for the keyword is where it goes, and a new id
  // mostly goes at the end of by_id (ids are handed out upward).
  auto place = interner.by_keyword.lower_bound(keyword);
  if (place != interner.by_keyword.end() && place->first == keyword) return place->second;
  // `next` moves only for a keyword not found above, so a repeat uses up no id.
  const std::uint64_t id = interner.next++;
  interner.by_id.insert_or_assign(interner.by_id.end(), id, keyword);
  interner.by_keyword.emplace_hint(place, keyword, id);
  return id;
}

std::uint64_t intern_local_keyword(const KeywordInterner& interner, const Keyword& keyword) {
  if (auto it = interner.by_keyword.find(keyword); it != interner.by_keyword.end()) {
    return it->second;
  }
  // The search and the insert share one `with` call. Split in two, another caller could add the
  // same keyword in between.
  return interner.local->with([&keyword](LocalKeywords& local) {
    if (auto it = local.by_keyword.find(keyword); it != local.by_keyword.end()) return it->second;
    // The map's size serves as the next free offset: with 3 entries the new id is the base plus 3.
    // This relies on entries never being erased, or a new id could repeat one still in use.
    const std::uint64_t id = kLocalKeywordIdBase + local.by_id.size();
    local.by_id.emplace(id, keyword);
    local.by_keyword.emplace(keyword, id);
    return id;
  });
}

// Adds nothing on a miss. A keyword first interned locally and later by intern_keyword reports the
// interner's id from then on, because that map is searched first.
std::optional<std::uint64_t> keyword_id(const KeywordInterner& interner, const Keyword& keyword) {
  if (auto it = interner.by_keyword.find(keyword); it != interner.by_keyword.end()) {
    return it->second;
  }
  return interner.local->with([&keyword](LocalKeywords& local) -> std::optional<std::uint64_t> {
    if (auto it = local.by_keyword.find(keyword); it != local.by_keyword.end()) return it->second;
    return std::nullopt;
  });
}

std::optional<Keyword> keyword_for_id(const KeywordInterner& interner, std::uint64_t id) {
  if (auto it = interner.by_id.find(id); it != interner.by_id.end()) return it->second;
  // Local ids start at the base; below it the local part can hold nothing, so skip the lock.
  if (id < kLocalKeywordIdBase) return std::nullopt;
  return interner.local->with([id](LocalKeywords& local) -> std::optional<Keyword> {
    if (auto it = local.by_id.find(id); it != local.by_id.end()) return it->second;
    return std::nullopt;
  });
}

void debug_local_keywords(const LocalKeywords& local, std::string& out) {
  out += "LocalKeywords { ";
  debug_maps(local.by_keyword, local.by_id, out);
  out += " }";
}

void debug_keyword_interner(const KeywordInterner& interner, std::string& out) {
  out += "KeywordInterner { ";
  debug_maps(interner.by_keyword, interner.by_id, out);
  fmt::format_to(std::back_inserter(out), ", next: {}, local: ", interner.next);
  interner.local->with([&out](LocalKeywords& local) {
    debug_local_keywords(local, out);
    return 0;
  });
  out += " }";
}

}  // namespace tavoro::core
