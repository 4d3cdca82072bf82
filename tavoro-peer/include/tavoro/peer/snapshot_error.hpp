// The error of loading a database's published snapshot from storage.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "tavoro/core/sortable.hpp"
#include "tavoro/core/wire_error.hpp"
#include "tavoro/store/store_error.hpp"

namespace tavoro::peer {

struct SnapshotError {
  // In the order of Payload's alternatives.
  enum class Kind : std::uint8_t {
    Store = 0,
    Wire = 1,
    Sortable = 2,
    MalformedRoot = 3,
    FormatTooNew = 4,
    NoMetadataRoot = 5,
  };

  // The published root record of `database` does not parse.
  struct MalformedRoot {
    std::string database;
  };
  struct FormatTooNew {
    std::uint32_t found = 0;
    std::uint32_t supported = 0;
  };
  struct NoMetadataRoot {
    std::string database;
  };

  using Payload = std::variant<store::StoreError, core::WireError, core::SortableError,
                               MalformedRoot, FormatTooNew, NoMetadataRoot>;

  Payload payload;

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(payload.index()); }

  // A wrapped error shows its own text unchanged; otherwise "malformed published root for
  // database {}", "storage format {} is newer than supported format {}" (found, then supported)
  // or "published snapshot for database {} has no metadata root".
  [[nodiscard]] std::string message() const;
};

}  // namespace tavoro::peer
