/*
 * Turns plain arguments into protobuf request messages, without validating them or reporting
 * failure. A view is built first by make_database_view and handed by value to the pull, stats,
 * query or datoms builder, which moves it into its request. Only subscribe and transact are
 * stamped with kRequestFormat.
 */
#include "tavoro/protocol/requests.hpp"

#include <utility>

namespace tavoro::protocol {

// A basis_t of 0 is the field's default and takes no bytes, whereas the nonzero format is written
// regardless.
v1::SubscribeRequest make_subscribe_request(std::string_view database, std::uint64_t basis_t) {
  v1::SubscribeRequest request;
  request.set_database(std::string(database));
  request.set_format(kRequestFormat);
  request.set_basis_t(basis_t);
  return request;
}

// expected_basis_t is left untouched. It tracks presence, so setting it even to 0 would put a
// condition on the wire.
v1::TransactRequest make_transact_request(std::string_view database, std::string tx_data) {
  v1::TransactRequest request;
  request.set_database(std::string(database));
  request.set_format(kRequestFormat);
  request.set_tx_data(std::move(tx_data));
  return request;
}

v1::SyncRequest make_sync_request(std::string_view database) {
  v1::SyncRequest request;
  request.set_database(std::string(database));
  return request;
}

v1::DatabaseView make_database_view(std::string_view database, ViewKind kind, std::uint64_t value) {
  v1::DatabaseView view;
  view.set_database(std::string(database));
  // Instants travel as signed milliseconds; the selector's 64 bits are reinterpreted, not
  // converted, so a negative instant keeps its value.
  const auto instant = static_cast<std::int64_t>(value);
  // These members track presence, so calling the setter is what writes them: AsOf with 0 still
  // encodes as 10 00. There is no default label, so an unknown kind leaves the switch with just
  // the database set, like Current. For instants, a value with all 64 bits set becomes -1.
  switch (kind) {
    case ViewKind::Current:
      break;
    case ViewKind::AsOf:
      view.set_as_of(value);
      break;
    case ViewKind::Since:
      view.set_since(value);
      break;
    case ViewKind::History:
      view.set_history(true);
      break;
    case ViewKind::AsOfInstant:
      view.set_as_of_instant(instant);
      break;
    case ViewKind::SinceInstant:
      view.set_since_instant(instant);
      break;
  }
  return view;
}

v1::PullRequest make_pull_request(v1::DatabaseView view, std::string pattern, std::string entity) {
  v1::PullRequest request;
  // mutable_view() marks the view present, so it is written even when it holds no field.
  *request.mutable_view() = std::move(view);
  request.set_pattern(std::move(pattern));
  request.set_entity(std::move(entity));
  return request;
}

v1::DbStatsRequest make_db_stats_request(v1::DatabaseView view) {
  v1::DbStatsRequest request;
  *request.mutable_view() = std::move(view);
  return request;
}

v1::QueryRequest make_query_request(v1::DatabaseView view, std::string query, std::string args,
                                    std::uint64_t fuel) {
  // Views are a repeated field here, unlike in the other requests; add_views() appends one entry,
  // which is encoded even if empty.
  v1::QueryRequest request;
  *request.add_views() = std::move(view);
  request.set_query(std::move(query));
  request.set_args(std::move(args));
  request.set_fuel(fuel);
  return request;
}

v1::DatomsRequest make_datoms_request(v1::DatabaseView view, std::string_view index,
                                      std::string components, std::uint64_t limit) {
  v1::DatomsRequest request;
  *request.mutable_view() = std::move(view);
  request.set_index(std::string(index));
  request.set_components(std::move(components));
  // A limit of 0 equals the field's default and so disappears from the encoding, which is how no
  // limit is expressed.
  request.set_limit(limit);
  return request;
}

v1::GetStorageInfoRequest make_storage_info_request(std::string_view database) {
  v1::GetStorageInfoRequest request;
  request.set_database(std::string(database));
  return request;
}

}  // namespace tavoro::protocol
