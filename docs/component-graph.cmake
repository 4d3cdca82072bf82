# What `cmake --graphviz` draws for docs/components.svg: our libraries and the libraries they
# are built from, without programs, system libraries or the shared warning flags.
set(GRAPHVIZ_GRAPH_NAME "tavoro components")
set(GRAPHVIZ_EXECUTABLES FALSE)
set(GRAPHVIZ_EXTERNAL_LIBS FALSE)
set(GRAPHVIZ_MODULE_LIBS FALSE)
set(GRAPHVIZ_IGNORE_TARGETS "^tavoro_warnings$")
set(GRAPHVIZ_GENERATE_PER_TARGET FALSE)
set(GRAPHVIZ_GENERATE_DEPENDERS FALSE)
