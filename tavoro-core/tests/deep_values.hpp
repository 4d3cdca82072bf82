// Values nested far deeper than any call stack could recurse through, for the tests that walk
// them: a chain of one-element vectors, of one-entry maps {:k v}, or of tagged values #t v,
// around a leaf.
#pragma once

#include "tavoro/core/edn.hpp"

namespace tavoro::core::deep {

enum class Nesting { Vectors, Maps, Tagged };

inline constexpr int kLevels = 1'000'000;

inline EdnValue nest(Nesting shape, int levels, EdnValue leaf) {
  const EdnValue key = EdnValue::keyword(make_keyword(std::nullopt, "k"));
  EdnValue v = std::move(leaf);
  for (int i = 0; i < levels; ++i) {
    switch (shape) {
      case Nesting::Vectors:
        v = EdnValue::vector({std::move(v)});
        break;
      case Nesting::Maps:
        v = EdnValue::map({{key, std::move(v)}});
        break;
      case Nesting::Tagged:
        v = EdnValue::tagged("t", std::move(v));
        break;
    }
  }
  return v;
}

}  // namespace tavoro::core::deep
