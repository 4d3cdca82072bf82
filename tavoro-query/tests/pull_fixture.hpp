// A small database for pull tests: attributes declared by ident, value type, cardinality and
// component flag (ids from 200 up, in declaration order), and facts added one by one.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tavoro/core/datom.hpp"
#include "tavoro/core/keyword_interner.hpp"
#include "tavoro/db/db.hpp"

namespace tavoro::query::testing {

using core::Cardinality;
using core::DatomValue;
using core::EntityId;
using core::ValueType;

class PullDb {
 public:
  // Declares an attribute named by `ident` ("ns/name") and returns its id.
  EntityId attribute(std::string_view ident, ValueType type, Cardinality card = Cardinality::One,
                     bool component = false) {
    const EntityId id{200 + schema_.attrs.size()};
    schema_.attrs[id] = core::Attribute{id, type, card, std::nullopt, component, false, false};
    const core::Keyword keyword = core::parse_keyword(ident);
    idents_.by_keyword[keyword] = id;
    idents_.by_id[id] = keyword;
    return id;
  }
  // Names `id` without giving it a schema record.
  void ident_only(std::string_view ident, EntityId id) {
    const core::Keyword keyword = core::parse_keyword(ident);
    idents_.by_keyword[keyword] = id;
    idents_.by_id[id] = keyword;
  }
  void add(std::uint64_t e, EntityId a, DatomValue v) {
    datoms_.push_back(core::Datom{EntityId{e}, a, std::move(v), EntityId::tx_entity(1), true});
  }
  void ref(std::uint64_t e, EntityId a, std::uint64_t target) {
    add(e, a, DatomValue::ref(EntityId{target}));
  }
  db::Schema& schema() { return schema_; }

  [[nodiscard]] db::Db build() const {
    return db::db_from_datoms(1, 0, schema_, idents_, interner_, datoms_);
  }

 private:
  db::Schema schema_;
  core::Idents idents_;
  core::KeywordInterner interner_;
  std::vector<core::Datom> datoms_;
};

}  // namespace tavoro::query::testing
