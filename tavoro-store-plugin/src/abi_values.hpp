// The host's side of the owned values that cross the plugin boundary: values we make for the
// plugin (freed later by the plugin through our own drop functions) and values the plugin made
// for us (copied out, then freed through the plugin's drop functions, never by us).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavoro/store_abi/store_plugin.h"

namespace tavoro::store_plugin {

// Owned values for the plugin; each counts as live until the plugin frees it.
[[nodiscard]] tavoro_text host_text(std::string_view text);
[[nodiscard]] tavoro_bytes host_bytes(std::span<const std::uint8_t> bytes);
[[nodiscard]] tavoro_opt_bytes host_opt_bytes(
    const std::optional<std::vector<std::uint8_t>>& bytes);

// Values from the plugin: the copy of the content; the value itself is freed.
[[nodiscard]] std::string take_text(const tavoro_text& text);
[[nodiscard]] std::vector<std::uint8_t> take_bytes(const tavoro_bytes& bytes);
[[nodiscard]] std::optional<std::vector<std::uint8_t>> take_opt_bytes(
    const tavoro_opt_bytes& bytes);
[[nodiscard]] std::vector<std::string> take_text_list(const tavoro_text_list& list);

// Frees a list's storage only (its elements have been taken or are kept).
void free_list_storage(void* owner, void* ptr, std::size_t len, tavoro_free_fn drop);

// Host buffers handed to a plugin and not yet freed by it. For tests.
[[nodiscard]] std::uint64_t live_host_buffers();

}  // namespace tavoro::store_plugin
