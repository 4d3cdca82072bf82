/*
 * Checks the encrypted blob reader against blobs assembled here byte by byte, and pins the texts
 * of the crypto and key material errors. A blob is a 21-byte header (8 bytes of magic, 1 of
 * algorithm, 4 of epoch, 8 of plaintext length), a 12-byte nonce, then the ciphertext with its
 * 16-byte tag. The failure tests copy a valid blob, change bytes at fixed offsets and compare the
 * resulting error. Those offsets are plain numbers, so a layout change must be carried into the
 * helpers and cases by hand.
 */
#include "tavoro/core/encrypted_blob.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavoro::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

const std::array<std::uint8_t, kAesKeySize> kKey = [] {
  std::array<std::uint8_t, kAesKeySize> key{};
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<std::uint8_t>(0xa0 + i);
  return key;
}();

// The shift starts at the top byte, so size 4 and value 0x01020304 use shifts 24, 16, 8 and 0 and
// append 01 02 03 04. Bits above the requested size are dropped.
void put_big_endian(Bytes& out, std::uint64_t value, int size) {
  for (int shift = (size - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

// Writes a blob the way a storage writer must, so the reader can be checked against it.
Bytes write_blob(std::uint32_t epoch, const Bytes& plaintext) {
  Bytes blob(kEncryptedBlobMagic.begin(), kEncryptedBlobMagic.end());
  blob.push_back(kEncryptedBlobAesGcmSiv);
  put_big_endian(blob, epoch, 4);
  put_big_endian(blob, plaintext.size(), 8);
  const std::array<std::uint8_t, kGcmSivNonceSize> nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // The finished header is passed as associated data, so the tag covers it although it stays
  // readable. All header fields must therefore be written before this call; changing one
  // afterwards makes decryption fail.
  const auto sealed =
      aes_gcm_siv_encrypt(kKey, nonce, std::span(blob).first(kEncryptedBlobHeaderSize), plaintext)
          .value();
  blob.insert(blob.end(), nonce.begin(), nonce.end());
  // The sealed bytes already end in the tag, so they are 16 longer than the plaintext and nothing
  // else has to be appended.
  blob.insert(blob.end(), sealed.begin(), sealed.end());
  return blob;
}

// Overwrites the big-endian length at offsets 13 to 20: i = 0 takes the top byte (shift 56) and i
// = 7 the lowest (shift 0). The blob is taken by value, so the caller's copy stays intact, and it
// must hold at least the 21 header bytes.
Bytes with_length_field(Bytes blob, std::uint64_t n) {
  for (int i = 0; i < 8; ++i)
    blob[13 + i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  return blob;
}

const Bytes kPlain = {'s', 'e', 'g', 'm', 'e', 'n', 't'};

TEST(EncryptedBlob, RoundTripsThroughTheWriterLayout) {
  for (const Bytes& plain : {Bytes{}, kPlain, Bytes(5000, 0x33)}) {
    const Bytes blob = write_blob(0x01020304, plain);
    // The overhead is 21 + 12 + 16 = 49 bytes, so the three plaintexts give blobs of 49, 56 and
    // 5049 bytes. The empty one shows that a blob without ciphertext is still valid.
    EXPECT_EQ(blob.size(), plain.size() + 49);
    EXPECT_EQ(parse_blob_header(blob), (BlobHeader{plain.size(), 0x01020304}));
    EXPECT_EQ(decrypt_blob(kKey, blob), plain);
  }
}

TEST(EncryptedBlob, HeaderChecksFailInOrder) {
  const Bytes good = write_blob(5, kPlain);
  // Works on a fresh copy for each call, so the cases cannot affect one another.
  const auto edit = [&](std::size_t at, std::uint8_t byte) {
    Bytes b = good;
    b[at] = byte;
    return b;
  };
  Bytes longer = good;
  longer.push_back(0);
  const Bytes shorter(good.begin(), good.end() - 1);
  // A header claiming 2^64 - 28 bytes: n + 49 wraps around to 21, the length of the header alone.
  const Bytes wrapping = with_length_field(Bytes(good.begin(), good.begin() + 21), ~0ull - 27);
  // Both the magic and the algorithm are wrong here. Getting the magic's error back proves which
  // check comes first.
  Bytes bad_magic_and_algorithm = edit(0, 'X');
  bad_magic_and_algorithm[8] = 2;

  const struct {
    const char* what;
    Bytes blob;
    std::string message;
  } cases[] = {
      {"empty", {}, "invalid encrypted blob header"},
      {"20 bytes", Bytes(good.begin(), good.begin() + 20), "invalid encrypted blob header"},
      {"bad magic", edit(7, '2'), "invalid encrypted blob header"},
      {"magic before algorithm", bad_magic_and_algorithm, "invalid encrypted blob header"},
      {"algorithm 2", edit(8, 2), "unsupported encrypted blob algorithm 0x2"},
      {"algorithm 0", edit(8, 0), "unsupported encrypted blob algorithm 0x0"},
      {"algorithm before length",
       Bytes{'T', 'A', 'V', 'O', 'R', 'O', 'B', '1', 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "unsupported encrypted blob algorithm 0xff"},
      {"one byte short", shorter, "encrypted blob length does not match its header"},
      {"one byte long", longer, "encrypted blob length does not match its header"},
      {"header only", Bytes(good.begin(), good.begin() + 21),
       "encrypted blob length does not match its header"},
      {"length wraps", wrapping, "encrypted blob length does not match its header"},
      {"length all ones", with_length_field(good, ~0ull),
       "encrypted blob length does not match its header"},
  };
  // Decryption has to report exactly the error that header parsing reports, so the two cannot
  // drift apart in what they accept. The ASSERT lines leave the test before error() is read from a
  // result that holds a value.
  for (const auto& c : cases) {
    auto header = parse_blob_header(c.blob);
    ASSERT_FALSE(header.has_value()) << c.what;
    EXPECT_EQ(header.error().message(), c.message) << c.what;
    auto plain = decrypt_blob(kKey, c.blob);
    ASSERT_FALSE(plain.has_value()) << c.what;
    EXPECT_EQ(plain.error(), header.error()) << c.what;
  }
}

TEST(EncryptedBlob, AlteredBytesFailAuthentication) {
  const Bytes good = write_blob(5, kPlain);
  // Epoch, nonce, ciphertext and tag: each keeps the layout valid but breaks the tag.
  for (std::size_t at : {std::size_t{12}, std::size_t{21}, std::size_t{33}, good.size() - 1}) {
    // Flipping one bit is enough. Offset 12 is the low byte of the epoch, so 5 becomes 4; 21
    // starts the nonce, 33 starts the ciphertext, and the last byte, 55 for this 56-byte blob,
    // belongs to the tag.
    Bytes altered = good;
    altered[at] ^= 0x01;
    auto plain = decrypt_blob(kKey, altered);
    ASSERT_FALSE(plain.has_value()) << "byte " << at;
    EXPECT_EQ(plain.error().message(), "authentication failed") << "byte " << at;
  }
  // A wrong key gives the same error as altered data, so a caller cannot tell the two apart from
  // the error.
  auto other_key = kKey;
  other_key[0] ^= 1;
  EXPECT_EQ(decrypt_blob(other_key, good).error(), CryptoError::authentication_failed());
}

TEST(CryptoErrors, Messages) {
  const struct {
    CryptoError error;
    const char* message;
  } crypto[] = {
      {CryptoError::invalid_key_length(), "secret key must be exactly 32 bytes"},
      {CryptoError::randomness_unavailable(), "cryptographic randomness is unavailable"},
      {CryptoError::invalid_blob_header(), "invalid encrypted blob header"},
      {CryptoError::invalid_log_record_header(), "invalid encrypted log record header"},
      {CryptoError::unsupported_algorithm(0xab), "unsupported encrypted blob algorithm 0xab"},
      {CryptoError::length_mismatch(), "encrypted blob length does not match its header"},
      {CryptoError::encryption_failed(), "encryption failed"},
      {CryptoError::authentication_failed(), "authentication failed"},
      {CryptoError::plaintext_too_large(), "plaintext is too large to encrypt"},
  };
  for (const auto& c : crypto)
    EXPECT_EQ(display_crypto_error(c.error), c.message);

  // The factories that take arguments must place them in the text. The epoch 4294967295 is the
  // largest 32-bit value and has to print unsigned, and a wrapped crypto error shows its own
  // message with no prefix.
  const struct {
    KeyMaterialError error;
    const char* message;
  } key_material[] = {
      {KeyMaterialError::empty_key_identity(), "key identity must not be empty"},
      {KeyMaterialError::missing_epoch("kms:a", 4), "key kms:a has no material for epoch 4"},
      {KeyMaterialError::no_current_epoch("k"), "key k has no current epoch"},
      {KeyMaterialError::wrapped_key_not_256_bits(), "wrapped key did not contain a 256-bit key"},
      {KeyMaterialError::unresolvable_source("vault:x"),
       "key vault:x names a key source this build cannot resolve; file: and env: are always "
       "available"},
      {KeyMaterialError::read_failed("file:/k", "No such file or directory"),
       "key file:/k could not be read: No such file or directory"},
      {KeyMaterialError::invalid_material("env:K"),
       "key env:K does not hold 32 bytes of key material (raw or 64 hex characters)"},
      {KeyMaterialError::wrapped_epoch_mismatch(3, 4294967295u),
       "wrapped key uses epoch 3, expected 4294967295"},
      {KeyMaterialError::crypto_failure(CryptoError::authentication_failed()),
       "authentication failed"},
  };
  for (const auto& c : key_material)
    EXPECT_EQ(display_key_material_error(c.error), c.message);
}

}  // namespace
}  // namespace tavoro::core
