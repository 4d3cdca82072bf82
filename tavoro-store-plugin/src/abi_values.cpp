/*
 * Copies texts and byte strings across the plugin boundary in both directions. Outgoing content
 * goes into a heap std::string whose address travels as the owner beside free_host_buffer, so the
 * memory is released by the side that allocated it. Incoming values are copied first and then
 * released through the drop function they carry. One atomic counter, shared by all outgoing
 * values, rises with each new buffer and falls with each release.
 */
#include "abi_values.hpp"

#include <atomic>
#include <memory>

namespace tavoro::store_plugin {
namespace {

std::atomic<std::uint64_t> g_host_buffers{0};

// The owner is the heap string holding the content; ptr and len only repeat what it holds.
void free_host_buffer(void* owner, void*, std::size_t) {
  delete static_cast<std::string*>(owner);
  g_host_buffers.fetch_sub(1);
}

std::string* new_buffer(const char* data, std::size_t len) {
  auto* owner = new std::string(data, len);
  g_host_buffers.fetch_add(1);
  return owner;
}

}  // namespace

tavoro_text host_text(std::string_view text) {
  std::string* owner = new_buffer(text.data(), text.size());
  // The pointer is read from the heap string, not from a local one: a short text may be stored
  // inside the string object, which stays put until it is deleted.
  return tavoro_text{owner->data(), owner->size(), owner, &free_host_buffer};
}

tavoro_bytes host_bytes(std::span<const std::uint8_t> bytes) {
  std::string* owner = new_buffer(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return tavoro_bytes{reinterpret_cast<const std::uint8_t*>(owner->data()), owner->size(), owner,
                      &free_host_buffer};
}

tavoro_opt_bytes host_opt_bytes(const std::optional<std::vector<std::uint8_t>>& bytes) {
  // An absent value allocates nothing, while a present but empty one still gets a counted buffer
  // that must be freed.
  if (!bytes) return tavoro_opt_bytes{0, tavoro_bytes{}};
  return tavoro_opt_bytes{1, host_bytes(*bytes)};
}

std::string take_text(const tavoro_text& text) {
  std::string out;
  if (text.len > 0) out.assign(text.ptr, text.len);
  if (text.drop) text.drop(text.owner, const_cast<char*>(text.ptr), text.len);
  return out;
}

std::vector<std::uint8_t> take_bytes(const tavoro_bytes& bytes) {
  std::vector<std::uint8_t> out;
  if (bytes.len > 0) out.assign(bytes.ptr, bytes.ptr + bytes.len);
  if (bytes.drop) bytes.drop(bytes.owner, const_cast<std::uint8_t*>(bytes.ptr), bytes.len);
  return out;
}

std::optional<std::vector<std::uint8_t>> take_opt_bytes(const tavoro_opt_bytes& bytes) {
  if (!bytes.is_some) return std::nullopt;
  return take_bytes(bytes.value);
}

std::vector<std::string> take_text_list(const tavoro_text_list& list) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < list.len; ++i)
    out.push_back(take_text(list.ptr[i]));
  // Comes after the loop, which still reads the array this releases.
  free_list_storage(list.owner, list.ptr, list.len, list.drop);
  return out;
}

void free_list_storage(void* owner, void* ptr, std::size_t len, tavoro_free_fn drop) {
  if (drop) drop(owner, ptr, len);
}

std::uint64_t live_host_buffers() {
  return g_host_buffers.load();
}

}  // namespace tavoro::store_plugin
