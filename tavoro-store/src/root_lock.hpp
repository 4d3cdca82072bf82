// Taking a root's lock inside a roots directory that the caller has already opened.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "tavoro/store/root_name.hpp"

namespace tavoro::store {

// lock_root_file for the root `name` (already checked by root_path) whose roots directory is open
// as `roots_dir` at the path `roots_path` (for messages). The lock file is opened relative to
// `roots_dir`, so it is created nowhere else.
[[nodiscard]] std::expected<RootLock, StoreError> lock_root_file_at(
    int roots_dir, const std::filesystem::path& roots_path, std::string_view name);

}  // namespace tavoro::store
