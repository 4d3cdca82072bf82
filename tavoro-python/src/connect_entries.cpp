// The connect-type functions: connect_remote, connect_local and _discover_storage_backend.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "connect_operations.hpp"
#include "connect_options.hpp"
#include "entry_points.hpp"
#include "hand_over.hpp"

namespace tavoro::python {
namespace {

// The parameters after the first, the same in the three: database, token and the TLS options.
constexpr Parameter kDatabase{"database", true, true};
constexpr Parameter kToken{"token", true, false};
constexpr Parameter kTls{"tls", true, false};
constexpr Parameter kTlsCa{"tls_ca", true, false};
constexpr Parameter kTlsDomain{"tls_domain", true, false};

// A row's place in these tables is the index that the entry reads from `bound`: the endpoint at 0,
// the shared five at 1 to 5. convert_common relies on those five having the same places in all
// three tables, so a new shared parameter has to go into each table at the same spot.
constexpr Parameter kRemoteParameters[] = {
    {"endpoint", false, true}, kDatabase, kToken, kTls, kTlsCa, kTlsDomain};
constexpr Parameter kDiscoverParameters[] = {
    {"endpoints", false, true}, kDatabase, kToken, kTls, kTlsCa, kTlsDomain};
// The local extras follow the shared five, at 6 to 9: direct_storage is bound[6] and
// segment_cache_memory_bytes is bound[9]. Reordering rows shifts these numbers without a compile
// error, since connect_local_entry has them written out.
constexpr Parameter kLocalParameters[] = {{"endpoints", false, true},
                                          kDatabase,
                                          kToken,
                                          kTls,
                                          kTlsCa,
                                          kTlsDomain,
                                          {"direct_storage", true, false},
                                          {"segment_cache_directory", true, false},
                                          {"segment_cache_capacity_bytes", true, false},
                                          {"segment_cache_memory_bytes", true, false}};

constexpr Signature kRemoteSignature{"connect_remote()", kRemoteParameters};
constexpr Signature kDiscoverSignature{"_discover_storage_backend()", kDiscoverParameters};
constexpr Signature kLocalSignature{"connect_local()", kLocalParameters};

// Owned values of the shared arguments, filled by convert_common and then moved out field by
// field. Whether the TLS values go together is not checked yet at this stage.
struct ConnectCommon {
  std::string database;
  std::optional<std::string> token;
  TlsArguments tls;
};

// Converts bound[1..5]: database, token, tls, tls_ca, tls_domain, in that order.
bool convert_common(std::span<PyObject* const> b, ConnectCommon& out) {
  // The chain stops at the first conversion that fails, so with a bad token and a bad tls_domain
  // only the token is reported. The entries return null straight after a false, which needs the
  // failed conversion to have set the exception.
  return convert_argument("database", [&] { return to_text(b[1], out.database); }) &&
         convert_argument("token", [&] { return to_optional_text(b[2], out.token); }) &&
         convert_argument("tls", [&] { return to_flag(b[3], out.tls.tls); }) &&
         convert_argument("tls_ca",
                          [&] { return to_optional_byte_string(b[4], out.tls.tls_ca); }) &&
         convert_argument("tls_domain", [&] { return to_optional_text(b[5], out.tls.tls_domain); });
}

}  // namespace

// Binds, converts and checks in that order, then hands over an operation that owns its inputs as
// C++ values. The argument objects are only borrowed for the call, so none of them is passed on.
PyObject* connect_remote_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return guarded_unforked([&]() -> PyObject* {
    // Sized from the table behind the signature, so both grow together; the slots start out null.
    std::array<PyObject*, std::size(kRemoteParameters)> bound{};
    if (!bind_arguments(kRemoteSignature, args, nargs, kwnames, bound)) return nullptr;
    std::string endpoint;
    ConnectCommon common;
    if (!convert_argument("endpoint", [&] { return to_text(bound[0], endpoint); }) ||
        !convert_common(bound, common)) {
      return nullptr;
    }
    auto tls = tls_options_from_args(std::move(common.tls));
    // Tests for an error, not for TLS being on: with tls false and no other TLS option this
    // succeeds and holds an empty optional, which the operation takes as no TLS.
    if (!tls) return raise_value_error(tls.error());
    return hand_over(connect_remote_operation(std::move(endpoint), std::move(common.database),
                                              std::move(common.token), std::move(*tls)));
  });
}

PyObject* discover_storage_backend_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
  return guarded_unforked([&]() -> PyObject* {
    std::array<PyObject*, std::size(kDiscoverParameters)> bound{};
    if (!bind_arguments(kDiscoverSignature, args, nargs, kwnames, bound)) return nullptr;
    std::vector<std::string> endpoints;
    ConnectCommon common;
    if (!convert_argument("endpoints", [&] { return to_text_list(bound[0], endpoints); }) ||
        !convert_common(bound, common)) {
      return nullptr;
    }
    auto tls = tls_options_from_args(std::move(common.tls));
    if (!tls) return raise_value_error(tls.error());
    return hand_over(
        discover_operation(transactor_target(std::move(endpoints), std::move(common.database),
                                             std::move(common.token), std::move(*tls))));
  });
}

PyObject* connect_local_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return guarded_unforked([&]() -> PyObject* {
    std::array<PyObject*, std::size(kLocalParameters)> bound{};
    if (!bind_arguments(kLocalSignature, args, nargs, kwnames, bound)) return nullptr;
    ConnectLocalArguments a;
    ConnectCommon common;
    // Conversion errors come before combination errors: a segment_cache_memory_bytes that cannot
    // be converted is reported even when the directory is missing too, since connect_local_options
    // runs only once all ten arguments are converted.
    const bool converted =
        convert_argument("endpoints", [&] { return to_text_list(bound[0], a.endpoints); }) &&
        convert_common(bound, common) &&
        convert_argument("direct_storage", [&] { return to_flag(bound[6], a.direct_storage); }) &&
        convert_argument(
            "segment_cache_directory",
            [&] { return to_optional_path_text(bound[7], a.segment_cache_directory); }) &&
        convert_argument(
            "segment_cache_capacity_bytes",
            [&] { return to_optional_unsigned(bound[8], a.segment_cache_capacity_bytes); }) &&
        convert_argument("segment_cache_memory_bytes", [&] {
          return to_optional_unsigned(bound[9], a.segment_cache_memory_bytes);
        });
    if (!converted) return nullptr;
    // convert_common fills its own struct for all three entries, so the shared values are moved
    // across here. The TLS check that the other two entries make themselves is left to
    // connect_local_options.
    a.database = std::move(common.database);
    a.token = std::move(common.token);
    a.tls = std::move(common.tls);
    auto options = connect_local_options(std::move(a));
    if (!options) return raise_value_error(options.error());
    return hand_over(connect_local_operation(std::move(*options)));
  });
}

}  // namespace tavoro::python
