// Sealing outgoing transaction data, 1,000 forms a transaction: with a schema that protects
// nothing against handing the vector on (the walk must cost nothing), and with two protected
// attributes against sealing the same values and building their forms by hand. Also the cost of
// asking for a connection's protection state once it is built.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tavoro/core/keyword.hpp"
#include "tavoro/db/protect/seal.hpp"
#include "tavoro/peer/protection_state.hpp"
#include "tavoro/peer/seal_tx.hpp"
#include "tavoro/peer/sealed_form.hpp"
#include "tavoro/runtime/block_on.hpp"

namespace {

using namespace tavoro;
using core::DatomValue;
using core::EdnValue;
using core::EntityId;

constexpr EntityId kClass{500};
constexpr EntityId kName{100};
constexpr EntityId kEmail{101};
constexpr EntityId kAge{102};
constexpr int kForms = 1000;

EdnValue kw(std::string_view text) {
  return EdnValue::keyword(core::parse_keyword(text));
}

struct Setup {
  db::Db db;
  std::shared_ptr<db::protect::ProtectionReader> reader;
  std::vector<EdnValue> forms;

  explicit Setup(bool protect) {
    db::Schema schema;
    for (EntityId id : {kName, kEmail, kAge}) {
      schema.attrs[id].id = id;
      schema.attrs[id].value_type = id == kAge ? core::ValueType::Long : core::ValueType::Str;
    }
    core::ProtectionClass cls;
    cls.id = kClass;
    cls.key_id = "bench";
    schema.classes[kClass] = cls;
    if (protect) {
      schema.protection.by_attribute[kName] = {{1, kClass}};
      schema.protection.by_attribute[kEmail] = {{1, kClass}};
    }
    core::Idents idents;
    for (auto [id, name] :
         {std::pair{kName, "p/name"}, std::pair{kEmail, "p/email"}, std::pair{kAge, "p/age"}}) {
      idents.by_keyword[core::parse_keyword(name)] = id;
      idents.by_id[id] = core::parse_keyword(name);
    }
    db = db::install_schema_snapshot(db::empty_db(schema), idents, {});
    std::array<std::uint8_t, 32> key{};
    key.fill(7);
    db::protect::ClassKeys keys;
    keys[{kClass.value, 0}] = std::make_shared<const db::protect::ClassKey>(key);
    reader = db::protect::new_protection_reader(std::move(keys));
    for (int i = 0; i < kForms; ++i) {
      forms.push_back(EdnValue::map({{kw("p/name"), EdnValue::str("name " + std::to_string(i))},
                                     {kw("p/email"), EdnValue::str("e" + std::to_string(i))},
                                     {kw("p/age"), EdnValue::long_value(i)}}));
    }
  }
};

void BM_SealUnprotected(benchmark::State& state) {
  Setup s(false);
  for (auto _ : state) {
    auto forms = s.forms;
    auto out = peer::seal_tx_data(s.db, *s.reader, std::move(forms));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SealUnprotected);

// Reference: the copy and move that handing the forms on costs anyway.
void BM_MoveForms(benchmark::State& state) {
  Setup s(false);
  for (auto _ : state) {
    auto forms = s.forms;
    std::vector<EdnValue> out = std::move(forms);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_MoveForms);

void BM_SealProtected(benchmark::State& state) {
  Setup s(true);
  for (auto _ : state) {
    auto forms = s.forms;
    auto out = peer::seal_tx_data(s.db, *s.reader, std::move(forms));
    if (!out) state.SkipWithError("sealing failed");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SealProtected);

// Reference: seal_value on the same two values a form, and the rebuilt map around them.
void BM_SealValuesByHand(benchmark::State& state) {
  Setup s(true);
  for (auto _ : state) {
    std::vector<EdnValue> out;
    out.reserve(kForms);
    for (const auto& form : s.forms) {
      const auto entries = form.entries();
      std::vector<core::EdnEntry> rebuilt(entries.begin(), entries.end());
      for (int i = 0; i < 2; ++i) {
        const EntityId attribute = i == 0 ? kName : kEmail;
        auto sealed =
            db::protect::seal_value(s.db.schema, s.reader->keys(), attribute,
                                    DatomValue::str(entries[i].second.as_str()), *s.db.interner);
        rebuilt[i].second = peer::build_sealed_value(*sealed);
      }
      out.push_back(EdnValue::map(std::move(rebuilt)));
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SealValuesByHand);

void BM_ProtectionStateAfterBuild(benchmark::State& state) {
  peer::ProtectionCell cell;
  const db::Db db;
  std::function<db::Db()> current = [&] { return db; };
  runtime::block_on(peer::cached_protection_state(cell, nullptr, current));
  constexpr int kCalls = 10000;
  auto calls = [&]() -> asio::awaitable<int> {
    int held = 0;
    for (int i = 0; i < kCalls; ++i) {
      auto got = co_await peer::cached_protection_state(cell, nullptr, current);
      held += got.has_value() ? 1 : 0;
    }
    co_return held;
  };
  for (auto _ : state)
    benchmark::DoNotOptimize(runtime::block_on(calls()));
  // Items are calls: the time per item is the cost of one call once the state is built.
  state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_ProtectionStateAfterBuild)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
