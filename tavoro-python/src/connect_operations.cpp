/*
 * Runs the native connect and discovery calls as coroutines and turns their results into Python
 * objects. Each operation builds its request from owned arguments, awaits the boundary task and
 * passes the result to outcome_of with the function that makes the object. transactor_target
 * prepares the connection details for all three.
 */
#include "connect_operations.hpp"

#include <memory>
#include <utility>

#include "backend_objects.hpp"

namespace tavoro::python {
namespace {

// Bytes that are not valid UTF-8 become U+FFFD instead of raising.
PyObject* text_of(std::string& text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// Gives up the handle even on failure: new_peer_backend_object then closes it, so no connection is
// left without an owner.
PyObject* peer_object_of(std::shared_ptr<ffi::PeerHandle>& handle) {
  return new_peer_backend_object(std::move(handle));
}

}  // namespace

ffi::TransactorTarget transactor_target(std::vector<std::string> endpoints, std::string database,
                                        std::optional<std::string> token,
                                        std::optional<TlsOptions> tls) {
  ffi::TransactorTarget target{std::move(endpoints), std::move(database), std::move(token), {}};
  // A present `tls` with neither CA nor domain still sets target.tls, which keeps TLS without
  // custom options apart from no TLS.
  if (tls) {
    peer::TlsOptions options;
    if (tls->ca_pem) options.ca = std::string(tls->ca_pem->begin(), tls->ca_pem->end());
    options.domain = std::move(tls->domain);
    target.tls = std::move(options);
  }
  return target;
}

Operation discover_operation(ffi::TransactorTarget target) {
  auto task = ffi::boundary_discover_storage_backend(std::move(target));
  auto result = co_await std::move(task);
  co_return outcome_of(std::move(result), text_of);
}

Operation connect_local_operation(ConnectLocalOptions options) {
  ffi::LocalConnectRequest request{
      transactor_target(std::move(options.endpoints), std::move(options.database),
                        std::move(options.token), std::move(options.tls)),
      options.direct_storage,
      {}};
  if (options.segment_cache) {
    auto& cache = *options.segment_cache;
    request.segment_cache =
        peer::SegmentCacheSettings{cache.directory, cache.capacity_bytes, cache.memory_bytes};
  }
  auto task = ffi::boundary_connect_local(std::move(request));
  auto result = co_await std::move(task);
  co_return outcome_of(std::move(result), peer_object_of);
}

Operation connect_remote_operation(std::string endpoint, std::string database,
                                   std::optional<std::string> token,
                                   std::optional<TlsOptions> tls) {
  // The endpoint travels on its own, so the target gets an empty list; it is built for the TLS
  // conversion and then taken apart again.
  auto target = transactor_target({}, std::move(database), std::move(token), std::move(tls));
  auto task = ffi::boundary_connect_remote(std::move(endpoint), std::move(target.database),
                                           std::move(target.token), std::move(target.tls));
  auto result = co_await std::move(task);
  co_return outcome_of(std::move(result), peer_object_of);
}

}  // namespace tavoro::python
