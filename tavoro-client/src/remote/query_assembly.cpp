/*
 * Joins the streamed chunks of a query reply into one EDN value. The shape named by the first
 * chunk decides how: a tuple or scalar is complete in that chunk, while other shapes are vectors
 * of rows spread over all chunks. streamed_result_shape reports that same shape in the query
 * engine's terms.
 */
#include "tavoro/client/remote/query_assembly.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tavoro/core/wire_codec.hpp"
#include "tavoro/core/wire_error.hpp"
#include "tavoro/protocol/responses.hpp"

namespace tavoro::client {
namespace {

std::expected<core::EdnValue, std::string> decode_rows(const v1::QueryResultChunk& chunk) {
  const std::string& rows = chunk.rows();
  auto value =
      core::decode_wire(std::span(reinterpret_cast<const std::uint8_t*>(rows.data()), rows.size()));
  if (!value) return std::unexpected(core::display_wire_error(value.error()));
  return std::move(*value);
}

bool whole_result_in_first_chunk(const v1::QueryResultChunk& chunk) {
  const auto shape = protocol::chunk_shape(chunk);
  return shape == v1::RESULT_SHAPE_TUPLE || shape == v1::RESULT_SHAPE_SCALAR;
}

}  // namespace

query::QueryShape streamed_result_shape(std::span<const v1::QueryResultChunk> chunks) {
  // A stream without chunks carries no shape, so it counts as a relation, as does a shape the
  // switch does not name.
  if (chunks.empty()) return query::QueryShape::Relation;
  switch (protocol::chunk_shape(chunks.front())) {
    case v1::RESULT_SHAPE_COLLECTION:
      return query::QueryShape::Collection;
    case v1::RESULT_SHAPE_TUPLE:
      return query::QueryShape::Tuple;
    case v1::RESULT_SHAPE_SCALAR:
      return query::QueryShape::Scalar;
    default:
      return query::QueryShape::Relation;
  }
}

std::expected<core::EdnValue, std::string> assemble_query_result(
    std::span<const v1::QueryResultChunk> chunks) {
  // Chunks after the first are not looked at for these shapes.
  if (!chunks.empty() && whole_result_in_first_chunk(chunks.front()))
    return decode_rows(chunks.front());
  std::vector<core::EdnValue> decoded;
  decoded.reserve(chunks.size());
  for (const auto& chunk : chunks) {
    auto value = decode_rows(chunk);
    if (!value) return value;
    // Joining takes the items of each chunk, so a chunk must be a vector. Chunks [[1] [2]] and
    // [[3]] join to [[1] [2] [3]], in stream order.
    if (!value->is(core::EdnKind::Vector))
      return std::unexpected(fmt::format("bad result chunk {}", core::edn_to_string(*value)));
    decoded.push_back(std::move(*value));
  }
  // The rows stay in the blocks they were decoded into; the result only refers to them.
  return core::EdnValue::concat_items(std::move(decoded));
}

}  // namespace tavoro::client
