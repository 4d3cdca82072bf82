#include "tavoro/store/store_error.hpp"

#include "tavoro/core/message.hpp"
#include "tavoro/store/quoted_text.hpp"

namespace tavoro::store {
namespace {

using core::render_message;
using E = StoreError;

std::string text_of(const E::Io& e) {
  return render_message("store I/O failed: {}", e.text);
}
std::string text_of(const E::RootCasFailed& e) {
  return render_message("root CAS failed: expected {}, actual {}", optional_bytes_text(e.expected),
                        optional_bytes_text(e.actual));
}
std::string text_of(const E::DigestMismatch& e) {
  return render_message("blob content did not match digest {}", e.id.text());
}
std::string text_of(const E::MissingReachableBlob& e) {
  return render_message("reachable blob is missing: {}", e.id.text());
}
std::string text_of(const E::StorageKeyEpochUnavailable& e) {
  return render_message("encrypted blob requires unavailable storage-key epoch {}", e.epoch);
}
std::string text_of(const E::BlobIdMismatch& e) {
  return render_message("blob store returned id {}, expected {}", e.returned.text(),
                        e.expected.text());
}
std::string text_of(const E::EncryptionFailed& e) {
  return render_message("encrypted blob failed: {}", e.error.message());
}
std::string text_of(const E::StorageKeyUnavailable& e) {
  return render_message("storage key unavailable: {}", e.error.message());
}
std::string text_of(const E::NoStorageKeyConfigured& e) {
  return render_message("database {} is encrypted under key {}; no storage key is configured",
                        quote_text(e.database), e.key_id);
}
std::string text_of(const E::InvalidKeyManifest& e) {
  return render_message("invalid key manifest: {}", e.message);
}
std::string text_of(const E::KeyManifestTooNew& e) {
  return render_message("key manifest format {} is newer than supported format {}", e.found,
                        e.supported);
}
std::string text_of(const E::UnsupportedAlgorithm& e) {
  return render_message("unsupported storage encryption algorithm {}", quote_text(e.algorithm));
}
std::string text_of(const E::EpochsExhausted&) {
  return "storage key epochs are exhausted";
}
std::string text_of(const E::InvalidRootName& e) {
  return render_message("invalid root name {}", quote_text(e.name));
}
std::string text_of(const E::BlockingTaskFailed& e) {
  return render_message("store blocking task failed: {}", e.message);
}
std::string text_of(const E::BackendNotAvailable& e) {
  return render_message("storage backend {} is not available; install or load its plugin",
                        quote_text(e.kind));
}
std::string text_of(const E::InvalidConfiguration& e) {
  return render_message("invalid storage configuration for {}: {}", quote_text(e.kind), e.message);
}
std::string text_of(const E::BackendFailed& e) {
  return render_message("storage backend {} failed: {}", quote_text(e.kind), e.message);
}
std::string text_of(const E::LocalStorageUnreachable& e) {
  return render_message("the transactor's local storage at {} is not reachable from this process",
                        lossy_utf8(e.path.native()));
}

}  // namespace

std::string StoreError::message() const {
  return std::visit([](const auto& variant) { return text_of(variant); }, payload);
}

StoreError StoreError::io(std::error_code code) {
  return {Io{code, code.message()}};
}

std::error_code other_io_error() {
  class OtherCategory final : public std::error_category {
   public:
    [[nodiscard]] const char* name() const noexcept override { return "other"; }
    [[nodiscard]] std::string message(int) const override { return "other error"; }
  };
  static const OtherCategory category;
  return {1, category};
}

}  // namespace tavoro::store
