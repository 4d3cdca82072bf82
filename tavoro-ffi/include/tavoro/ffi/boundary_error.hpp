// BoundaryError: the one failure that leaves the library through the Python boundary. Its kind
// picks the class of the Python package's `tavoro.errors` that is raised; the message becomes that
// exception's one positional argument and the gRPC code its `grpc_code` keyword.
//
// This header needs only the standard library, so layers below the boundary that report in its
// terms (storage discovery) can use it through the `tavoro-ffi-error` target alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavoro::ffi {

// Each kind is named after the class it raises. The numeric values are stable: they are the
// kinds' order in `tavoro.errors` as well.
enum class BoundaryErrorKind : std::uint8_t {
  ConnectionFailedError = 0,  // transport failures, DeadlineExceeded, Unavailable, no endpoint
  AuthenticationError = 1,    // Unauthenticated
  PermissionDeniedError = 2,  // PermissionDenied
  ProtocolError = 3,          // peer or transactor protocol violations; every other gRPC code
  QueryError = 4,             // query engine errors other than fuel; InvalidArgument
  TransactionError = 5,       // transaction-form and sealing errors; FailedPrecondition, Aborted
  DecodeError = 6,            // wire codec failures, undecodable or ill-shaped data
  StorageError = 7,           // snapshot, storage, discovery and plugin loading failures
  FuelExhaustedError = 8,     // a query that ran out of fuel; ResourceExhausted
  ClosedError = 9,            // a closed connection or database object
};

inline constexpr std::size_t kBoundaryErrorKindCount = 10;

// The class names of `tavoro.errors`, indexed by kind.
inline constexpr std::array<std::string_view, kBoundaryErrorKindCount> kBoundaryErrorClassNames = {
    "ConnectionFailedError", "AuthenticationError", "PermissionDeniedError",
    "ProtocolError",         "QueryError",          "TransactionError",
    "DecodeError",           "StorageError",        "FuelExhaustedError",
    "ClosedError",
};

// The name of the `tavoro.errors` class that `kind` raises. `kind` must be one of the ten.
[[nodiscard]] constexpr std::string_view boundary_error_class_name(
    BoundaryErrorKind kind) noexcept {
  return kBoundaryErrorClassNames[static_cast<std::size_t>(kind)];
}

// Owned by whoever holds it and moved from layer to layer; raising consumes it.
struct BoundaryError {
  std::string message;
  std::optional<std::int32_t> grpc_code;  // 0 to 16 when the failure is a gRPC status
  BoundaryErrorKind kind = BoundaryErrorKind::ProtocolError;

  // An error of `kind` with `message` and no gRPC code.
  [[nodiscard]] static BoundaryError make(BoundaryErrorKind kind, std::string message) {
    return BoundaryError{std::move(message), std::nullopt, kind};
  }

  friend bool operator==(const BoundaryError&, const BoundaryError&) = default;
};

namespace detail {
// The kinds of the gRPC codes 3 (InvalidArgument) to 16 (Unauthenticated), indexed by code - 3.
// Codes 0 to 2 have no row on purpose: OK, Cancelled and Unknown say nothing about the cause.
inline constexpr std::int32_t kFirstTabledStatusCode = 3;
inline constexpr std::array<BoundaryErrorKind, 14> kStatusKinds = {
    BoundaryErrorKind::QueryError,             // 3 InvalidArgument
    BoundaryErrorKind::ConnectionFailedError,  // 4 DeadlineExceeded
    BoundaryErrorKind::ProtocolError,          // 5 NotFound
    BoundaryErrorKind::ProtocolError,          // 6 AlreadyExists
    BoundaryErrorKind::PermissionDeniedError,  // 7 PermissionDenied
    BoundaryErrorKind::FuelExhaustedError,     // 8 ResourceExhausted
    BoundaryErrorKind::TransactionError,       // 9 FailedPrecondition
    BoundaryErrorKind::TransactionError,       // 10 Aborted
    BoundaryErrorKind::ProtocolError,          // 11 OutOfRange
    BoundaryErrorKind::ProtocolError,          // 12 Unimplemented
    BoundaryErrorKind::ProtocolError,          // 13 Internal
    BoundaryErrorKind::ConnectionFailedError,  // 14 Unavailable
    BoundaryErrorKind::ProtocolError,          // 15 DataLoss
    BoundaryErrorKind::AuthenticationError,    // 16 Unauthenticated
};
}  // namespace detail

// The kind of a gRPC status with numeric `code`: codes 3 to 16 have their own row, every other
// code (0 OK, 1 Cancelled, 2 Unknown, anything above 16 or below 0) is a protocol error.
[[nodiscard]] constexpr BoundaryErrorKind boundary_error_kind_for_status(
    std::int32_t code) noexcept {
  if (code < detail::kFirstTabledStatusCode) return BoundaryErrorKind::ProtocolError;
  const auto index = static_cast<std::size_t>(code - detail::kFirstTabledStatusCode);
  return index < detail::kStatusKinds.size() ? detail::kStatusKinds[index]
                                             : BoundaryErrorKind::ProtocolError;
}

// A gRPC status as a boundary error: kind by boundary_error_kind_for_status, `text` as the message
// (the status text of the layer that received it) and `code` always kept, also for the codes
// without a row of their own.
[[nodiscard]] inline BoundaryError boundary_error_from_status(std::int32_t code, std::string text) {
  return BoundaryError{std::move(text), code, boundary_error_kind_for_status(code)};
}

}  // namespace tavoro::ffi
