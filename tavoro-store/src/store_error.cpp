/*
 * Turns a StoreError into its one-line text and builds I/O errors from a std::error_code.
 * message() chooses its wording by kind and reads only the fields that kind's case names, so
 * whoever creates an error must fill those same fields.
 */
#include "tavoro/store/store_error.hpp"

#include "tavoro/core/message.hpp"
#include "tavoro/store/quoted_text.hpp"

namespace tavoro::store {
namespace {

using core::render_message;
using Kind = StoreErrorKind;

// An absent id becomes empty text, so the message is still formed, with nothing where the id would
// stand.
std::string id_text(const std::optional<BlobId>& id) {
  return id ? std::string(id->text()) : std::string();
}

}  // namespace

std::string StoreError::message() const {
  switch (kind) {
    case Kind::Io:
      return render_message("store I/O failed: {}", detail);
    case Kind::RootCasFailed:
      return render_message("root CAS failed: expected {}, actual {}",
                            optional_bytes_text(expected_root), optional_bytes_text(actual_root));
    case Kind::DigestMismatch:
      return render_message("blob content did not match digest {}", id_text(id));
    case Kind::MissingReachableBlob:
      return render_message("reachable blob is missing: {}", id_text(id));
    case Kind::StorageKeyEpochUnavailable:
      return render_message("encrypted blob requires unavailable storage-key epoch {}", number);
    case Kind::BlobIdMismatch:
      return render_message("blob store returned id {}, expected {}", id_text(returned_id),
                            id_text(id));
    case Kind::EncryptionFailed:
      return render_message("encrypted blob failed: {}", crypto.message());
    case Kind::StorageKeyUnavailable:
      // A refusal text, when there is one, takes the place of the key error's own message.
      return render_message("storage key unavailable: {}", refusal ? *refusal : key.message());
    case Kind::NoStorageKeyConfigured:
      return render_message("database {} is encrypted under key {}; no storage key is configured",
                            quote_text(name), key_id);
    case Kind::InvalidKeyManifest:
      return render_message("invalid key manifest: {}", detail);
    case Kind::KeyManifestTooNew:
      return render_message("key manifest format {} is newer than supported format {}", number,
                            supported);
    case Kind::UnsupportedAlgorithm:
      return render_message("unsupported storage encryption algorithm {}", quote_text(name));
    case Kind::EpochsExhausted:
      return "storage key epochs are exhausted";
    case Kind::InvalidRootName:
      return render_message("invalid root name {}", quote_text(name));
    case Kind::BlockingTaskFailed:
      return render_message("store blocking task failed: {}", detail);
    case Kind::BackendNotAvailable:
      return render_message("storage backend {} is not available; install or load its plugin",
                            quote_text(name));
    case Kind::InvalidConfiguration:
      return render_message("invalid storage configuration for {}: {}", quote_text(name), detail);
    case Kind::BackendFailed:
      return render_message("storage backend {} failed: {}", quote_text(name), detail);
    case Kind::LocalStorageUnreachable:
      return render_message(
          "the transactor's local storage at {} is not reachable from this process",
          lossy_utf8(path.native()));
  }
  // Reached only by a kind that no case above handles. The switch has no default label, which lets
  // compilers warn when an enumerator lacks a case.
  return {};
}

// The text comes from the code's own category, so a missing file reads "No such file or directory"
// after the prefix that message() adds.
StoreError StoreError::io(std::error_code code) {
  return io(IoError{code, code.message()});
}

std::error_code other_io_error() {
  class OtherCategory final : public std::error_category {
   public:
    [[nodiscard]] const char* name() const noexcept override { return "other"; }
    [[nodiscard]] std::string message(int) const override { return "other error"; }
  };
  // An error_code refers to its category by address, and categories compare by address, so every
  // call must use this one static object.
  static const OtherCategory category;
  // The value is 1 because an error_code of value 0 tests false, as if nothing had failed.
  return {1, category};
}

}  // namespace tavoro::store
