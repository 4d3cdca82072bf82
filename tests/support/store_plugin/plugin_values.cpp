/*
 * Builds the owned values that cross the boundary and keeps the process-wide live counters. Each
 * make function moves its data into a heap-allocated owner and hands out a view with a matching
 * drop function, which deletes the owner and lowers the buffer count; the take functions do the
 * reverse for values received.
 */
#include "plugin_values.hpp"

#include <utility>

namespace tavoro_test_plugin {

LiveCounts& live() {
  static LiveCounts counts;
  return counts;
}

namespace {

template <class Owner>
void free_owner(void* owner, void*, std::size_t) {
  delete static_cast<Owner*>(owner);
  live().buffers.fetch_sub(1);
}

void free_text_list(void* owner, void*, std::size_t) {
  // The elements belong to whoever received the list; only the array is ours to free.
  delete static_cast<std::vector<tavoro_text>*>(owner);
  live().buffers.fetch_sub(1);
}

}  // namespace

tavoro_text make_text(std::string s) {
  auto* owner = new std::string(std::move(s));
  live().buffers.fetch_add(1);
  // The pointer looks into the owner's own storage, so the owner must stay unmodified and unmoved
  // until the drop runs.
  return tavoro_text{owner->data(), owner->size(), owner, &free_owner<std::string>};
}

tavoro_bytes make_bytes(std::vector<std::uint8_t> b) {
  auto* owner = new std::vector<std::uint8_t>(std::move(b));
  live().buffers.fetch_add(1);
  return tavoro_bytes{owner->data(), owner->size(), owner, &free_owner<std::vector<std::uint8_t>>};
}

tavoro_text_list make_text_list(std::vector<std::string> items) {
  auto* owner = new std::vector<tavoro_text>();
  owner->reserve(items.size());
  // Each element is a buffer of its own: a list of three texts counts as four buffers and needs
  // four drops.
  for (std::string& item : items)
    owner->push_back(make_text(std::move(item)));
  live().buffers.fetch_add(1);
  return tavoro_text_list{owner->data(), owner->size(), owner, &free_text_list};
}

tavoro_backend_list make_backend_list(std::vector<tavoro_backend> items) {
  auto* owner = new std::vector<tavoro_backend>(std::move(items));
  live().buffers.fetch_add(1);
  return tavoro_backend_list{owner->data(), owner->size(), owner,
                             &free_owner<std::vector<tavoro_backend>>};
}

std::string take_text(tavoro_text t) {
  // A null pointer must come with length 0, because the text is then read from an empty literal.
  std::string out(t.ptr ? t.ptr : "", t.len);
  if (t.drop) t.drop(t.owner, const_cast<char*>(t.ptr), t.len);
  return out;
}

std::vector<std::uint8_t> take_bytes(tavoro_bytes b) {
  std::vector<std::uint8_t> out(b.ptr, b.ptr + b.len);
  // Must follow the copy, since dropping may free the memory; a null drop means there is nothing
  // to release.
  if (b.drop) b.drop(b.owner, const_cast<std::uint8_t*>(b.ptr), b.len);
  return out;
}

}  // namespace tavoro_test_plugin

TAVORO_STORE_PLUGIN_EXPORT void tavoro_test_plugin_read_counts(tavoro_test_plugin_counts* out) {
  auto& c = tavoro_test_plugin::live();
  out->futures = c.futures.load();
  out->wakers = c.wakers.load();
  out->stores = c.stores.load();
  out->cursors = c.cursors.load();
  out->sinks = c.sinks.load();
  out->buffers = c.buffers.load();
  out->next_calls = c.next_calls.load();
  out->largest_max = c.largest_max.load();
}
