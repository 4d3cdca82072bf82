#include "connect_operations.hpp"

#include <utility>

namespace tavoro::python {
namespace {

PyObject* text_of(std::string& text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject* no_object(bool&) {
  PyErr_SetString(PyExc_SystemError, "connection was not made");
  return nullptr;
}

std::expected<bool, ffi::BoundaryError> not_available(std::optional<ffi::BoundaryError> first) {
  if (first) return std::unexpected(std::move(*first));
  return std::unexpected(
      ffi::BoundaryError::make(ffi::BoundaryErrorKind::ConnectionFailedError,
                               "connections are not available in this build of the module"));
}

}  // namespace

ffi::TransactorTarget transactor_target(std::vector<std::string> endpoints, std::string database,
                                        std::optional<std::string> token,
                                        std::optional<TlsOptions> tls) {
  ffi::TransactorTarget target{std::move(endpoints), std::move(database), std::move(token), {}};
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
  co_return outcome_of(result, text_of);
}

Operation connect_local_operation(ConnectLocalOptions options) {
  auto result = not_available(ffi::check_transactor_endpoints(options.endpoints));
  co_return outcome_of(result, no_object);
}

Operation connect_remote_operation(std::string endpoint) {
  auto result = not_available(ffi::check_peer_server_endpoint(endpoint));
  co_return outcome_of(result, no_object);
}

}  // namespace tavoro::python
