#include "tavoro/query/exec/row.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <new>

namespace tavoro::query {

using core::DatomKind;
using core::DatomValue;

namespace {

// Freed row blocks are kept per thread for the next rows of their size, as a query's relations
// make and drop rows of one width by the hundred thousand: a block is taken and given back
// without the allocator's bookkeeping. Blocks are sized in steps of kBlockStep; at most
// kKeptBytes are kept, and a thread gives its blocks back to the allocator when it ends.
constexpr std::size_t kBlockStep = 16;
constexpr std::size_t kKeptSizes = 32;
#ifdef __SANITIZE_ADDRESS__
// Under AddressSanitizer every block goes back at once, so that a row used after its end is
// still caught.
constexpr std::size_t kKeptBytes = 0;
#else
constexpr std::size_t kKeptBytes = std::size_t{16} << 20;
#endif

struct FreeBlock {
  FreeBlock* next;
};

// Trivially destructible, so that rows freed while the thread's other objects are destroyed
// still find it; `closed` then sends their blocks straight back.
struct KeptBlocks {
  std::array<FreeBlock*, kKeptSizes> heads{};
  std::size_t bytes = 0;
  bool draining_registered = false;
  bool closed = false;
};
thread_local KeptBlocks t_kept;

// Gives every block `kept` holds back to the allocator.
void drop_kept(KeptBlocks& kept) noexcept {
  for (FreeBlock*& head : kept.heads) {
    while (head != nullptr)
      ::operator delete(std::exchange(head, head->next));
  }
  kept.bytes = 0;
}

struct KeptBlocksDrain {
  KeptBlocksDrain() = default;
  KeptBlocksDrain(const KeptBlocksDrain&) = delete;
  KeptBlocksDrain& operator=(const KeptBlocksDrain&) = delete;
  ~KeptBlocksDrain() {
    t_kept.closed = true;
    drop_kept(t_kept);
  }
};
thread_local KeptBlocksDrain t_drain;

void* take_block(std::size_t size) {
  KeptBlocks& kept = t_kept;
  if (size < kKeptSizes && kept.heads[size] != nullptr) {
    FreeBlock* block = kept.heads[size];
    kept.heads[size] = block->next;
    kept.bytes -= size * kBlockStep;
    return block;
  }
  return ::operator new(size* kBlockStep);
}

void give_block(void* block, std::size_t size) noexcept {
  KeptBlocks& kept = t_kept;
  if (size >= kKeptSizes || kept.closed || kept.bytes + size * kBlockStep > kKeptBytes) {
    ::operator delete(block);
    return;
  }
  if (!kept.draining_registered) {
    // The first use constructs the drain, which registers its destructor for the thread's end.
    static_cast<void>(&t_drain);
    kept.draining_registered = true;
  }
  auto* free_block = static_cast<FreeBlock*>(block);
  free_block->next = kept.heads[size];
  kept.heads[size] = free_block;
  kept.bytes += size * kBlockStep;
}

// The block size of `width` slots, in steps.
std::size_t block_size(std::size_t words, std::size_t width) noexcept {
  return (words * sizeof(std::uint64_t) + width * sizeof(DatomValue) + kBlockStep - 1) / kBlockStep;
}

// Calls `visit(i)` for each set flag of `words`, in ascending order.
template <typename Visit>
void each_flag(const std::uint64_t* words, std::size_t count, Visit&& visit) {
  for (std::size_t w = 0; w < count; ++w) {
    for (std::uint64_t bits = words[w]; bits != 0; bits &= bits - 1)
      visit(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
  }
}

}  // namespace

void trim_kept_row_blocks(std::size_t keep_at_most) noexcept {
  if (t_kept.bytes > keep_at_most) drop_kept(t_kept);
}

Row::Row(std::size_t width)
    : slots_(width > 0 ? allocate(width) : nullptr), width_(static_cast<std::uint32_t>(width)) {}

Row::Row(const Row& other) : Row(std::size_t{other.width_}) {
  if (width_ == 0) return;
  const std::size_t words = flag_words(width_);
  const std::uint64_t* from = bound_words(other.slots_, width_);
  each_flag(from, words, [&](std::size_t i) { std::construct_at(slots_ + i, other.slots_[i]); });
  std::copy_n(from, words, bound_words(slots_, width_));
}

Row& Row::operator=(const Row& other) {
  if (this != &other) *this = Row(other);
  return *this;
}

DatomValue* Row::allocate(std::size_t width) {
  const std::size_t words = flag_words(width);
  auto* flags = static_cast<std::uint64_t*>(take_block(block_size(words, width)));
  std::fill_n(flags, words, std::uint64_t{0});
  return reinterpret_cast<DatomValue*>(flags + words);
}

void Row::release(DatomValue* slots, std::size_t width) noexcept {
  const std::size_t words = flag_words(width);
  std::uint64_t* flags = bound_words(slots, width);
  // A value holding no buffer needs no destructor run.
  each_flag(flags, words, [&](std::size_t i) {
    if (!slots[i].shared_bytes().empty()) std::destroy_at(slots + i);
  });
  give_block(flags, block_size(words, width));
}

void Row::widen(std::size_t width) {
  Row wider(width);
  if (width_ > 0) {
    const std::uint64_t* from = bound_words(slots_, width_);
    each_flag(from, flag_words(width_),
              [&](std::size_t i) { std::construct_at(wider.slots_ + i, std::move(slots_[i])); });
    std::copy_n(from, flag_words(width_), bound_words(wider.slots_, width));
  }
  *this = std::move(wider);
}

bool Row::binds_after(VarId id) const noexcept {
  const std::size_t next = std::size_t{id} + 1;
  if (next >= width_) return false;
  const std::uint64_t* words = bound_words(slots_, width_);
  std::size_t word = next / 64;
  if ((words[word] >> (next % 64)) != 0) return true;
  while (++word < flag_words(width_)) {
    if (words[word] != 0) return true;
  }
  return false;
}

bool operator==(const Row& a, const Row& b) noexcept {
  return row_order(a, b) == 0;
}

std::strong_ordering row_order(const Row& a, const Row& b) noexcept {
  const std::size_t width = std::max(a.width(), b.width());
  for (std::size_t i = 0; i < width; ++i) {
    const auto id = static_cast<VarId>(i);
    const DatomValue* x = a.get(id);
    const DatomValue* y = b.get(id);
    if (x != nullptr && y != nullptr) {
      const auto c = core::datom_value_cmp(*x, *y);
      if (c != 0) return c;
    } else if (x != nullptr) {
      // Only `a` binds this variable. If `b` binds a later one, that name sorts after this
      // one and `a` is smaller; if `b` has run out of variables, `b` is smaller.
      return b.binds_after(id) ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (y != nullptr) {
      return a.binds_after(id) ? std::strong_ordering::greater : std::strong_ordering::less;
    }
  }
  return std::strong_ordering::equal;
}

void sort_rows(std::vector<Row>& rows) {
  if (rows.size() < 2) return;
  // Scans often leave rows in order already; then one pass shows there is nothing to do.
  const auto ascending = [](const Row& a, const Row& b) { return row_order(a, b) < 0; };
  if (std::adjacent_find(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
        return !ascending(a, b);
      }) == rows.end())
    return;
  std::sort(rows.begin(), rows.end(), ascending);
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
}

bool rows_bind_alike(std::span<const Row> rows) noexcept {
  if (rows.empty()) return true;
  const Row& first = rows.front();
  for (const Row& row : rows.subspan(1)) {
    if (row.width_ == first.width_) {
      // Rows of one width bind alike when their flags agree (compared word by word: most rows
      // have one, which a call to memcmp would cost more than).
      const std::uint64_t* mine = Row::bound_words(row.slots_, row.width_);
      const std::uint64_t* firsts = Row::bound_words(first.slots_, first.width_);
      for (std::size_t w = 0; w < Row::flag_words(row.width_); ++w) {
        if (mine[w] != firsts[w]) return false;
      }
      continue;
    }
    const std::size_t width = std::max(first.width(), row.width());
    for (std::size_t i = 0; i < width; ++i) {
      const auto id = static_cast<VarId>(i);
      if (first.binds(id) != row.binds(id)) return false;
    }
  }
  return true;
}

namespace {

// A long and a number-like value (a ref or an instant) meet when the numbers agree.
bool long_meets(std::int64_t n, const DatomValue& other) noexcept {
  if (other.is(DatomKind::Ref))
    return n >= 0 && static_cast<std::uint64_t>(n) == other.as_ref().value;
  if (other.is(DatomKind::Instant)) return n == other.as_instant();
  return false;
}

}  // namespace

bool values_unify(const DatomValue& a, const DatomValue& b) noexcept {
  if (a.kind() == b.kind()) return core::datom_value_eq(a, b);
  if (a.is(DatomKind::Long)) return long_meets(a.as_long(), b);
  if (b.is(DatomKind::Long)) return long_meets(b.as_long(), a);
  return false;
}

bool unify_or_bind(Row& row, VarId id, const DatomValue& value) {
  if (const DatomValue* bound = row.get(id)) return values_unify(*bound, value);
  row.set(id, value);
  return true;
}

std::optional<Row> bind_variable(Row row, VarId id, const DatomValue& value) {
  if (!unify_or_bind(row, id, value)) return std::nullopt;
  return row;
}

std::optional<Row> bind_targets(Row row, std::span<const std::optional<VarId>> targets,
                                std::span<const DatomValue> values) {
  if (targets.size() != values.size()) return std::nullopt;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (targets[i] && !unify_or_bind(row, *targets[i], values[i])) return std::nullopt;
  }
  return row;
}

std::optional<std::pair<std::string, DatomValue>> lookup_row_variable(const VariableTable& table,
                                                                      const Row& row,
                                                                      std::string_view name) {
  const auto id = table.find(name);
  if (!id) return std::nullopt;
  const DatomValue* value = row.get(*id);
  if (value == nullptr) return std::nullopt;
  return std::pair{std::string(name), *value};
}

Row restrict_row(const Row& row, std::span<const VarId> ids) {
  Row out(row.width());
  for (const VarId id : ids) {
    if (const DatomValue* value = row.get(id)) out.set(id, *value);
  }
  return out;
}

BoundSet bound_variables(const VariableTable& table, std::span<const Row> rows) {
  BoundSet bound;
  if (rows.empty()) return bound;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto id = static_cast<VarId>(i);
    const bool everywhere =
        std::all_of(rows.begin(), rows.end(), [id](const Row& row) { return row.binds(id); });
    if (everywhere) bound.insert(table.name(id));
  }
  return bound;
}

void debug_row(const VariableTable& table, const Row& row, std::string& out) {
  out += '{';
  bool first = true;
  for (std::size_t i = 0; i < row.width(); ++i) {
    const DatomValue* value = row.get(static_cast<VarId>(i));
    if (value == nullptr) continue;
    if (!first) out += ", ";
    first = false;
    out += i < table.size() ? table.name(static_cast<VarId>(i)) : "?#" + std::to_string(i);
    out += ": ";
    core::debug_datom_value(*value, out);
  }
  out += '}';
}

std::string row_debug_string(const VariableTable& table, const Row& row) {
  std::string out;
  debug_row(table, row, out);
  return out;
}

}  // namespace tavoro::query
