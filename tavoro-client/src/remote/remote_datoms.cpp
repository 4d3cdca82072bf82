// RemoteDb::datoms: one server-streaming call, each chunk's datoms decoded and rendered in order.
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "remote/remote_call.hpp"
#include "tavoro/client/remote/datom_rendering.hpp"
#include "tavoro/client/remote/remote_client.hpp"
#include "tavoro/client/remote/remote_wire.hpp"
#include "tavoro/core/datom_list.hpp"
#include "tavoro/protocol/requests.hpp"

namespace tavoro::client {
namespace {

// Appends the rows of one chunk; nothing when its datoms do not decode.
std::expected<void, ClientError> append_chunk_rows(const std::string& bytes,
                                                   DatomScanRenderer& renderer,
                                                   std::vector<DatomRow>& rows) {
  auto datoms = core::decode_wire_datoms(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
      renderer.interner());
  if (!datoms) return std::unexpected(ClientError::wire(datoms.error()));
  for (const auto& datom : *datoms)
    rows.push_back(
        {datom.e.value, datom.a.value, renderer.render(datom.v), datom.tx.value, datom.added});
  return {};
}

}  // namespace

ClientTask<std::vector<DatomRow>> RemoteDb::datoms(ViewSelector view, core::IndexKind index,
                                                   std::vector<core::EdnValue> components,
                                                   std::uint64_t limit) const {
  const auto request = protocol::make_datoms_request(
      remote_database_view(database_, view), core::index_kind_name(index),
      wire_bytes(core::EdnValue::vector(std::move(components))), limit);
  auto opening = remote_stream<v1::DatomChunk>(*this, kPeerServerDatoms, request);
  auto stream = co_await std::move(opening);
  // Keyword values arrive as text; this call's own interner gives them ids to render back.
  DatomScanRenderer renderer;
  std::vector<DatomRow> rows;
  for (;;) {
    auto pending = stream.next();
    auto step = co_await std::move(pending);
    if (!step) co_return std::unexpected(ClientError::status(std::move(step.error())));
    if (!*step) break;
    auto appended = append_chunk_rows((*step)->datoms(), renderer, rows);
    if (!appended) co_return std::unexpected(std::move(appended.error()));
  }
  co_return std::move(rows);
}

}  // namespace tavoro::client
