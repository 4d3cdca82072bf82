/*
 * Produces the text of a SnapshotError by visiting its payload. Store, wire and sortable errors
 * supply their own message; root and format problems are worded here from the database name or the
 * two versions.
 */
#include "tavoro/peer/snapshot_error.hpp"

#include <fmt/format.h>

namespace tavoro::peer {
namespace {

struct SnapshotText {
  std::string operator()(const store::StoreError& e) const { return e.message(); }
  std::string operator()(const core::WireError& e) const { return e.message(); }
  std::string operator()(const core::SortableError& e) const { return e.message(); }
  std::string operator()(const SnapshotError::MalformedRoot& e) const {
    return fmt::format("malformed published root for database {}", e.database);
  }
  std::string operator()(const SnapshotError::FormatTooNew& e) const {
    return fmt::format("storage format {} is newer than supported format {}", e.found, e.supported);
  }
  std::string operator()(const SnapshotError::NoMetadataRoot& e) const {
    return fmt::format("published snapshot for database {} has no metadata root", e.database);
  }
};

}  // namespace

// PeerError::message() returns this text unchanged for snapshot failures, so it must make sense
// alone.
std::string SnapshotError::message() const {
  return std::visit(SnapshotText{}, payload);
}

}  // namespace tavoro::peer
