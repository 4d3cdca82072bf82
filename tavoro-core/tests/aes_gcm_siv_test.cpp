/*
 * Checks AES-256-GCM-SIV in two ways: known answers run through encryption and decryption, and one
 * sealed message that must be refused after each of several changes. The known answers are kept as
 * hex text and pass through unhex before use. Sealed data is the ciphertext with the tag appended,
 * so it is 16 bytes longer than the plaintext. Keys and nonces reach the cipher as fixed-size
 * views over vectors that must outlive them.
 */
#include "tavoro/core/aes_gcm_siv.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavoro::core {
namespace {

// Reads two hex digits per byte, so "0100" becomes {1, 0}. An empty string gives an empty vector,
// which is how a row states that it has no additional data or no plaintext.
std::vector<std::uint8_t> unhex(std::string_view text) {
  std::vector<std::uint8_t> out;
  // The i + 1 bound means that an odd last digit is dropped rather than read as half a pair.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// One known answer, with each field in hex. For an 8-byte plaintext, sealed holds 24 bytes,
// written as 48 digits.
struct Vector {
  const char* key;
  const char* nonce;
  const char* aad;
  const char* plaintext;
  const char* sealed;  // ciphertext followed by the tag
};

// 64 digits, so the 32 bytes that an AES-256 key needs; the nonce below has 24 digits for its 12
// bytes. The views in the test take their length from constants and not from these strings, so a
// shorter string would be read past its end.
constexpr const char* kKey1 = "0100000000000000000000000000000000000000000000000000000000000000";
constexpr const char* kNonce3 = "030000000000000000000000";

// The AES-256 vectors published with the mode's definition.
const Vector kVectors[] = {
    {kKey1, kNonce3, "", "", "07f5f4169bbf55a8400cd47ea6fd400f"},
    {kKey1, kNonce3, "", "0100000000000000", "c2ef328e5c71c83b843122130f7364b761e0b97427e3df28"},
    {kKey1, kNonce3, "", "010000000000000000000000",
     "9aab2aeb3faa0a34aea8e2b18ca50da9ae6559e48fd10f6e5c9ca17e"},
    {kKey1, kNonce3, "", "01000000000000000000000000000000",
     "85a01b63025ba19b7fd3ddfc033b3e76c9eac6fa700942702e90862383c6c366"},
    {kKey1, kNonce3, "", "0100000000000000000000000000000002000000000000000000000000000000",
     "4a6a9db4c8c6549201b9edb53006cba821ec9cf850948a7c86c68ac7539d027f"
     "e819e63abcd020b006a976397632eb5d"},
    {kKey1, kNonce3, "",
     "01000000000000000000000000000000020000000000000000000000000000000300000000000000000000000000"
     "0000",
     "c00d121893a9fa603f48ccc1ca3c57ce7499245ea0046db16c53c7c66fe717e39cf6c748837b61f6ee3adcee1753"
     "4ed5790bc96880a99ba804bd12c0e6a22cc4"},
    {kKey1, kNonce3, "",
     "01000000000000000000000000000000020000000000000000000000000000000300000000000000000000000000"
     "000004000000000000000000000000000000",
     "c2d5160a1f8683834910acdafc41fbb1632d4a353e8b905ec9a5499ac34f96c7e1049eb080883891a4db8caaa1f9"
     "9dd004d80487540735234e3744512c6f90ce112864c269fc0d9d88c61fa47e39aa08"},
    {kKey1, kNonce3, "01", "0200000000000000", "1de22967237a813291213f267e3b452f02d01ae33e4ec854"},
    {kKey1, kNonce3, "01", "020000000000000000000000",
     "163d6f9cc1b346cd453a2e4cc1a4a19ae800941ccdc57cc8413c277f"},
    {kKey1, kNonce3, "01", "02000000000000000000000000000000",
     "c91545823cc24f17dbb0e9e807d5ec17b292d28ff61189e8e49f3875ef91aff7"},
    {kKey1, kNonce3, "01", "0200000000000000000000000000000003000000000000000000000000000000",
     "07dad364bfc2b9da89116d7bef6daaaf6f255510aa654f920ac81b94e8bad365"
     "aea1bad12702e1965604374aab96dbbc"},
    {kKey1, kNonce3, "01",
     "02000000000000000000000000000000030000000000000000000000000000000400000000000000000000000000"
     "0000",
     "c67a1f0f567a5198aa1fcc8e3f21314336f7f51ca8b1af61feac35a86416fa47fbca3b5f749cdf564527f2314f42"
     "fe2503332742b228c647173616cfd44c54eb"},
    {kKey1, kNonce3, "01",
     "02000000000000000000000000000000030000000000000000000000000000000400000000000000000000000000"
     "000005000000000000000000000000000000",
     "67fd45e126bfb9a79930c43aad2d36967d3f0e4d217c1e551f59727870beefc98cb933a8fce9de887b1e40799988"
     "db1fc3f91880ed405b2dd298318858467c895bde0285037c5de81e5b570a049b62a0"},
    {kKey1, kNonce3, "010000000000000000000000", "02000000",
     "22b3f4cd1835e517741dfddccfa07fa4661b74cf"},
    {kKey1, kNonce3, "010000000000000000000000000000000200",
     "0300000000000000000000000000000004000000",
     "43dd0163cdb48f9fe3212bf61b201976067f342bb879ad976d8242acc188ab59cabfe307"},
    {kKey1, kNonce3, "0100000000000000000000000000000002000000",
     "030000000000000000000000000000000400",
     "462401724b5ce6588d5a54aae5375513a075cfcdf5042112aa29685c912fc2056543"},
    {"e66021d5eb8e4f4066d4adb9c33560e4f46e44bb3da0015c94f7088736864200", "e0eaf5284d884a0e77d31646",
     "", "", "169fbb2fbf389a995f6390af22228a62"},
};

// Both directions are held against the table. Decryption gets the listed sealed bytes and not the
// output of the encryption just made, so a mistake that both directions share cannot cancel itself
// out.
TEST(AesGcmSiv, PublishedVectorsEncryptAndDecrypt) {
  for (const Vector& v : kVectors) {
    const auto key = unhex(v.key);
    const auto nonce = unhex(v.nonce);
    const auto aad = unhex(v.aad);
    const auto plaintext = unhex(v.plaintext);
    const AesKeyView key_view(key.data(), kAesKeySize);
    const GcmSivNonceView nonce_view(nonce.data(), kGcmSivNonceSize);
    auto sealed = aes_gcm_siv_encrypt(key_view, nonce_view, aad, plaintext);
    // Must stop the test, because the next line dereferences the result. The expected hex is
    // printed to show which row failed.
    ASSERT_TRUE(sealed.has_value()) << v.sealed;
    // A mismatch here does not end the loop, so decryption of the same row is still tried and
    // reported separately.
    EXPECT_EQ(*sealed, unhex(v.sealed));
    auto opened = aes_gcm_siv_decrypt(key_view, nonce_view, aad, unhex(v.sealed));
    ASSERT_TRUE(opened.has_value()) << v.sealed;
    EXPECT_EQ(*opened, plaintext);
  }
}

TEST(AesGcmSiv, AnyAlterationFailsAuthentication) {
  const std::vector<std::uint8_t> key(kAesKeySize, 7);
  const std::vector<std::uint8_t> nonce(kGcmSivNonceSize, 9);
  const std::vector<std::uint8_t> aad = {1, 2, 3};
  // 40 bytes make two full 16-byte blocks and a partial one of 8; with the tag the sealed message
  // has 56 bytes.
  const std::vector<std::uint8_t> plaintext(40, 0x5a);
  const AesKeyView key_view(key.data(), kAesKeySize);
  const GcmSivNonceView nonce_view(nonce.data(), kGcmSivNonceSize);
  const auto sealed = aes_gcm_siv_encrypt(key_view, nonce_view, aad, plaintext).value();
  // True only if decryption fails with authentication_failed; a success or a different error both
  // give false. The key is passed as a pointer with a fixed length, so k must hold at least
  // kAesKeySize bytes.
  const auto fails = [&](std::span<const std::uint8_t> k, std::span<const std::uint8_t> a,
                         std::span<const std::uint8_t> body) {
    auto result = aes_gcm_siv_decrypt(AesKeyView(k.data(), kAesKeySize), nonce_view, a, body);
    return !result && result.error() == CryptoError::authentication_failed();
  };
  // The first ciphertext byte (0), the last ciphertext byte (39) and the last tag byte (55), each
  // with one bit flipped in a fresh copy so that the changes do not add up.
  for (std::size_t i : {std::size_t{0}, plaintext.size() - 1, sealed.size() - 1}) {
    auto altered = sealed;
    altered[i] ^= 0x01;
    EXPECT_TRUE(fails(key, aad, altered)) << "byte " << i;
  }
  auto other_key = key;
  // Changes one bit in the last key byte, 0x07 to 0x87, so a key that was only partly used would
  // show.
  other_key[31] ^= 0x80;
  EXPECT_TRUE(fails(other_key, aad, sealed));
  EXPECT_TRUE(fails(key, std::vector<std::uint8_t>{1, 2}, sealed));
  // 15 bytes cannot even hold a tag. This must come back as the same authentication error and not
  // as a read before the start of the input.
  EXPECT_TRUE(fails(key, aad, std::span(sealed).first(kGcmSivTagSize - 1)));
  // 55 bytes can hold a tag, but the last 16 of them now begin with the final ciphertext byte, so
  // the wrong bytes are taken as the tag.
  EXPECT_TRUE(fails(key, aad, std::span(sealed).first(sealed.size() - 1)));
}

}  // namespace
}  // namespace tavoro::core
