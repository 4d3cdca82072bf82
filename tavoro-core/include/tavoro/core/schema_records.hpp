// The records a schema is made of: attributes, protection classes, protection timelines and the
// ident tables. The schema payload decoders build them; the database's schema holds them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tavoro/core/entity_id.hpp"
#include "tavoro/core/keyword.hpp"
#include "tavoro/core/value_type.hpp"

namespace tavoro::core {

enum class Cardinality : std::uint8_t { One, Many };
enum class Unique : std::uint8_t { Identity, Value };

// One attribute entity's schema. `indexed` is kept true whenever `unique` is set; an attribute
// with either has its datoms in the AVET index.
struct Attribute {
  EntityId id;
  ValueType value_type = ValueType::Str;
  Cardinality cardinality = Cardinality::One;
  std::optional<Unique> unique;
  bool is_component = false;
  bool indexed = false;
  // Left out of the history view's indexes.
  bool no_history = false;

  friend bool operator==(const Attribute&, const Attribute&) = default;
};

enum class ProtectionAlgorithm : std::uint8_t { Aes256GcmSiv };
// Only attribute scope can seal or unseal.
enum class ProtectionScope : std::uint8_t { Attribute, Entity };
// What a reader without the class key sees.
enum class MissingKeyPolicy : std::uint8_t { Redact, Hide, Error };
// What a reader sees of a plain, unsealed value of a protected attribute.
enum class LegacyPlaintextPolicy : std::uint8_t { Redact, PassThrough };

struct ProtectionClass {
  EntityId id;
  // Names the class key; mixed into the associated data of every seal.
  std::string key_id;
  ProtectionAlgorithm algorithm = ProtectionAlgorithm::Aes256GcmSiv;
  ProtectionScope scope = ProtectionScope::Attribute;
  // The padding block of sealed plaintexts; absent = no padding.
  std::optional<std::uint32_t> padding;
  MissingKeyPolicy on_missing_key = MissingKeyPolicy::Redact;
  LegacyPlaintextPolicy legacy_plaintext = LegacyPlaintextPolicy::Redact;
  // The key epoch new seals use.
  std::uint32_t current_epoch = 0;

  friend bool operator==(const ProtectionClass&, const ProtectionClass&) = default;
};

// From basis t on, the attribute is sealed under `class_id`, or unprotected when it is absent.
struct ProtectionEntry {
  std::uint64_t t = 0;
  std::optional<EntityId> class_id;

  friend bool operator==(const ProtectionEntry&, const ProtectionEntry&) = default;
};

// Per attribute, its protection changes, oldest first. An attribute without a list has an empty
// timeline.
struct ProtectionTimeline {
  std::map<EntityId, std::vector<ProtectionEntry>> by_attribute;

  friend bool operator==(const ProtectionTimeline&, const ProtectionTimeline&) = default;
};

// Keyword <-> entity id tables of a database's idents.
struct Idents {
  std::map<Keyword, EntityId> by_keyword;
  std::map<EntityId, Keyword> by_id;

  friend bool operator==(const Idents&, const Idents&) = default;
};

// Diagnostic renderings in the records' field order, appended to `out`:
// Attribute { id: EntityId(10), value_type: Keyword, cardinality: One, unique: Some(Identity),
// is_component: false, indexed: true, no_history: false }, and likewise for the others.
void debug_attribute(const Attribute& attribute, std::string& out);
void debug_protection_class(const ProtectionClass& cls, std::string& out);
void debug_protection_timeline(const ProtectionTimeline& timeline, std::string& out);
void debug_idents(const Idents& idents, std::string& out);

}  // namespace tavoro::core
