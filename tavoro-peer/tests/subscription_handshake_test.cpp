/*
 * Feeds single subscription items to install_handshake on an offline peer and inspects the peer's
 * shared state afterwards. A peer starts either empty or from peer_at_100, which installs a first
 * handshake and then applies one report, in that order. The tests tell apart the two places where
 * a schema lives: the state's own maps, which a later handshake replaces, and the current database
 * value, which it leaves alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peer_fixture.hpp"
#include "tavoro/core/keyword.hpp"
#include "tavoro/db/idents.hpp"
#include "tavoro/peer/subscribe_item.hpp"
#include "tavoro/peer/subscription_handshake.hpp"

namespace tavoro::peer {
namespace {

using core::EntityId;

// Fills the attribute and both directions of the ident map together, so lookups by keyword and by
// id agree.
core::DecodedAttributes schema_with(std::uint64_t id, const char* name) {
  core::DecodedAttributes schema;
  core::Attribute attribute;
  attribute.id = EntityId{id};
  attribute.value_type = core::ValueType::Long;
  schema.attrs[attribute.id] = attribute;
  schema.idents.by_keyword[core::parse_keyword(name)] = EntityId{id};
  schema.idents.by_id[EntityId{id}] = core::parse_keyword(name);
  return schema;
}

// A peer that has applied report 100 under a first handshake.
std::shared_ptr<PeerShared> peer_at_100() {
  auto peer = offline_peer();
  // The arguments set basis 100, index basis 7 and a heartbeat interval of 250 ms; the failure
  // test later looks for these same numbers.
  EXPECT_TRUE(install_handshake(*peer, handshake_item(100, 7, 250, schema_with(100, ":a/x"))));
  const std::vector<core::Datom> datoms{core::Datom{EntityId{(std::uint64_t{2} << 42) | 1},
                                                    EntityId{100}, core::DatomValue::long_value(1),
                                                    tx_of(100), true}};
  EXPECT_TRUE(apply_subscribe_item(*peer, report_item(100, 9, datoms, {})));
  return peer;
}

// A rejected item must change nothing, so the checks after each case cover the database value, the
// schema maps, the heartbeat interval and both basis watchers.
TEST(InstallHandshake, FailuresLeaveThePeerAsItWas) {
  struct Case {
    const char* name;
    v1::SubscribeItem item;
    std::string text;
  };
  v1::SubscribeItem heartbeat;
  heartbeat.mutable_heartbeat()->set_basis_t(100);
  v1::SubscribeItem bad_schema = handshake_item(100);
  bad_schema.mutable_handshake()->set_schema("\x01");
  v1::SubscribeItem too_new = handshake_item(100);
  too_new.mutable_handshake()->set_schema(
      text_of(testing::write_attributes_section({}, std::uint64_t{3})));
  // The "basis behind" item offers index basis 1 and interval 5 with its basis of 90. Finding 7
  // and 250 afterwards shows that the basis is checked before anything is stored. Cases with an
  // empty text are checked by error kind alone.
  const Case cases[] = {
      {"empty item", v1::SubscribeItem{}, "subscription ended before handshake"},
      {"heartbeat first", heartbeat, "subscription must begin with a handshake"},
      {"report first", report_item(101, 1, {}, {}), "subscription must begin with a handshake"},
      {"basis behind", handshake_item(90, 1, 5),
       "published snapshot basis 100 is newer than transactor basis 90"},
      {"bad schema", bad_schema, ""},
      {"schema format too new", too_new, ""},
  };
  for (const auto& c : cases) {
    // Each case starts from its own peer, so a change leaked by one case cannot pass for the
    // starting state of the next.
    auto peer = peer_at_100();
    const auto db = current_db(*peer);
    auto installed = install_handshake(*peer, c.item);
    ASSERT_FALSE(installed) << c.name;
    if (c.text.empty())
      EXPECT_EQ(installed.error().kind(), PeerError::Kind::Wire) << c.name;
    else
      EXPECT_EQ(error_text(installed.error()), c.text) << c.name;
    const auto after = current_db(*peer);
    EXPECT_EQ(after.basis_t, 100u) << c.name;
    EXPECT_EQ(after.idents, db.idents) << c.name;
    // The state's schema holds just the handshake's one attribute; the bootstrap attributes are
    // added to the database value, not here.
    EXPECT_EQ(peer->state.schema.attrs.size(), 1u) << c.name;
    EXPECT_TRUE(peer->state.idents.by_keyword.contains(core::parse_keyword(":a/x"))) << c.name;
    EXPECT_EQ(peer->heartbeat_interval_ms.load(), 250u) << c.name;
    EXPECT_EQ(peer->index_basis.borrow(), 7u) << c.name;
    EXPECT_EQ(peer->applied_basis.borrow(), 100u) << c.name;
  }
}

TEST(InstallHandshake, LaterHandshakeReplacesOnlyTheSchemaMaps) {
  auto peer = peer_at_100();
  const auto db = current_db(*peer);
  // Equal basis passes; a lower index basis still replaces.
  ASSERT_TRUE(install_handshake(*peer, handshake_item(100, 3, 40, schema_with(200, ":b/y"))));
  EXPECT_EQ(peer->heartbeat_interval_ms.load(), 40u);
  EXPECT_EQ(peer->index_basis.borrow(), 3u);
  EXPECT_TRUE(peer->state.idents.by_keyword.contains(core::parse_keyword(":b/y")));
  EXPECT_FALSE(peer->state.idents.by_keyword.contains(core::parse_keyword(":a/x")));
  EXPECT_TRUE(peer->state.schema.attrs.contains(EntityId{200}));
  const auto after = current_db(*peer);
  EXPECT_EQ(after.basis_t, 100u);
  // The value keeps its interner and idents, so the new schema does not reach back into data
  // already applied.
  EXPECT_EQ(after.interner, db.interner);
  EXPECT_EQ(after.idents, db.idents);
  // The instant recorded with report 100 survives the second handshake.
  EXPECT_EQ(peer->state.instants.size(), 1u);
}

TEST(InstallHandshake, FirstHandshakeBuildsTheEmptyValueOfItsSchema) {
  auto peer = offline_peer();
  // At basis 0 there is no data yet, so the value's contents come from the handshake's schema and
  // the bootstrap attributes.
  ASSERT_TRUE(install_handshake(*peer, handshake_item(0, 0, 0, schema_with(100, ":a/x"))));
  const auto db = current_db(*peer);
  EXPECT_EQ(db.basis_t, 0u);
  EXPECT_TRUE(db.schema.attrs.contains(EntityId{100}));
  EXPECT_EQ(db::lookup_ident(*db.idents, core::parse_keyword(":a/x")), EntityId{100});
  // The bootstrap attributes are laid over the handshake's.
  EXPECT_TRUE(db.schema.attrs.contains(EntityId{kTxInstantAttribute}));
}

}  // namespace
}  // namespace tavoro::peer
