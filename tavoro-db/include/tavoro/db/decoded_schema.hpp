// A database schema from a decoded attributes section.
#pragma once

#include "tavoro/core/schema_payload.hpp"
#include "tavoro/db/schema.hpp"

namespace tavoro::db {

// The schema holding the section's attributes, protection classes and protection timelines (no
// docs, nothing retired). The section's idents stay with the caller. Cannot fail.
[[nodiscard]] Schema schema_from_attributes(const core::DecodedAttributes& attributes);

}  // namespace tavoro::db
