// Sealing and unsealing one protected value (values per second): a short string, a long
// string and a keyword, plus a protected read that the reader's cache answers.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>

#include "tavoro/core/keyword.hpp"
#include "tavoro/db/protect/protected_read.hpp"
#include "tavoro/db/protect/seal.hpp"

namespace {

using namespace tavoro;
using core::DatomValue;
using core::EntityId;
using db::protect::ClassKeys;

constexpr EntityId kClass{500};
constexpr EntityId kText{100};
constexpr EntityId kTag{101};

// Each benchmark builds its own instance. Both attributes belong to the one class, so the single
// entry in `keys` serves the text and the keyword cases alike. Sealing and unsealing must use the
// same `interner` that `value` fills, since a keyword value refers to its entry there.
struct Setup {
  db::Schema schema;
  ClassKeys keys;
  core::KeywordInterner interner;

  Setup() {
    schema.attrs[kText].id = kText;
    schema.attrs[kTag].id = kTag;
    schema.attrs[kTag].value_type = core::ValueType::Keyword;
    core::ProtectionClass cls;
    cls.id = kClass;
    cls.key_id = "bench";
    cls.padding = 16;
    schema.classes[kClass] = cls;
    schema.protection.by_attribute[kText] = {{1, kClass}};
    schema.protection.by_attribute[kTag] = {{1, kClass}};
    std::array<std::uint8_t, 32> key{};
    key.fill(7);
    keys[{kClass.value, 0}] = db::protect::make_class_key(key).value();
  }

  // Not const, because the keyword case interns into `interner`. Any number other than 0 or 1
  // gives the keyword.
  DatomValue value(int which) {
    switch (which) {
      case 0:
        return DatomValue::str("alice@example.com");
      case 1:
        return DatomValue::str(std::string(4096, 'x'));
      default:
        return DatomValue::keyword(
            core::intern_keyword(interner, core::make_keyword("color", "red")));
    }
  }
  // Must agree with `value`: 0 and 1 are strings under kText, 2 is the keyword under kTag, whose
  // value type is Keyword.
  EntityId attribute(int which) const { return which == 2 ? kTag : kText; }
};

// The index is not checked, so `which` must stay within 0 to 2.
const char* label(int which) {
  static const char* kLabels[] = {"short string", "4 KiB string", "keyword"};
  return kLabels[which];
}

void BM_Seal(benchmark::State& state) {
  Setup s;
  const int which = static_cast<int>(state.range(0));
  // Built before the loop, so that filling the 4,096 characters or interning the keyword is not
  // timed.
  const DatomValue v = s.value(which);
  for (auto _ : state) {
    auto sealed = db::protect::seal_value(s.schema, s.keys, s.attribute(which), v, s.interner);
    benchmark::DoNotOptimize(sealed);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(label(which));
}
// The range includes both ends: 0, 1 and 2. A further case needs its own branch in `value`, its
// attribute and its label.
BENCHMARK(BM_Seal)->DenseRange(0, 2);

void BM_Unseal(benchmark::State& state) {
  Setup s;
  const int which = static_cast<int>(state.range(0));
  // Sealed once outside the loop, which leaves only the unsealing in the measured time.
  const auto sealed =
      db::protect::seal_value(s.schema, s.keys, s.attribute(which), s.value(which), s.interner)
          .value();
  for (auto _ : state) {
    auto plain =
        db::protect::unseal_value(s.schema, s.keys, s.attribute(which), sealed, s.interner);
    benchmark::DoNotOptimize(plain);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(label(which));
}
BENCHMARK(BM_Unseal)->DenseRange(0, 2);

// The repeated read of one sealed value: a digest and a hash lookup instead of a decryption.
void BM_CachedRead(benchmark::State& state) {
  Setup s;
  const auto sealed = DatomValue::sealed(
      db::protect::seal_value(s.schema, s.keys, kText, s.value(0), s.interner).value());
  // One reader serves the whole run. Made inside the loop, it would start each iteration without
  // the cached value.
  auto reader = db::protect::new_protection_reader(s.keys);
  for (auto _ : state) {
    auto shown =
        db::protect::unseal_or_redact(*reader, s.schema, s.interner, kText, EntityId{}, sealed);
    benchmark::DoNotOptimize(shown);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CachedRead);

}  // namespace

BENCHMARK_MAIN();
