// Rebuilding a query result from the chunks a peer server streams.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "tavoro/core/edn.hpp"
#include "tavoro/query/plan/query.hpp"
#include "tavoro/v1/peer_server.pb.h"

namespace tavoro::client {

// The shape of a whole streamed result: the first chunk's, read by protocol::chunk_shape
// (unspecified or unknown: Relation); Relation when no chunk arrived.
[[nodiscard]] query::QueryShape streamed_result_shape(std::span<const v1::QueryResultChunk> chunks);

// The result value of `chunks` (in arrival order). When the first chunk announces a tuple or a
// scalar, its rows decode to the whole result and every later chunk is ignored, whatever it
// holds. Otherwise each chunk's rows decode to a Vector and the result is the Vector of all their
// items in order (empty without chunks). Fails with the wire codec's error text for rows that do
// not decode, or "bad result chunk <EDN text>" for rows that are not a Vector. Each `last` flag
// is ignored.
[[nodiscard]] std::expected<core::EdnValue, std::string> assemble_query_result(
    std::span<const v1::QueryResultChunk> chunks);

}  // namespace tavoro::client
