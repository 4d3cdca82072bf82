/*
 * Loads the test storage plugin with dlopen and drives it through the interface header alone,
 * from C: header and layout checks, every store operation, a listing, futures woken from the
 * plugin's own threads, log events, and at the end every object the plugin handed out returned.
 *
 * Usage: tavoro-test-store-plugin-driver <path of the main test plugin>
 */
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "tavoro/store_abi/store_plugin.h"
#include "test_plugin_hooks.h"

/* A plain int is enough, since CHECK runs only on the main thread. A failed check is counted and
   the run goes on; main turns the count into the exit status. */
static int failures = 0;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      failures++;                                                              \
    }                                                                          \
  } while (0)

/* ---- the driver's waker: a flag set from any thread, and a count of live clones ---- */

static atomic_int woken;
/* Counts only what waker_clone hands out. The static driver_waker is lent to each poll and never
   counted, so zero means that every clone was dropped or consumed by a wake. */
static atomic_int waker_clones;

/* Declared ahead of its body because the table needs the function and the function needs the
   table. */
static tavoro_waker waker_clone(const void* data);
/* One flag serves all wakers, since futures are driven one at a time. DRIVE clears it before each
   poll, so a wake that arrives during the poll, or before the wait begins, is still seen. */
static void waker_wake_by_ref(const void* data) {
  (void)data;
  atomic_store(&woken, 1);
}
static void waker_drop(const void* data) {
  (void)data;
  atomic_fetch_sub(&waker_clones, 1);
}
/* Waking by value uses up the clone, so the count goes down as well. The flag is set first: the
   driver can resume, and even finish the future, while the clone is still counted. */
static void waker_wake(const void* data) {
  waker_wake_by_ref(data);
  waker_drop(data);
}
static const tavoro_waker_vtable waker_table = {waker_clone, waker_wake, waker_wake_by_ref,
                                                waker_drop};
static tavoro_waker waker_clone(const void* data) {
  tavoro_waker clone = {data, &waker_table};
  atomic_fetch_add(&waker_clones, 1);
  return clone;
}
static const tavoro_waker driver_waker = {NULL, &waker_table};

static void pause_briefly(void) {
  /* 100000 nanoseconds, a tenth of a millisecond between looks at the flag. */
  struct timespec t = {0, 100000};
  nanosleep(&t, NULL);
}

/* Polls until ready (waiting for a wake between polls), drops the future, gives the poll answer. */
#define DRIVE(future, out, answer)                       \
  do {                                                   \
    tavoro_poll_context cx = {&driver_waker};            \
    for (;;) {                                           \
      atomic_store(&woken, 0);                           \
      answer = (future).poll((future).obj, &cx, &(out)); \
      if (answer != TAVORO_POLL_PENDING) break;          \
      while (!atomic_load(&woken))                       \
        pause_briefly();                                 \
    }                                                    \
    (future).drop((future).obj);                         \
  } while (0)

/* ---- owned values made on this side ---- */

static atomic_int driver_buffers;

/* The pointer and the owner are the same allocation here, so freeing the owner is enough. The
   count is atomic because the plugin may release a buffer on one of its own threads. */
static void free_buffer(void* owner, void* ptr, size_t len) {
  (void)ptr;
  (void)len;
  free(owner);
  atomic_fetch_sub(&driver_buffers, 1);
}

/* Makes a heap copy that the receiver owns and must release through its drop function. For "abc"
   it allocates four bytes, terminator included, but reports a length of 3. */
static tavoro_text text_of(const char* s) {
  size_t len = strlen(s);
  char* copy = malloc(len + 1);
  memcpy(copy, s, len + 1);
  atomic_fetch_add(&driver_buffers, 1);
  tavoro_text t = {copy, len, copy, free_buffer};
  return t;
}

/* Reuses the text's allocation and drop function, so this is still one buffer in the count. */
static tavoro_bytes bytes_of(const char* s) {
  tavoro_text t = text_of(s);
  tavoro_bytes b = {(const uint8_t*)t.ptr, t.len, t.owner, t.drop};
  return b;
}

/* Consumes the text: it is released whether or not it matches, so a value can be tested only once.
   Lengths are compared first, which keeps memcmp within both strings and needs no terminator. A
   null drop function means there is nothing to release. */
static int text_is(tavoro_text t, const char* s) {
  int same = t.len == strlen(s) && memcmp(t.ptr, s, t.len) == 0;
  if (t.drop) t.drop(t.owner, (void*)t.ptr, t.len);
  return same;
}

/* Consumes its argument in the same way as text_is. */
static int bytes_are(tavoro_bytes b, const char* s) {
  int same = b.len == strlen(s) && memcmp(b.ptr, s, b.len) == 0;
  if (b.drop) b.drop(b.owner, (void*)b.ptr, b.len);
  return same;
}

/* ---- the log sink ---- */

static atomic_int sink_events;
static atomic_int sinks_live;

static void sink_drop(void* obj) {
  (void)obj;
  atomic_fetch_sub(&sinks_live, 1);
}
/* Owns both texts and releases them for every event, counted or not. Only the info event "store
   opened" raises the count; the debug events of puts pass through uncounted. */
static void sink_event(void* obj, uint8_t level, tavoro_text message, tavoro_text fields) {
  (void)obj;
  if (level == TAVORO_LOG_INFO && message.len == 12 && memcmp(message.ptr, "store opened", 12) == 0)
    atomic_fetch_add(&sink_events, 1);
  message.drop(message.owner, (void*)message.ptr, message.len);
  fields.drop(fields.owner, (void*)fields.ptr, fields.len);
}
static const tavoro_log_sink_vtable sink_table = {sizeof(tavoro_log_sink_vtable), sink_drop,
                                                  sink_event};
/* The object pointer is null because the sink's state lives in the static counters. Each sink made
   here must come back through sink_drop, even when the open it was passed to fails. */
static tavoro_log_sink new_sink(void) {
  tavoro_log_sink sink = {NULL, &sink_table};
  atomic_fetch_add(&sinks_live, 1);
  return sink;
}

/* Defines the host_layouts array, this side's view of the interface types, which check_header
   compares with the plugin's entry by entry. */
TAVORO_STORE_ABI_DEFINE_LAYOUTS(host_layouts);

static const tavoro_store_plugin_module* check_header(void* library) {
  tavoro_store_plugin_root_fn root = NULL;
  /* The address is then copied as bytes because ISO C defines no conversion from an object pointer
     to a function pointer. */
  void* entry = dlsym(library, TAVORO_STORE_PLUGIN_ENTRY);
  memcpy(&root, &entry, sizeof root); /* a symbol is a function here */
  CHECK(root != NULL);
  if (!root) return NULL;
  const tavoro_library_header* header = root();
  CHECK(header->magic == TAVORO_STORE_PLUGIN_MAGIC);
  CHECK(strcmp(header->module_name, TAVORO_STORE_PLUGIN_MODULE_NAME) == 0);
  CHECK(strcmp(header->module_version, TAVORO_STORE_ABI_VERSION) == 0);
  size_t count = sizeof(host_layouts) / sizeof(host_layouts[0]);
  CHECK(header->layout_count == count);
  /* Bounded by both counts, so tables of different length are reported above and neither is read
     past its end. */
  for (size_t i = 0; i < count && i < header->layout_count; i++) {
    CHECK(strcmp(header->layouts[i].type, host_layouts[i].type) == 0);
    CHECK(strcmp(header->layouts[i].field, host_layouts[i].field) == 0);
    CHECK(header->layouts[i].offset == host_layouts[i].offset);
    CHECK(header->layouts[i].size == host_layouts[i].size);
    CHECK(header->layouts[i].align == host_layouts[i].align);
  }
  return header->init();
}

static tavoro_backend the_backend(const tavoro_store_plugin_module* module) {
  CHECK(module->abi_version == TAVORO_STORE_PLUGIN_ABI_VERSION);
  CHECK(text_is(module->plugin_version(), "test-plugin 1.0"));
  tavoro_backend_list list = module->backends();
  CHECK(list.len == 1);
  /* Copied out before the list is released. The backend now belongs to the caller, and main drops
     it after the last store. */
  tavoro_backend backend = list.ptr[0];
  list.drop(list.owner, list.ptr, list.len);
  CHECK(text_is(backend.vtable->kind(backend.obj), "plugin-test"));
  tavoro_backend_capabilities caps = backend.vtable->capabilities(backend.obj);
  CHECK(caps.log_placement == TAVORO_LOG_PLACEMENT_ROOT_STORE && caps.direct_access == 1);
  return backend;
}

/* Gives the plugin a fresh copy of the configuration and a new sink, both of which it then owns.
   The returned store belongs to the caller, who must drop it. */
static tavoro_store open_store(tavoro_backend backend, const char* config, int existing) {
  tavoro_future_store f =
      existing ? backend.vtable->open_existing(backend.obj, text_of(config), new_sink())
               : backend.vtable->open(backend.obj, text_of(config), new_sink());
  tavoro_result_store r;
  uint8_t answer;
  DRIVE(f, r, answer);
  CHECK(answer == TAVORO_POLL_READY && r.is_err == 0);
  return r.u.ok;
}

/* The id of "abc": BLAKE3 of those three bytes. */
static const char* const kAbcId =
    "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85";

/* Expects a store without blobs whose configuration sets modified_at to 1500. The order matters:
   the put supplies the blob that the reads and the listing expect, and the delete comes last. */
static void blob_operations(tavoro_store store) {
  const tavoro_store_vtable* t = store.vtable;
  uint8_t answer;
  tavoro_future_text put = t->put(store.obj, bytes_of("abc"));
  tavoro_result_text id;
  DRIVE(put, id, answer);
  /* The error flag is tested before the union is read, because only one of its members is valid.
     The other checks on results keep this order. */
  CHECK(answer == TAVORO_POLL_READY && id.is_err == 0 && text_is(id.u.ok, kAbcId));

  tavoro_future_opt_bytes get = t->get(store.obj, text_of(kAbcId));
  tavoro_result_opt_bytes got;
  DRIVE(get, got, answer);
  CHECK(got.is_err == 0 && got.u.ok.is_some && bytes_are(got.u.ok.value, "abc"));

  tavoro_future_bool has = t->contains(store.obj, text_of(kAbcId));
  tavoro_result_bool contained;
  DRIVE(has, contained, answer);
  CHECK(contained.is_err == 0 && contained.u.ok == 1);

  tavoro_future_opt_u64 when = t->modified_at(store.obj, text_of(kAbcId));
  tavoro_result_opt_u64 time;
  DRIVE(when, time, answer);
  CHECK(time.is_err == 0 && time.u.ok.is_some && time.u.ok.value == 1500);

  tavoro_future_list_cursor open = t->list_open(store.obj);
  tavoro_result_list_cursor opened;
  DRIVE(open, opened, answer);
  CHECK(opened.is_err == 0);
  tavoro_list_cursor cursor = opened.u.ok;
  tavoro_future_text_list next = cursor.vtable->next(cursor.obj, 64);
  tavoro_result_text_list batch;
  DRIVE(next, batch, answer);
  /* The one blob put above must be the whole batch. text_is releases the id's text; the array that
     held it is released separately on the next line. */
  CHECK(batch.is_err == 0 && batch.u.ok.len == 1 && text_is(batch.u.ok.ptr[0], kAbcId));
  batch.u.ok.drop(batch.u.ok.owner, batch.u.ok.ptr, batch.u.ok.len);
  /* The cursor is an object of its own, apart from the futures that opened and advanced it, and
     has to be returned too. */
  cursor.vtable->drop(cursor.obj);

  tavoro_future_unit del = t->delete_(store.obj, text_of(kAbcId));
  tavoro_result_unit deleted;
  DRIVE(del, deleted, answer);
  CHECK(deleted.is_err == 0);
}

/* Runs one root through create, refused create, read, list and delete. The listing expects a
   single name, so no other root may start with "db:". */
static void root_operations(tavoro_store store) {
  const tavoro_store_vtable* t = store.vtable;
  uint8_t answer;
  /* All zero means no value and no drop function, so the same variable can be passed to both calls
     without anything being released twice. */
  tavoro_opt_bytes none = {0};
  tavoro_future_unit cas = t->cas_root(store.obj, text_of("db:x"), none, bytes_of("v1"));
  tavoro_result_unit done;
  DRIVE(cas, done, answer);
  CHECK(done.is_err == 0);

  /* The same call again: the root exists now, so the plugin reports a failure text. */
  tavoro_future_unit again = t->cas_root(store.obj, text_of("db:x"), none, bytes_of("v2"));
  DRIVE(again, done, answer);
  /* The failure text shows the stored bytes in decimal: "v1" is 118, 49. The refused "v2" does not
     appear in it. */
  CHECK(done.is_err == 1 &&
        text_is(done.err, "root CAS failed: expected None, actual Some([118, 49])"));

  tavoro_future_opt_bytes get = t->get_root(store.obj, text_of("db:x"));
  tavoro_result_opt_bytes value;
  DRIVE(get, value, answer);
  /* Still "v1", which shows that the refused call changed nothing. */
  CHECK(value.is_err == 0 && value.u.ok.is_some && bytes_are(value.u.ok.value, "v1"));

  tavoro_future_text_list names = t->list_roots(store.obj, text_of("db:"));
  tavoro_result_text_list listed;
  DRIVE(names, listed, answer);
  CHECK(listed.is_err == 0 && listed.u.ok.len == 1 && text_is(listed.u.ok.ptr[0], "db:x"));
  listed.u.ok.drop(listed.u.ok.owner, listed.u.ok.ptr, listed.u.ok.len);

  tavoro_future_unit del = t->delete_root(store.obj, text_of("db:x"));
  DRIVE(del, done, answer);
  CHECK(done.is_err == 0);
}

/* Call this once every store and the backend are dropped. It waits only for wakers, which other
   threads give back; the remaining counts are expected to be settled by then. The wait is bounded
   at 100000 rounds of a tenth of a millisecond, about ten seconds or somewhat more, after which
   the checks report whatever is left. */
static void wait_until_returned(tavoro_test_plugin_counts_fn counts) {
  tavoro_test_plugin_counts c;
  /* The plugin's waking threads drop their waker clones just after waking. */
  for (int i = 0; i < 100000; i++) {
    counts(&c);
    if (c.wakers == 0 && atomic_load(&waker_clones) == 0) break;
    pause_briefly();
  }
  /* These are the plugin's own counts; the driver's counts below cover the clones, buffers and
     sinks that went the other way. */
  CHECK(c.futures == 0 && c.wakers == 0 && c.stores == 0 && c.cursors == 0);
  CHECK(c.sinks == 0 && c.buffers == 0);
  CHECK(atomic_load(&waker_clones) == 0 && atomic_load(&driver_buffers) == 0);
  CHECK(atomic_load(&sinks_live) == 0);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <plugin>\n", argv[0]);
    return 2;
  }
  /* RTLD_NOW resolves the plugin's undefined functions at once, so a missing one fails here and
     not in the middle of a test. RTLD_LOCAL keeps its symbols out of the lookup for libraries
     loaded later. */
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    fprintf(stderr, "dlopen failed: %s\n", dlerror());
    return 1;
  }
  const tavoro_store_plugin_module* module = check_header(library);
  CHECK(module != NULL);
  if (!module) return 1;
  tavoro_backend backend = the_backend(module);

  /* "pending" makes the futures answer pending first, which exercises the wait in DRIVE and the
     wakes from other threads. The name lets the store be found again below, and 1500 is the time
     blob_operations expects. */
  tavoro_store store =
      open_store(backend, "{\"log\":true,\"modified_at\":1500,\"name\":\"c\",\"pending\":true}", 0);
  /* Exactly one, from the open itself. */
  CHECK(atomic_load(&sink_events) == 1);
  blob_operations(store);
  root_operations(store);
  store.vtable->drop(store.obj);

  /* open_existing finds the named store again, and refuses one never opened. */
  tavoro_store again = open_store(backend, "{\"name\":\"c\"}", 1);
  again.vtable->drop(again.obj);
  /* Driven by hand because open_store expects success. The refused call still received a text and
     a sink, and the final counts require both back. */
  tavoro_future_store missing =
      backend.vtable->open_existing(backend.obj, text_of("{\"name\":\"nowhere\"}"), new_sink());
  tavoro_result_store refused;
  uint8_t answer;
  DRIVE(missing, refused, answer);
  CHECK(refused.is_err == 1 && text_is(refused.u.err, "store nowhere does not exist"));

  /* Dropped before the counts are read, after the last call that goes through it. */
  backend.vtable->drop(backend.obj);
  tavoro_test_plugin_counts_fn counts = NULL;
  void* hook = dlsym(library, TAVORO_TEST_PLUGIN_COUNTS_ENTRY);
  CHECK(hook != NULL);
  if (!hook) return 1;
  memcpy(&counts, &hook, sizeof counts);
  wait_until_returned(counts);
  if (failures) fprintf(stderr, "%d checks failed\n", failures);
  /* The count is reduced to 1 because an exit status keeps only its low eight bits, so 256
     failures would look like success. */
  return failures ? 1 : 0;
}
