// The keyword interner: keywords to the 64-bit ids that keyword values hold inside datoms, and
// back, for one database.
//
// The main maps come from the database (its schema snapshot and the keyword values of applied
// transactions) and hand out ids from `next` upward. A second, process-local part holds keywords
// the database does not know but this process had to give an id to (found inside an opened
// sealed value); its ids start at 2^56. Copies of an interner copy the main maps and share the
// local part, so a local id once given stays valid for every copy and every database value that
// holds one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tavoro/core/keyword.hpp"

namespace tavoro::core {

// The first id of the process-local part.
inline constexpr std::uint64_t kLocalKeywordIdBase = std::uint64_t{1} << 56;

struct LocalKeywords {
  std::map<Keyword, std::uint64_t> by_keyword;
  std::map<std::uint64_t, Keyword> by_id;
};

// The local part with its lock. The lock is held only for one lookup or one lookup-and-insert,
// never while another lock is taken.
class SharedLocalKeywords {
 public:
  // Runs `f` on the local maps under the lock and returns its result.
  template <class F>
  auto with(F&& f) {
    std::lock_guard<std::mutex> guard(mutex_);
    return f(keywords_);
  }

 private:
  std::mutex mutex_;
  LocalKeywords keywords_;  // guarded by mutex_
};

struct KeywordInterner {
  // Inverse maps of the main part.
  std::map<Keyword, std::uint64_t> by_keyword;
  std::map<std::uint64_t, Keyword> by_id;
  // The id the next keyword entered into the main maps receives.
  std::uint64_t next = 0;
  // Shared by every copy.
  std::shared_ptr<SharedLocalKeywords> local = std::make_shared<SharedLocalKeywords>();
};

// The keyword's id in the main maps; when absent it gets `next`, `next` grows by one and the
// pair enters both main maps (an entry of `by_id` already holding that id is replaced). Does not
// look at the local part. REQUIRES: exclusive access to `interner`.
std::uint64_t intern_keyword(KeywordInterner& interner, const Keyword& keyword);

// The main id when there is one; else the local id, given on first request as 2^56 plus the
// number of local keywords so far. Safe to call on a shared interner from many threads.
std::uint64_t intern_local_keyword(const KeywordInterner& interner, const Keyword& keyword);

// The id of `keyword`, main part first, then the local part; never inserts.
[[nodiscard]] std::optional<std::uint64_t> keyword_id(const KeywordInterner& interner,
                                                      const Keyword& keyword);
// A copy of the keyword of `id`, main part first, then the local part; never inserts.
[[nodiscard]] std::optional<Keyword> keyword_for_id(const KeywordInterner& interner,
                                                    std::uint64_t id);

// Diagnostic renderings: KeywordInterner { by_keyword: {...}, by_id: {...}, next: 2, local: ... }
// and LocalKeywords { by_keyword: {...}, by_id: {...} }, appended to `out`.
void debug_keyword_interner(const KeywordInterner& interner, std::string& out);
void debug_local_keywords(const LocalKeywords& local, std::string& out);

}  // namespace tavoro::core
