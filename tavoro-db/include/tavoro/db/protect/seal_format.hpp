// The fixed constants of the sealed-value and redaction formats. They are part of every stored
// seal and every surrogate: changing the seal label or the nonce makes every earlier seal
// unreadable, and changing the redaction label makes new surrogates differ from old ones.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "tavoro/core/aes_gcm_siv.hpp"

namespace tavoro::db::protect {

namespace detail {
// The bytes of an ASCII literal without its terminating NUL.
template <std::size_t N>
constexpr std::array<std::uint8_t, N - 1> ascii_bytes(const char (&text)[N]) {
  std::array<std::uint8_t, N - 1> out{};
  for (std::size_t i = 0; i + 1 < N; ++i)
    out[i] = static_cast<std::uint8_t>(text[i]);
  return out;
}
}  // namespace detail

// Opens the associated data of every seal, so a seal can never authenticate as any other
// message made under the same key.
inline constexpr auto kSealDomainLabel = detail::ascii_bytes("tavoro.seal.v1");
static_assert(kSealDomainLabel.size() == 14);

// Every seal and unseal uses this one nonce. That is what makes sealing deterministic (equal
// values of one attribute, class and epoch seal to equal bodies, so they index and compare
// without decryption); the cipher tolerates the reuse, revealing only that equality.
inline constexpr auto kSealNonce = detail::ascii_bytes("tavoro-nonce");
static_assert(kSealNonce.size() == core::kGcmSivNonceSize);

// Opens every redaction digest, keeping surrogates apart from any other BLAKE3 digest of the
// same bytes.
inline constexpr auto kRedactionDomainLabel = detail::ascii_bytes("tavoro.redaction.digest.1");
static_assert(kRedactionDomainLabel.size() == 25);

}  // namespace tavoro::db::protect
