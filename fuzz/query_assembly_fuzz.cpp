// A peer server streams a query result as chunks. Each record of the input is one serialized
// QueryResultChunk (records that do not parse are skipped: no chunk comes of them). Assembly
// never crashes; a relation or collection is the items of every chunk in order, a tuple or
// scalar the first chunk's value; the result outlives the chunks it was built from and survives
// a round trip through the wire form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "fuzz_records.hpp"
#include "tavoro/client/remote/query_assembly.hpp"
#include "tavoro/core/edn.hpp"
#include "tavoro/core/wire_codec.hpp"

namespace {

using tavoro::core::EdnKind;
using tavoro::core::EdnValue;
using tavoro::query::QueryShape;

void check(bool ok) {
  if (!ok) std::abort();
}

std::optional<EdnValue> rows_of(const tavoro::v1::QueryResultChunk& chunk) {
  const std::string& rows = chunk.rows();
  auto value = tavoro::core::decode_wire(
      std::span(reinterpret_cast<const std::uint8_t*>(rows.data()), rows.size()));
  if (!value) return std::nullopt;
  return std::move(*value);
}

// What the result must be, worked out the plain way: every chunk's vector items, one by one.
std::optional<EdnValue> expected_result(std::span<const tavoro::v1::QueryResultChunk> chunks,
                                        QueryShape shape) {
  if (shape == QueryShape::Tuple || shape == QueryShape::Scalar) return rows_of(chunks.front());
  std::vector<EdnValue> items;
  for (const auto& chunk : chunks) {
    auto rows = rows_of(chunk);
    if (!rows || !rows->is(EdnKind::Vector)) return std::nullopt;
    items.insert(items.end(), rows->items().begin(), rows->items().end());
  }
  return EdnValue::vector(std::move(items));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<tavoro::v1::QueryResultChunk> chunks;
  for (const auto record : tavoro::fuzzing::split_records(std::span(data, size))) {
    tavoro::v1::QueryResultChunk chunk;
    if (chunk.ParseFromArray(record.data(), static_cast<int>(record.size())))
      chunks.push_back(std::move(chunk));
  }
  const QueryShape shape = tavoro::client::streamed_result_shape(chunks);
  auto result = tavoro::client::assemble_query_result(chunks);
  const auto expected = expected_result(chunks, shape);
  check(result.has_value() == expected.has_value());
  if (!result) {
    check(!result.error().empty());
    return 0;
  }
  // The chunks go first: the result must not lean on their bytes.
  chunks.clear();
  chunks.shrink_to_fit();
  check(tavoro::core::edn_eq(*result, *expected));
  const auto again = tavoro::core::decode_wire(tavoro::core::encode_wire(*result));
  check(again && tavoro::core::edn_eq(*again, *result));
  return 0;
}
