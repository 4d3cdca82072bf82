// Builders for every request this library sends. Each fills the fields that must reach the wire
// even where the generated encoder would leave a default out: the request format, the view
// member of a database view even at 0, and the view message of a request even when empty.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tavoro/v1/catalog.pb.h"
#include "tavoro/v1/peer_server.pb.h"
#include "tavoro/v1/transactor.pb.h"

namespace tavoro::protocol {

// The request format this library speaks; the transactor expects it in every request that
// carries a format field.
inline constexpr std::uint32_t kRequestFormat = 3;

// Which view of a database a remote call reads, numbered as the client's view selector.
enum class ViewKind : std::uint8_t {
  Current = 0,
  AsOf = 1,
  Since = 2,
  History = 3,
  AsOfInstant = 4,
  SinceInstant = 5,
};

// A subscription from `basis_t` (0 for a peer that has applied nothing). Carries the format.
[[nodiscard]] v1::SubscribeRequest make_subscribe_request(std::string_view database,
                                                          std::uint64_t basis_t);

// A transaction of `tx_data` (a wire EDN vector of forms). Carries the format and never the
// conditional basis.
[[nodiscard]] v1::TransactRequest make_transact_request(std::string_view database,
                                                        std::string tx_data);

// A sync of the named database to the transactor's latest basis.
[[nodiscard]] v1::SyncRequest make_sync_request(std::string_view database);

// The view message for `kind`; `value` is the basis t or the instant in Unix milliseconds (copied
// as its 64 bits) and is ignored for Current and History. The view member is set even when
// `value` is 0, so as-of 0 differs from the current database on the wire; History sends true.
// A kind outside the enumeration gives the current view.
[[nodiscard]] v1::DatabaseView make_database_view(std::string_view database, ViewKind kind,
                                                  std::uint64_t value);

// Requests that carry a view: the view message is always present, even when it holds nothing.
[[nodiscard]] v1::PullRequest make_pull_request(v1::DatabaseView view, std::string pattern,
                                                std::string entity);
[[nodiscard]] v1::DbStatsRequest make_db_stats_request(v1::DatabaseView view);
// `fuel` 0 means no limit (and is not written).
[[nodiscard]] v1::QueryRequest make_query_request(v1::DatabaseView view, std::string query,
                                                  std::string args, std::uint64_t fuel);
// `index` is the index name ("eavt", "aevt", "avet" or "vaet"); `limit` 0 means no limit.
[[nodiscard]] v1::DatomsRequest make_datoms_request(v1::DatabaseView view, std::string_view index,
                                                    std::string components, std::uint64_t limit);

[[nodiscard]] v1::GetStorageInfoRequest make_storage_info_request(std::string_view database);

}  // namespace tavoro::protocol
