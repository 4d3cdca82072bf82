#include "tavoro/peer/subscribe_item.hpp"

#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "tavoro/core/datom_list.hpp"

namespace tavoro::peer {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The instant the datoms themselves give the transaction: the last assertion of attribute 50 on
// the transaction entity, unless a later retraction takes exactly that value back.
std::optional<std::int64_t> asserted_instant(std::uint64_t t, std::span<const core::Datom> datoms) {
  const std::uint64_t tx =
      (std::uint64_t{1} << core::EntityId::kPartitionShift) | (t & core::EntityId::kSequenceMask);
  std::optional<std::int64_t> candidate;
  for (const auto& datom : datoms) {
    if (datom.e.value != tx || datom.a.value != kTxInstantAttribute ||
        !datom.v.is(core::DatomKind::Instant))
      continue;
    const std::int64_t instant = datom.v.as_instant();
    if (datom.added)
      candidate = instant;
    else if (candidate == instant)
      candidate.reset();
  }
  return candidate;
}

std::expected<void, PeerError> apply_tx_report_item(PeerShared& peer, const v1::TxReport& report) {
  const std::uint64_t t = report.t();
  {
    std::unique_lock lock(peer.state_mutex);
    PeerState& state = peer.state;
    if (!state.db) return std::unexpected(PeerError::protocol("report before handshake"));
    if (t <= state.db->basis_t) return {};
    const std::size_t known = state.interner.by_id.size();
    auto datoms = core::decode_wire_datoms(bytes_of(report.datoms()), state.interner);
    if (!datoms) return std::unexpected(PeerError{datoms.error()});
    // The report's u64 instant is carried over bit for bit.
    const auto instant =
        asserted_instant(t, *datoms).value_or(static_cast<std::int64_t>(report.tx_instant()));
    // A new keyword must reach the value's interner before datoms that refer to it. The value's
    // own idents are kept: they include what earlier reports defined, which the state's
    // handshake idents do not.
    if (state.interner.by_id.size() > known)
      state.db = db::install_schema_snapshot(*state.db, *state.db->idents, state.interner);
    state.db = db::apply_tx_report(*state.db, t, instant, *datoms);
    state.instants.insert_or_assign(t, static_cast<std::uint64_t>(instant));
  }
  peer.applied_basis.send(t);
  return {};
}

}  // namespace

std::expected<void, PeerError> apply_subscribe_item(PeerShared& peer,
                                                    const v1::SubscribeItem& item) {
  switch (item.item_case()) {
    case v1::SubscribeItem::kTxReport:
      return apply_tx_report_item(peer, item.tx_report());
    case v1::SubscribeItem::kIndexBasis:
      peer.index_basis.send(item.index_basis().index_basis_t());
      return {};
    default:
      return {};
  }
}

}  // namespace tavoro::peer
