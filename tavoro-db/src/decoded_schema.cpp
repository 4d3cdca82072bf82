/*
 * Turns decoded attribute tables into a Schema by copying, so the input stays intact.
 */
#include "tavoro/db/decoded_schema.hpp"

namespace tavoro::db {

Schema schema_from_attributes(const core::DecodedAttributes& attributes) {
  // Tables not assigned below, such as docs and retired, keep their default state.
  Schema schema;
  schema.attrs = attributes.attrs;
  schema.classes = attributes.classes;
  schema.protection = attributes.timelines;
  return schema;
}

}  // namespace tavoro::db
