// PROVISIONAL: stands in for the store layer's error until it lands; replaced on merge.
#pragma once

#include <string>

#include "tavoro/core/message.hpp"

namespace tavoro::store {

struct IoError {
  enum class Kind { Other };
  Kind kind = Kind::Other;
  std::string text;
};

struct StoreError {
  enum class Kind { Io = 0 };
  Kind kind = Kind::Io;
  IoError io;

  [[nodiscard]] static StoreError io_error(IoError error) { return {Kind::Io, std::move(error)}; }
  [[nodiscard]] std::string message() const {
    return core::render_message("store I/O failed: {}", io.text);
  }
};

}  // namespace tavoro::store
