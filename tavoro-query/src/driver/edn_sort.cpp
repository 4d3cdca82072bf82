#include "driver/edn_sort.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <numeric>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "tavoro/core/keyword.hpp"

namespace tavoro::query {

using core::EdnEntry;
using core::EdnKind;
using core::EdnValue;
using core::Keyword;

namespace {

// Closes a collection: below every other token, so a collection that is a prefix of another
// orders first, as edn_value_cmp orders it.
constexpr std::uint64_t kEnd = 0;

// How many tokens of a value are kept (a leaf takes two).
constexpr std::size_t kMaxTokens = 32;

// The token that opens a value of `kind`: kinds order as edn_value_cmp orders them.
std::uint64_t kind_token(EdnKind kind) noexcept {
  return std::uint64_t{1} + static_cast<std::uint64_t>(kind);
}

}  // namespace

namespace detail {

// The token runs of many values. A value is its kind's token, then for a leaf its payload (none
// for nil), for a tagged value its tag and then the tagged value, for a collection its children
// (a map's keys and values by turn) and kEnd. Texts and keywords are first written as ids in the
// order met and replaced by their ranks once every value is flattened.
class Flattener {
 public:
  // Flattens `root`, stopping after kMaxTokens tokens: values that differ mostly differ early,
  // and only values whose first tokens agree are compared whole.
  void add(const EdnValue& root) {
    const std::size_t start = tokens_.size();
    visit(root);
    while (!stack_.empty() && tokens_.size() - start < kMaxTokens) {
      Frame& top = stack_.back();
      if (top.pos == top.end) {
        tokens_.push_back(kEnd);
        stack_.pop_back();
        continue;
      }
      const std::size_t i = top.pos++;
      if (top.entries == nullptr) {
        visit(top.items[i]);
      } else {
        const EdnEntry& entry = top.entries[i / 2];
        visit((i & 1) != 0 ? entry.second : entry.first);
      }
    }
    cut_.push_back(!stack_.empty());
    stack_.clear();
    starts_.push_back(tokens_.size());
  }

  // The tokens of every value added, ranks in place; starts()[i] to starts()[i + 1] is value i.
  void rank() {
    rank_ids(text_ids_.size(), text_positions_,
             [&](std::uint32_t a, std::uint32_t b) { return texts_[a] < texts_[b]; });
    rank_ids(keyword_ids_.size(), keyword_positions_,
             [&](std::uint32_t a, std::uint32_t b) { return *keywords_[a] < *keywords_[b]; });
  }

  [[nodiscard]] const std::vector<std::uint64_t>& tokens() const noexcept { return tokens_; }
  [[nodiscard]] const std::vector<std::size_t>& starts() const noexcept { return starts_; }
  // Whether value i was cut short.
  [[nodiscard]] bool cut(std::size_t i) const noexcept { return cut_[i]; }

 private:
  struct Frame {
    const EdnValue* items;
    const EdnEntry* entries;
    std::size_t pos;
    std::size_t end;
  };

  void visit(const EdnValue& value) {
    const EdnValue* v = &value;
    while (v->is(EdnKind::Tagged)) {
      tokens_.push_back(kind_token(EdnKind::Tagged));
      add_text(v->tag());
      v = &v->tagged_value();
    }
    tokens_.push_back(kind_token(v->kind()));
    switch (v->kind()) {
      case EdnKind::Nil:
        return;
      case EdnKind::Bool:
        tokens_.push_back(v->as_bool() ? 1 : 0);
        return;
      case EdnKind::Long:
        tokens_.push_back(static_cast<std::uint64_t>(v->as_long()) ^ (std::uint64_t{1} << 63));
        return;
      case EdnKind::Double:
        tokens_.push_back(core::double_order_key(v->as_double()));
        return;
      case EdnKind::Str:
      case EdnKind::Symbol:
        add_text(v->as_str());
        return;
      case EdnKind::Keyword:
        add_keyword(v->as_keyword());
        return;
      case EdnKind::Map: {
        const auto entries = v->entries();
        stack_.push_back({nullptr, entries.data(), 0, 2 * entries.size()});
        return;
      }
      case EdnKind::List:
      case EdnKind::Vector:
      case EdnKind::Set: {
        const auto items = v->items();
        stack_.push_back({items.data(), nullptr, 0, items.size()});
        return;
      }
      case EdnKind::Tagged:  // walked through above
        return;
    }
  }

  // A text met again at the same address (values sharing one text node) skips the hashing of
  // its bytes.
  void add_text(std::string_view text) {
    Seen& seen = seen_texts_[seen_slot(text.data())];
    if (text.data() == nullptr || seen.at != text.data() || seen.size != text.size()) {
      const auto [it, fresh] =
          text_ids_.try_emplace(text, static_cast<std::uint32_t>(text_ids_.size()));
      if (fresh) texts_.push_back(text);
      seen = {text.data(), text.size(), it->second};
    }
    text_positions_.push_back(tokens_.size());
    tokens_.push_back(seen.id);
  }

  // Keywords shared between values (the keys of pulled maps) are told apart by address first.
  void add_keyword(const Keyword& keyword) {
    Seen& seen = seen_keywords_[seen_slot(&keyword)];
    if (seen.at != &keyword) {
      const auto [it, fresh] =
          keyword_ids_.try_emplace(&keyword, static_cast<std::uint32_t>(keyword_ids_.size()));
      if (fresh) keywords_.push_back(&keyword);
      seen = {&keyword, 0, it->second};
    }
    keyword_positions_.push_back(tokens_.size());
    tokens_.push_back(seen.id);
  }

  // The ids of texts and keywords met lately, by a hash of their address: the few that recur in
  // every value are found without a search.
  struct Seen {
    const void* at = nullptr;
    std::size_t size = 0;
    std::uint32_t id = 0;
  };
  static constexpr std::size_t kSeenSlots = 64;
  static std::size_t seen_slot(const void* at) noexcept {
    // The top six bits of a multiplicative hash pick one of the 64 slots.
    static_assert(kSeenSlots == 64);
    const auto key = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(at));
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15u) >> 58);
  }

  // Replaces the ids at `positions` by their ranks in `less` order, equal ids sharing a rank.
  template <class Less>
  void rank_ids(std::size_t count, const std::vector<std::size_t>& positions, Less less) {
    std::vector<std::uint32_t> order(count);
    std::iota(order.begin(), order.end(), 0u);
    std::ranges::sort(order, less);
    std::vector<std::uint64_t> ranks(count);
    std::uint64_t rank = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0 && less(order[i - 1], order[i])) ++rank;
      ranks[order[i]] = rank;
    }
    for (const std::size_t at : positions)
      tokens_[at] = ranks[tokens_[at]];
  }

  std::vector<std::uint64_t> tokens_;
  std::vector<std::size_t> starts_{0};
  std::vector<bool> cut_;
  std::vector<Frame> stack_;
  std::unordered_map<std::string_view, std::uint32_t> text_ids_;
  std::vector<std::string_view> texts_;
  std::vector<std::size_t> text_positions_;
  std::unordered_map<const Keyword*, std::uint32_t> keyword_ids_;
  std::vector<const Keyword*> keywords_;
  std::vector<std::size_t> keyword_positions_;
  std::array<Seen, kSeenSlots> seen_texts_{};
  std::array<Seen, kSeenSlots> seen_keywords_{};
};

}  // namespace detail

namespace {

using detail::Flattener;

constexpr std::size_t kNoPlace = ~std::size_t{0};
// How many places where rows differ a sort key holds.
constexpr std::size_t kKeyPlaces = 4;

// The first place at or after `from` where the runs of `count` values do not all agree (where
// one ends counts); kNoPlace when `from` is past the end of run 0.
template <class Run>
std::size_t shared_tokens(std::size_t count, const Run& run, std::size_t from) {
  const auto base = run(0);
  if (from > base.size()) return kNoPlace;
  std::size_t end = base.size();
  for (std::uint32_t i = 1; i < count && end > from; ++i) {
    const auto x = base.subspan(from, end - from);
    const auto y = run(i);
    if (y.size() <= from) return from;
    end =
        from + static_cast<std::size_t>(std::ranges::mismatch(x, y.subspan(from)).in1 - x.begin());
  }
  return end;
}

}  // namespace

EdnSortKeys::EdnSortKeys() : flat_(std::make_unique<Flattener>()) {}

EdnSortKeys::~EdnSortKeys() = default;

void EdnSortKeys::add(const EdnValue& value) {
  flat_->add(value);
}

void stable_sort_edn(std::vector<EdnValue>& values) {
  if (values.size() < 2) return;
  EdnSortKeys keys;
  for (const EdnValue& value : values)
    keys.add(value);
  keys.sort(values);
}

void EdnSortKeys::sort(std::vector<EdnValue>& values) {
  if (values.size() < 2) return;
  Flattener& flat = *flat_;
  flat.rank();
  const std::uint64_t* tokens = flat.tokens().data();
  const std::vector<std::size_t>& starts = flat.starts();
  auto run = [&](std::uint32_t i) {
    return std::span<const std::uint64_t>(tokens + starts[i], tokens + starts[i + 1]);
  };
  // Every run shares its first `common` tokens with every other. After that, the places where
  // runs differ are found one by one while every run reaches them, the runs agreeing between
  // them. The tokens at those places, kept beside each value's index, order most pairs without
  // reading the runs themselves.
  const std::size_t common = shared_tokens(values.size(), run, 0);
  std::array<std::size_t, kKeyPlaces> places{common};
  std::size_t place_count = 1;
  while (place_count < kKeyPlaces) {
    const std::size_t place = shared_tokens(values.size(), run, places[place_count - 1] + 1);
    if (place == kNoPlace) break;
    bool reached = true;
    for (std::uint32_t i = 0; i < values.size() && reached; ++i)
      reached = run(i).size() > place;
    if (!reached) break;
    places[place_count++] = place;
  }
  struct Key {
    std::array<std::uint64_t, kKeyPlaces> tokens;  // the tokens at `places`
    std::uint32_t index;
    bool has_first;  // whether the run reaches places[0] (every run reaches the others)
  };
  std::vector<Key> order(values.size());
  for (std::uint32_t i = 0; i < values.size(); ++i) {
    const auto x = run(i);
    Key& key = order[i];
    key.index = i;
    key.has_first = x.size() > common;
    key.tokens = {};
    if (!key.has_first) continue;
    for (std::size_t k = 0; k < place_count; ++k)
      key.tokens[k] = x[places[k]];
  }
  // A run that is complete is no prefix of another value's run, so runs that agree up to the
  // shorter one's end are both cut short or are equal.
  std::ranges::stable_sort(order, [&](const Key& a, const Key& b) {
    if (a.has_first && b.has_first) {
      for (std::size_t k = 0; k < place_count; ++k) {
        if (a.tokens[k] != b.tokens[k]) return a.tokens[k] < b.tokens[k];
      }
    }
    const auto x = run(a.index).subspan(common);
    const auto y = run(b.index).subspan(common);
    const auto [i, j] = std::ranges::mismatch(x, y);
    if (i != x.end() && j != y.end()) return *i < *j;
    if (flat.cut(a.index) && flat.cut(b.index))
      return core::edn_value_cmp(values[a.index], values[b.index]) < 0;
    return x.size() < y.size();
  });
  std::vector<EdnValue> sorted;
  sorted.reserve(values.size());
  for (const Key& key : order)
    sorted.push_back(std::move(values[key.index]));
  values = std::move(sorted);
}

}  // namespace tavoro::query
