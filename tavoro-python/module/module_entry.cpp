// The module file's one exported symbol.
#include "tavoro/python/module_definition.hpp"

PyMODINIT_FUNC PyInit__tavoro(void) {
  return tavoro::python::module_definition();
}
