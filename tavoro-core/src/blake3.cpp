/*
 * Computes BLAKE3 digests, in one call or piece by piece, with the library's hasher kept inside a
 * plain byte array. The one-shot functions run init, update and finalize on a local Blake3Hasher.
 */
#include "tavoro/core/blake3.hpp"

#include "tavoro/core/coding.hpp"

#include <cstring>

#include <blake3.h>

namespace tavoro::core {

// The hasher is used in place in an array of this size, so a larger library state has to stop the
// build instead of overrunning the member.
static_assert(sizeof(blake3_hasher) <= sizeof(std::array<std::uint8_t, 1920>));
static_assert(alignof(blake3_hasher) <= 16);

namespace {
blake3_hasher* state(std::array<std::uint8_t, 1920>& s) {
  return reinterpret_cast<blake3_hasher*>(s.data());
}
}  // namespace

Blake3Digest blake3_256(std::span<const std::uint8_t> data) noexcept {
  Blake3Hasher h;
  h.update(data);
  return h.finalize();
}

Blake3Digest blake3_256(std::string_view data) noexcept {
  return blake3_256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::string digest_hex(const Blake3Digest& digest) {
  std::string out;
  append_hex(digest, out);
  return out;
}

Blake3Hasher::Blake3Hasher() noexcept {
  blake3_hasher_init(state(state_));
}

void Blake3Hasher::update(std::span<const std::uint8_t> data) noexcept {
  blake3_hasher_update(state(state_), data.data(), data.size());
}

void Blake3Hasher::update(std::string_view data) noexcept {
  blake3_hasher_update(state(state_), data.data(), data.size());
}

// Finalizing leaves the state unchanged, so more data can be added afterwards and a further digest
// taken.
Blake3Digest Blake3Hasher::finalize() const noexcept {
  Blake3Digest out;
  blake3_hasher_finalize(reinterpret_cast<const blake3_hasher*>(state_.data()), out.data(),
                         out.size());
  return out;
}

}  // namespace tavoro::core
