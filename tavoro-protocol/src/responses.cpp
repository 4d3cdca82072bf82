#include "tavoro/protocol/responses.hpp"

namespace tavoro::protocol {

v1::ResultShape chunk_shape(const v1::QueryResultChunk& chunk) {
  switch (chunk.shape()) {
    case v1::RESULT_SHAPE_COLLECTION:
    case v1::RESULT_SHAPE_TUPLE:
    case v1::RESULT_SHAPE_SCALAR:
      return chunk.shape();
    default:
      // Proto3 enums are open: a newer server's shape arrives as its raw number.
      return v1::RESULT_SHAPE_RELATION;
  }
}

}  // namespace tavoro::protocol
