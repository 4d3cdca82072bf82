/*
 * Checks what a caller sees when it reads a stored value under a protected attribute: the value
 * itself, nothing, a note that it cannot be read, or an error. Values are sealed with the
 * fixture's schema and keys, then read back through a ProtectionReader, which holds class keys and
 * remembers values it has opened. Several tests seal under one schema and read under another, so
 * the order of sealing, editing the schema and building the reader matters. Many results are
 * compared as short strings from describe, which lets one table cover outcomes of different kinds.
 */
#include "tavoro/db/protect/protected_read.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "protect_fixture.hpp"
#include "tavoro/core/blake3.hpp"
#include "tavoro/core/sortable.hpp"
#include "tavoro/db/protect/redaction.hpp"

namespace tavoro::db::protect {
namespace {

using namespace testing;  // NOLINT: the fixture's ids and helpers
using Kind = PresentedValue::Kind;

constexpr EntityId kEntity{(std::uint64_t{2} << 42) + 7};

// Turns a result into one comparable line. The detail depends on the kind: an unreadable result
// names the class whose policy decided, a failed one carries its error message. A missing hr key
// under the Error policy, for example, gives "Unreadable 501".
std::string describe(const PresentedValue& p) {
  switch (p.kind) {
    case Kind::Value:
      return "Value " + core::datom_value_debug_string(p.value);
    case Kind::Hidden:
      return "Hidden";
    case Kind::Unreadable:
      return "Unreadable " + std::to_string(p.class_id.value);
    case Kind::Failed:
      return "Failed " + p.error.message();
  }
  return "?";
}

// Expected text for a value that comes back exactly as given. A sealed argument is not opened
// here, so value_of(sealed) stands for a seal passed through and value_of(plain) for the opened
// text.
std::string value_of(const DatomValue& v) {
  return describe(PresentedValue::shown(v));
}

class ProtectedRead : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so edits to the schema or keys end with
  // the test that makes them.
  Schema schema = protected_schema();
  core::KeywordInterner interner;
  ClassKeys keys = all_keys();

  // Seals under the schema as it stands at the moment of the call, which is why tests edit the
  // schema first to get a seal from an earlier state. If sealing fails, the test is marked failed
  // and an empty Sealed comes back.
  Sealed seal(EntityId a, const DatomValue& v) { return must_seal(schema, keys, a, v, interner); }
  PresentedValue read(ProtectionReader& reader, EntityId a, const DatomValue& v) {
    return unseal_or_redact(reader, schema, interner, a, kEntity, v);
  }
};

TEST_F(ProtectedRead, EveryRowOfTheDecisionTable) {
  const DatomValue plain = DatomValue::str("Ada");
  const DatomValue sealed = DatomValue::sealed(seal(kName, plain));
  const DatomValue tampered =
      DatomValue::sealed(with_body(seal(kName, plain), [](std::string& b) { b[0] ^= 1; }));
  // The timeline of kReleased ends in an entry without a class, so sealing under the fixture's
  // schema would be refused. Cutting it back to the pii entry gives a seal from before the
  // release. The schema is restored before the surrogate and the rows use it.
  const DatomValue released = DatomValue::sealed([&] {
    schema.protection.by_attribute[kReleased] = {{1, kClassPii}};
    return seal(kReleased, plain);
  }());
  schema = protected_schema();
  const std::string surrogate =
      value_of(DatomValue::sealed(redacted_surrogate(schema, kName, plain).value()));

  auto all = std::make_shared<ClassKeys>(keys);
  auto none = std::make_shared<ClassKeys>();
  // Only pii's previous epoch: not the key plain values need.
  auto old_epoch = std::make_shared<ClassKeys>();
  (*old_epoch)[{kClassPii.value, 0}] = keys.at({kClassPii.value, 0});
  const auto hides_name = std::make_shared<const std::set<EntityId>>(std::set{kName});
  using Missing = MissingKeyPolicy;
  using Legacy = LegacyPlaintextPolicy;

  struct Row {
    const char* name;
    std::shared_ptr<ClassKeys> keys;  // null: a view without a reader
    bool hide_name;
    Missing on_missing;
    Legacy legacy;
    EntityId attribute;
    DatomValue value;
    std::string expected;
  };
  // The rows follow the order of the decision. Hiding wins even when the key is held; without a
  // reader a seal passes unchanged; an attribute no longer protected keeps its seal closed. A
  // class that is not installed, or a body that was altered, fails whatever the policy. Without
  // the key, a seal follows on_missing alone. A plain value is shown under PassThrough even if
  // on_missing is Error; under legacy Redact, on_missing picks between Unreadable, Hidden and the
  // surrogate.
  const Row rows[] = {
      {"hidden attribute", all, true, Missing::Redact, Legacy::Redact, kName, sealed, "Hidden"},
      {"no reader", nullptr, false, Missing::Error, Legacy::Redact, kName, sealed,
       value_of(sealed)},
      {"unprotected attribute keeps old seals sealed", all, false, Missing::Error, Legacy::Redact,
       kReleased, released, value_of(released)},
      {"unprotected attribute, plain", none, false, Missing::Error, Legacy::Redact, kOpen, plain,
       value_of(plain)},
      {"current class not installed", all, false, Missing::Redact, Legacy::Redact, kOrphan, plain,
       "Failed protection class 503 is not installed"},
      {"sealed, key held", all, false, Missing::Error, Legacy::Redact, kName, sealed,
       value_of(plain)},
      {"sealed, key held, altered", all, false, Missing::Redact, Legacy::Redact, kName, tampered,
       "Failed sealed value for class 500 epoch 1 did not authenticate"},
      {"sealed, no key, redact", none, false, Missing::Redact, Legacy::PassThrough, kName, sealed,
       value_of(sealed)},
      {"sealed, no key, hide", none, false, Missing::Hide, Legacy::PassThrough, kName, sealed,
       "Hidden"},
      {"sealed, no key, error", old_epoch, false, Missing::Error, Legacy::PassThrough, kName,
       sealed, "Unreadable 500"},
      {"plain, key held", all, false, Missing::Error, Legacy::Redact, kName, plain,
       value_of(plain)},
      {"plain, no key, pass through", none, false, Missing::Error, Legacy::PassThrough, kName,
       plain, value_of(plain)},
      {"plain, no key, error", none, false, Missing::Error, Legacy::Redact, kName, plain,
       "Unreadable 500"},
      {"plain, old epoch only, error", old_epoch, false, Missing::Error, Legacy::Redact, kName,
       plain, "Unreadable 500"},
      {"plain, no key, hide", none, false, Missing::Hide, Legacy::Redact, kName, plain, "Hidden"},
      {"plain, no key, redact", none, false, Missing::Redact, Legacy::Redact, kName, plain,
       surrogate},
  };
  for (const Row& row : rows) {
    schema.classes[kClassPii].on_missing_key = row.on_missing;
    schema.classes[kClassPii].legacy_plaintext = row.legacy;
    ProtectionView view;
    // Each row gets its own reader, so a value opened by an earlier row cannot be answered from
    // the cache in a row that lacks the key.
    if (row.keys) view.reader = new_protection_reader(*row.keys);
    if (row.hide_name) view.hidden = hides_name;
    EXPECT_EQ(
        describe(present_sealed_value(view, schema, interner, row.attribute, kEntity, row.value)),
        row.expected)
        << row.name;
  }
}

TEST_F(ProtectedRead, MovedAttributeReadsOldSealsButTheCurrentPolicyDecides) {
  const DatomValue pay = DatomValue::long_value(90000);
  // Salary is put back under pii alone so that the seal carries class 500, as it would have before
  // the move to hr.
  schema.protection.by_attribute[kSalary] = {{1, kClassPii}};
  const DatomValue old = DatomValue::sealed(seal(kSalary, pay));
  schema = protected_schema();  // salary now under hr

  ClassKeys pii_only;
  pii_only[{kClassPii.value, 1}] = keys.at({kClassPii.value, 1});
  auto reader = new_protection_reader(pii_only);
  // The reader has no hr key, yet the value opens: the key is chosen by the class and epoch stored
  // in the seal, not by the attribute's present class.
  EXPECT_EQ(describe(read(*reader, kSalary, old)), value_of(pay));

  // The two classes get opposite policies to show which one is asked. Following pii would return
  // the seal unchanged; following hr, the current class, gives "Unreadable 501".
  schema.classes[kClassHr].on_missing_key = MissingKeyPolicy::Error;
  schema.classes[kClassPii].on_missing_key = MissingKeyPolicy::Redact;
  EXPECT_EQ(describe(read(*new_protection_reader({}), kSalary, old)), "Unreadable 501");
}

TEST_F(ProtectedRead, SurrogatesGroupEqualValuesOfOneAttribute) {
  const DatomValue v = DatomValue::str("Ada");
  const Sealed name = redacted_surrogate(schema, kName, v).value();
  EXPECT_EQ(name.class_id, kClassPii);
  EXPECT_EQ(name.epoch, 1u);
  EXPECT_EQ(name.vtype, ValueType::Str);
  ASSERT_EQ(name.body.size(), 32u);
  const auto label = std::string("tavoro.redaction.digest.1");
  // Rebuilds the digest by hand: label, attribute id as eight big-endian bytes, then the sortable
  // encoding of the value. The id keeps equal values of two attributes from sharing a surrogate. A
  // change to this layout changes the surrogates and breaks grouping with earlier ones.
  std::string input = label;
  core::append_u64_be(kName.value, input);
  input += core::encode_sortable_bytes(v);
  const auto digest = core::blake3_256(input);
  EXPECT_EQ(name.body.view(), std::string_view(reinterpret_cast<const char*>(digest.data()), 32));

  EXPECT_EQ(redacted_surrogate(schema, kName, DatomValue::str("Ada"))->body, name.body);
  EXPECT_NE(redacted_surrogate(schema, kEmail, v)->body, name.body);
  EXPECT_NE(redacted_surrogate(schema, kName, DatomValue::str("Bob"))->body, name.body);
  EXPECT_EQ(redacted_surrogate(schema, kUntyped, v)->vtype, ValueType::Str);
  EXPECT_EQ(redacted_surrogate(schema, kOpen, v), std::nullopt);
  EXPECT_EQ(redacted_surrogate(schema, kOrphan, v), std::nullopt);

  // A surrogate never opens, even for a reader holding every key.
  const DatomValue shown = DatomValue::sealed(name);
  auto reader = new_protection_reader(keys);
  // The surrogate names class 500 at epoch 1, a key this reader holds, so it is treated as a seal
  // and fails to authenticate instead of being passed through as unreadable.
  EXPECT_EQ(read(*reader, kName, shown).kind, Kind::Failed);
}

TEST_F(ProtectedRead, CacheAnswersRepeatsAndKeepsValuesOfOtherTypesApart) {
  const DatomValue plain = DatomValue::str("Ada");
  const Sealed s = seal(kName, plain);
  auto reader = new_protection_reader(keys);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(describe(read(*reader, kName, DatomValue::sealed(s))), value_of(plain));
  }
  // Three reads of one seal leave one entry.
  EXPECT_EQ(reader->cache_size(), 1u);

  // The same body claiming another type must fail as an unseal would, not hit the entry above.
  Sealed retyped = s;
  retyped.vtype = ValueType::Bytes;
  EXPECT_EQ(describe(read(*reader, kName, DatomValue::sealed(retyped))),
            "Failed sealed value for class 500 epoch 1 did not authenticate");
  // Nor does it answer for another attribute of the same class.
  EXPECT_EQ(read(*reader, kEmail, DatomValue::sealed(s)).kind, Kind::Failed);
  // Neither failed read added an entry, so the cache holds opened values and not errors.
  EXPECT_EQ(reader->cache_size(), 1u);
  EXPECT_NE(unseal_cache_key(kName, s), unseal_cache_key(kName, retyped));
}

TEST_F(ProtectedRead, CacheEmptiesItselfAtTenThousandEntries) {
  auto reader = new_protection_reader(keys);
  // Seals the number again on each call. Sealing is deterministic, so a repeated n gives the same
  // body and can hit the cache; with varying bodies the second read of 10000 below would add an
  // entry.
  auto read_nth = [&](int n) {
    const DatomValue v = DatomValue::long_value(n);
    EXPECT_EQ(describe(read(*reader, kSalary, DatomValue::sealed(seal(kSalary, v)))), value_of(v));
  };
  for (int n = 0; n < 10000; ++n)
    read_nth(n);
  EXPECT_EQ(reader->cache_size(), 10000u);
  // The cache is full with 0 to 9999. One more value drops them all and is then stored itself,
  // which leaves 1 entry. Reading it again is a hit, while 0 was dropped and has to be added anew,
  // giving 2.
  read_nth(10000);
  EXPECT_EQ(reader->cache_size(), 1u);
  read_nth(10000);
  EXPECT_EQ(reader->cache_size(), 1u);
  read_nth(0);
  EXPECT_EQ(reader->cache_size(), 2u);
}

TEST_F(ProtectedRead, ManyThreadsReadThroughOneReader) {
  std::vector<DatomValue> sealed;
  for (int n = 0; n < 50; ++n) {
    sealed.push_back(DatomValue::sealed(seal(kSalary, DatomValue::long_value(n))));
  }
  auto reader = new_protection_reader(keys);
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Since 7 and 50 share no factor, each thread passes over all 50 values four times in its
        // 200 reads. The offset t starts the threads at different values, so they both miss and
        // hit entries that others are adding.
        const int n = (i * 7 + t) % 50;
        const auto p = unseal_or_redact(*reader, schema, interner, kSalary, kEntity, sealed[n]);
        // Each thread writes to its own slot, and the slots are read after the joins, so the
        // counters need no lock.
        if (p.kind != Kind::Value || p.value != DatomValue::long_value(n)) ++wrong[t];
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
  // Threads that miss on the same value at once must still end up with a single entry for it.
  EXPECT_EQ(reader->cache_size(), 50u);
}

TEST(ProtectionView, VisibilityAndRelease) {
  const auto hidden = std::make_shared<const std::set<EntityId>>(std::set{kName});
  // A view with a null hidden set hides nothing.
  EXPECT_TRUE(is_attribute_visible(ProtectionView{}, kName));
  EXPECT_TRUE(is_attribute_visible(ProtectionView{nullptr, hidden}, kEmail));
  EXPECT_FALSE(is_attribute_visible(ProtectionView{nullptr, hidden}, kName));

  auto reader = new_protection_reader(all_keys());
  ProtectionView view{reader, hidden};
  // The moved-from view is still in scope when the counts are taken. A count of 1 is the local
  // pointer alone, so the release must drop both the reader, with its keys, and the hidden set
  // before it hands back the result.
  EXPECT_EQ(release_protection_view(std::move(view), std::string("result")), "result");
  EXPECT_EQ(reader.use_count(), 1);
  EXPECT_EQ(hidden.use_count(), 1);
}

}  // namespace
}  // namespace tavoro::db::protect
