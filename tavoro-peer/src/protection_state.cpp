#include "tavoro/peer/protection_state.hpp"

#include <string>
#include <utility>

namespace tavoro::peer {

asio::awaitable<std::expected<ProtectionState, PeerError>> build_protection_state(
    SharedClassKeySource source, std::function<db::Db()> current_db) {
  db::protect::ClassKeys keys;
  if (source) {
    // The classes are copied out so the database value is held only for that one step.
    const auto classes = current_db().schema.classes;
    for (const auto& [class_id, cls] : classes) {
      if (cls.key_id.empty()) {
        co_return std::unexpected(
            PeerError::protocol(core::KeyMaterialError::empty_key_identity().message()));
      }
      std::string key_id = cls.key_id;
      auto key = co_await source->resolve_class_key(std::move(key_id), cls.current_epoch);
      // A class whose key cannot be had is read as its missing-key policy says.
      if (key && *key) keys[{class_id.value, cls.current_epoch}] = std::move(*key);
    }
  }
  co_return db::protect::new_protection_reader(std::move(keys));
}

asio::awaitable<std::expected<ProtectionState, PeerError>> cached_protection_state(
    ProtectionCell& cell, SharedClassKeySource source, std::function<db::Db()> current_db) {
  auto build = [&]() { return build_protection_state(source, current_db); };
  auto state = co_await cell.get_or_try_init(build);
  co_return state;
}

}  // namespace tavoro::peer
