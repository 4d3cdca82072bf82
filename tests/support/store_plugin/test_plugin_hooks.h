/*
 * What the test storage plugin exports besides its root module: counts of the objects it has
 * handed out and not yet got back, so that tests can check that nothing leaks across the
 * boundary. Look the function up with dlsym.
 */
#ifndef TAVORO_TEST_STORE_PLUGIN_HOOKS_H
#define TAVORO_TEST_STORE_PLUGIN_HOOKS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tavoro_test_plugin_counts {
  /* Live now: each goes back to zero once the host has released everything it was given. */
  uint64_t futures; /* futures not yet dropped */
  uint64_t wakers;  /* waker clones the plugin still holds */
  uint64_t stores;  /* store objects not yet dropped */
  uint64_t cursors; /* list cursors not yet dropped */
  uint64_t sinks;   /* log sinks the plugin still holds */
  uint64_t buffers; /* texts, byte strings and list storage handed out and not yet freed */
  /* Totals since the library was loaded. */
  uint64_t next_calls;  /* calls of a cursor's next */
  uint64_t largest_max; /* the largest max any next call asked for */
} tavoro_test_plugin_counts;

#define TAVORO_TEST_PLUGIN_COUNTS_ENTRY "tavoro_test_plugin_read_counts"
typedef void (*tavoro_test_plugin_counts_fn)(tavoro_test_plugin_counts* out);

#ifdef __cplusplus
}
#endif

#endif
