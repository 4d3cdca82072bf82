/*
 * The binary interface between the storage layer and a storage plugin: a shared library that adds
 * backend kinds to the process at run time.
 *
 * Plain C; it compiles as C (C11) and as C++. A plugin includes only this header.
 *
 * What crosses the boundary
 * -------------------------
 * The library exports one function, `tavoro_store_plugin_root` (TAVORO_STORE_PLUGIN_ENTRY), which
 * gives the library header: a magic number, the root module's name and the version of this
 * interface the library was built against, the recorded layout of every type reachable from the
 * root module, and the function that initialises the module. The host checks all of that before
 * it uses a single field of the module.
 *
 * Ownership. Every owned value (text, bytes, list) carries the function that frees it. Ownership
 * passes with the value: arguments from caller to callee, results from callee to caller. Whoever
 * owns a value last frees it through the value's own `drop`, so each side only ever frees memory
 * with the allocator that made it. A `drop` of NULL means there is nothing to free.
 *
 * Interface objects (backend, store, list cursor, log sink) are an object pointer with a table of
 * operations. Each table begins with its own size in bytes, as its implementer compiled it: an
 * operation that lies beyond that size (a library built against an older, shorter table), or
 * whose pointer is NULL, is absent and must not be called. Every object, future and waker may be
 * sent to and shared with other threads; operations may be called from any thread, several at a
 * time.
 *
 * Futures. Asynchronous operations return a future: an object pointer with `poll` and `drop`.
 *   1. The caller polls at once, then whenever the waker it passed has been woken, one poll at a
 *      time, possibly on a different thread each time.
 *   2. `poll` gets a context holding the caller's waker. The callee may wake it from any thread,
 *      during or after the poll; to keep it beyond the poll it clones it, and it drops every clone
 *      it made (waking through `wake` consumes the clone, `wake_by_ref` does not).
 *   3. `poll` answers TAVORO_POLL_READY (and writes the operation's value to `out`),
 *      TAVORO_POLL_PENDING (nothing written), or TAVORO_POLL_PANICKED: the callee's own code
 *      failed inside the poll (nothing written).
 *   4. After READY or PANICKED the caller drops the future and never polls it again. A caller that
 *      loses interest earlier drops the future too; the callee then cancels the operation.
 *   5. A future may use the object that made it until it is dropped: the caller keeps that object
 *      alive until then. List cursors and stores do not depend on the object that made them.
 *
 * Failures never unwind across the boundary in either direction: a plugin reports a failure of
 * its own code inside `poll` as PANICKED, and the host ends the process rather than let a failure
 * inside `event` escape into the library.
 */
#ifndef TAVORO_STORE_ABI_STORE_PLUGIN_H
#define TAVORO_STORE_ABI_STORE_PLUGIN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The package every recorded layout names, and the version of this interface definition. */
#define TAVORO_STORE_ABI_PACKAGE "tavoro-store-abi"
#define TAVORO_STORE_ABI_VERSION "0.1.85"

/* The root module's name; loading errors name the module by it. */
#define TAVORO_STORE_PLUGIN_MODULE_NAME "tavoro storage plugin"

/* The revision of the operation tables below; the host accepts exactly this one. */
#define TAVORO_STORE_PLUGIN_ABI_VERSION 1u

/* The exported entry and the magic number its header starts with (its eight bytes, least
 * significant first, are the ASCII text "TSTLPFUG"). */
#define TAVORO_STORE_PLUGIN_ENTRY "tavoro_store_plugin_root"
#define TAVORO_STORE_PLUGIN_MAGIC UINT64_C(0x475546504c545354)

/* ---------------------------------------------------------------------------------------------
 * Owned values
 * ------------------------------------------------------------------------------------------- */

/* Frees a buffer or a list's storage: called once, by the value's last owner, with the value's
 * own `owner`, `ptr` and `len`. */
typedef void (*tavoro_free_fn)(void* owner, void* ptr, size_t len);

/* UTF-8 text: `len` bytes at `ptr` (no terminating NUL; `ptr` may be NULL when `len` is 0). */
typedef struct tavoro_text {
  const char* ptr;
  size_t len;
  void* owner;
  tavoro_free_fn drop;
} tavoro_text;

/* A byte string. */
typedef struct tavoro_bytes {
  const uint8_t* ptr;
  size_t len;
  void* owner;
  tavoro_free_fn drop;
} tavoro_bytes;

/* Optional values: `is_some` is 0 (none, `value` unset) or 1. */
typedef struct tavoro_opt_bytes {
  uint8_t is_some;
  tavoro_bytes value;
} tavoro_opt_bytes;

typedef struct tavoro_opt_u64 {
  uint8_t is_some;
  uint64_t value;
} tavoro_opt_u64;

/* A list of texts. The receiver owns every element and the storage: it drops each element it
 * does not keep through the element's own `drop`, then the storage through the list's `drop`
 * (which frees the array only, never the elements). */
typedef struct tavoro_text_list {
  tavoro_text* ptr;
  size_t len;
  void* owner;
  tavoro_free_fn drop;
} tavoro_text_list;

/* ---------------------------------------------------------------------------------------------
 * Plain records and enumerations
 * ------------------------------------------------------------------------------------------- */

/* Where a backend places its log (one byte). Passed on, never acted upon. */
enum {
  TAVORO_LOG_PLACEMENT_MEMORY = 0,
  TAVORO_LOG_PLACEMENT_FILESYSTEM = 1,
  TAVORO_LOG_PLACEMENT_ROOT_STORE = 2
};

/* The level of a log event (one byte). */
enum { TAVORO_LOG_DEBUG = 0, TAVORO_LOG_INFO = 1, TAVORO_LOG_WARN = 2, TAVORO_LOG_ERROR = 3 };

typedef struct tavoro_backend_capabilities {
  uint8_t log_placement; /* TAVORO_LOG_PLACEMENT_* */
  uint8_t direct_access; /* 0 or 1 */
} tavoro_backend_capabilities;

/* ---------------------------------------------------------------------------------------------
 * Wakers and futures
 * ------------------------------------------------------------------------------------------- */

struct tavoro_waker;

/* The operations of a waker; any of them may be called from any thread. */
typedef struct tavoro_waker_vtable {
  /* A new waker for the same task; the clone must be dropped or consumed by `wake`. */
  struct tavoro_waker (*clone)(const void* data);
  /* Wakes the task and consumes this waker (no `drop` afterwards). */
  void (*wake)(const void* data);
  /* Wakes the task; the waker stays valid. */
  void (*wake_by_ref)(const void* data);
  /* Releases this waker without waking. */
  void (*drop)(const void* data);
} tavoro_waker_vtable;

typedef struct tavoro_waker {
  const void* data;
  const tavoro_waker_vtable* vtable;
} tavoro_waker;

/* What `poll` receives. The waker is borrowed for the duration of the poll only. */
typedef struct tavoro_poll_context {
  const tavoro_waker* waker;
} tavoro_poll_context;

/* What `poll` answers (one byte). */
enum { TAVORO_POLL_READY = 0, TAVORO_POLL_PENDING = 1, TAVORO_POLL_PANICKED = 2 };

/* Results: `is_err` 0 means success (`u.ok`, when the result carries a value), 1 failure with the
 * callee's error text in `u.err`. */
typedef struct tavoro_result_unit {
  uint8_t is_err;
  tavoro_text err;
} tavoro_result_unit;

typedef struct tavoro_result_bool {
  uint8_t is_err;
  union {
    uint8_t ok; /* 0 or 1 */
    tavoro_text err;
  } u;
} tavoro_result_bool;

typedef struct tavoro_result_text {
  uint8_t is_err;
  union {
    tavoro_text ok;
    tavoro_text err;
  } u;
} tavoro_result_text;

typedef struct tavoro_result_opt_bytes {
  uint8_t is_err;
  union {
    tavoro_opt_bytes ok;
    tavoro_text err;
  } u;
} tavoro_result_opt_bytes;

typedef struct tavoro_result_opt_u64 {
  uint8_t is_err;
  union {
    tavoro_opt_u64 ok;
    tavoro_text err;
  } u;
} tavoro_result_opt_u64;

typedef struct tavoro_result_text_list {
  uint8_t is_err;
  union {
    tavoro_text_list ok;
    tavoro_text err;
  } u;
} tavoro_result_text_list;

struct tavoro_store_vtable;
struct tavoro_list_cursor_vtable;

/* A store object: owned by whoever holds it, released through `vtable->drop`. */
typedef struct tavoro_store {
  void* obj;
  const struct tavoro_store_vtable* vtable;
} tavoro_store;

/* A list cursor object: owned by whoever holds it, released through `vtable->drop`. */
typedef struct tavoro_list_cursor {
  void* obj;
  const struct tavoro_list_cursor_vtable* vtable;
} tavoro_list_cursor;

typedef struct tavoro_result_store {
  uint8_t is_err;
  union {
    tavoro_store ok;
    tavoro_text err;
  } u;
} tavoro_result_store;

typedef struct tavoro_result_list_cursor {
  uint8_t is_err;
  union {
    tavoro_list_cursor ok;
    tavoro_text err;
  } u;
} tavoro_result_list_cursor;

/* One future type per output; all share this shape. */
#define TAVORO_STORE_ABI_FUTURE(name, output)                               \
  typedef struct name {                                                     \
    void* obj;                                                              \
    uint8_t (*poll)(void* obj, const tavoro_poll_context* cx, output* out); \
    void (*drop)(void* obj);                                                \
  } name

TAVORO_STORE_ABI_FUTURE(tavoro_future_unit, tavoro_result_unit);
TAVORO_STORE_ABI_FUTURE(tavoro_future_bool, tavoro_result_bool);
TAVORO_STORE_ABI_FUTURE(tavoro_future_text, tavoro_result_text);
TAVORO_STORE_ABI_FUTURE(tavoro_future_opt_bytes, tavoro_result_opt_bytes);
TAVORO_STORE_ABI_FUTURE(tavoro_future_opt_u64, tavoro_result_opt_u64);
TAVORO_STORE_ABI_FUTURE(tavoro_future_text_list, tavoro_result_text_list);
TAVORO_STORE_ABI_FUTURE(tavoro_future_store, tavoro_result_store);
TAVORO_STORE_ABI_FUTURE(tavoro_future_list_cursor, tavoro_result_list_cursor);

/* ---------------------------------------------------------------------------------------------
 * Operation tables
 * ------------------------------------------------------------------------------------------- */

struct tavoro_log_sink_vtable;

/* The host's log sink, handed to the plugin by `open` and `open_existing`; the plugin owns it and
 * drops it when it no longer needs it (it may keep it as long as the store it opened). */
typedef struct tavoro_log_sink {
  void* obj;
  const struct tavoro_log_sink_vtable* vtable;
} tavoro_log_sink;

typedef struct tavoro_log_sink_vtable {
  size_t size; /* sizeof(tavoro_log_sink_vtable) as the implementer compiled it */
  void (*drop)(void* obj);
  /* Synchronous; callable from any thread at any time. The sink owns both texts. */
  void (*event)(void* obj, uint8_t level, tavoro_text message, tavoro_text fields);
} tavoro_log_sink_vtable;

/* A blob listing in progress. */
typedef struct tavoro_list_cursor_vtable {
  size_t size;
  void (*drop)(void* obj);
  /* The next ids, at most `max` of them; an empty list ends the listing, so a cursor returns at
   * least one id while any remain. */
  tavoro_future_text_list (*next)(void* obj, size_t max);
} tavoro_list_cursor_vtable;

/* A store: blobs by id (64 hexadecimal digits as text) and roots by name. */
typedef struct tavoro_store_vtable {
  size_t size;
  void (*drop)(void* obj);
  /* Stores the bytes; the id of the bytes. */
  tavoro_future_text (*put)(void* obj, tavoro_bytes bytes);
  /* The blob, or none when there is no such blob. */
  tavoro_future_opt_bytes (*get)(void* obj, tavoro_text id);
  tavoro_future_bool (*contains)(void* obj, tavoro_text id);
  /* The `delete` operation; succeeds for an absent id. */
  tavoro_future_unit (*delete_)(void* obj, tavoro_text id);
  /* A cursor over every blob id in the store. */
  tavoro_future_list_cursor (*list_open)(void* obj);
  /* Milliseconds since the Unix epoch; none when unknown or absent. */
  tavoro_future_opt_u64 (*modified_at)(void* obj, tavoro_text id);
  /* The root's value, or none when there is no such root. */
  tavoro_future_opt_bytes (*get_root)(void* obj, tavoro_text name);
  /* Sets the root to `new_value` only if it now holds exactly `expected` (none: absent). */
  tavoro_future_unit (*cas_root)(void* obj, tavoro_text name, tavoro_opt_bytes expected,
                                 tavoro_bytes new_value);
  /* Succeeds for an absent root. */
  tavoro_future_unit (*delete_root)(void* obj, tavoro_text name);
  /* The names that begin with `prefix`, in name order. */
  tavoro_future_text_list (*list_roots)(void* obj, tavoro_text prefix);
} tavoro_store_vtable;

struct tavoro_backend_vtable;

/* A backend: a kind of storage that opens stores from a configuration. */
typedef struct tavoro_backend {
  void* obj;
  const struct tavoro_backend_vtable* vtable;
} tavoro_backend;

typedef struct tavoro_backend_vtable {
  size_t size;
  void (*drop)(void* obj);
  /* The kind name under which the host registers the backend. */
  tavoro_text (*kind)(void* obj);
  tavoro_backend_capabilities (*capabilities)(void* obj);
  /* `config` is the compact JSON text of the configuration object. Creates what is missing. */
  tavoro_future_store (*open)(void* obj, tavoro_text config, tavoro_log_sink log);
  /* Opens only storage that already exists. */
  tavoro_future_store (*open_existing)(void* obj, tavoro_text config, tavoro_log_sink log);
} tavoro_backend_vtable;

/* A list of backends; ownership as for tavoro_text_list. */
typedef struct tavoro_backend_list {
  tavoro_backend* ptr;
  size_t len;
  void* owner;
  tavoro_free_fn drop;
} tavoro_backend_list;

/* ---------------------------------------------------------------------------------------------
 * Root module and library header
 * ------------------------------------------------------------------------------------------- */

typedef struct tavoro_store_plugin_module {
  /* The revision of the operation tables the library implements. */
  uint32_t abi_version;
  /* The library's own version, free text. */
  tavoro_text (*plugin_version)(void);
  /* Every backend the library offers; the host keeps them for the life of the process. */
  tavoro_backend_list (*backends)(void);
} tavoro_store_plugin_module;

/* One recorded layout entry: the whole type (`field` is "", `offset` 0, `align` its alignment)
 * or one of its fields (`align` 0). Every entry names the interface package and its version. */
typedef struct tavoro_abi_layout {
  const char* package;
  const char* package_version;
  const char* type;
  const char* field;
  uint64_t offset;
  uint64_t size;
  uint64_t align;
} tavoro_abi_layout;

typedef struct tavoro_library_header {
  uint64_t magic;             /* TAVORO_STORE_PLUGIN_MAGIC */
  uint64_t header_size;       /* sizeof(tavoro_library_header) */
  const char* module_name;    /* TAVORO_STORE_PLUGIN_MODULE_NAME */
  const char* module_version; /* TAVORO_STORE_ABI_VERSION as the library was built */
  const tavoro_abi_layout* layouts;
  uint64_t layout_count;
  /* Initialises the root module; the host calls it once per library, after every check. NULL
   * means the library could not initialise. */
  const tavoro_store_plugin_module* (*init)(void);
} tavoro_library_header;

/* ---------------------------------------------------------------------------------------------
 * Recorded layouts
 * ------------------------------------------------------------------------------------------- */

/* Every type reachable from the root module and every field of it, in a fixed order.
 * TYPE(t) names a type, FIELD(t, f) one of its fields. */
/* clang-format off */
#define TAVORO_STORE_ABI_LAYOUT(TYPE, FIELD) \
  TYPE(tavoro_text) \
    FIELD(tavoro_text, ptr) FIELD(tavoro_text, len) FIELD(tavoro_text, owner) \
    FIELD(tavoro_text, drop) \
  TYPE(tavoro_bytes) \
    FIELD(tavoro_bytes, ptr) FIELD(tavoro_bytes, len) FIELD(tavoro_bytes, owner) \
    FIELD(tavoro_bytes, drop) \
  TYPE(tavoro_opt_bytes) \
    FIELD(tavoro_opt_bytes, is_some) FIELD(tavoro_opt_bytes, value) \
  TYPE(tavoro_opt_u64) \
    FIELD(tavoro_opt_u64, is_some) FIELD(tavoro_opt_u64, value) \
  TYPE(tavoro_text_list) \
    FIELD(tavoro_text_list, ptr) FIELD(tavoro_text_list, len) FIELD(tavoro_text_list, owner) \
    FIELD(tavoro_text_list, drop) \
  TYPE(tavoro_backend_capabilities) \
    FIELD(tavoro_backend_capabilities, log_placement) \
    FIELD(tavoro_backend_capabilities, direct_access) \
  TYPE(tavoro_waker_vtable) \
    FIELD(tavoro_waker_vtable, clone) FIELD(tavoro_waker_vtable, wake) \
    FIELD(tavoro_waker_vtable, wake_by_ref) \
    FIELD(tavoro_waker_vtable, drop) \
  TYPE(tavoro_waker) \
    FIELD(tavoro_waker, data) FIELD(tavoro_waker, vtable) \
  TYPE(tavoro_poll_context) \
    FIELD(tavoro_poll_context, waker) \
  TYPE(tavoro_result_unit) \
    FIELD(tavoro_result_unit, is_err) FIELD(tavoro_result_unit, err) \
  TYPE(tavoro_result_bool) \
    FIELD(tavoro_result_bool, is_err) FIELD(tavoro_result_bool, u) \
  TYPE(tavoro_result_text) \
    FIELD(tavoro_result_text, is_err) FIELD(tavoro_result_text, u) \
  TYPE(tavoro_result_opt_bytes) \
    FIELD(tavoro_result_opt_bytes, is_err) FIELD(tavoro_result_opt_bytes, u) \
  TYPE(tavoro_result_opt_u64) \
    FIELD(tavoro_result_opt_u64, is_err) FIELD(tavoro_result_opt_u64, u) \
  TYPE(tavoro_result_text_list) \
    FIELD(tavoro_result_text_list, is_err) FIELD(tavoro_result_text_list, u) \
  TYPE(tavoro_store) \
    FIELD(tavoro_store, obj) FIELD(tavoro_store, vtable) \
  TYPE(tavoro_list_cursor) \
    FIELD(tavoro_list_cursor, obj) FIELD(tavoro_list_cursor, vtable) \
  TYPE(tavoro_result_store) \
    FIELD(tavoro_result_store, is_err) FIELD(tavoro_result_store, u) \
  TYPE(tavoro_result_list_cursor) \
    FIELD(tavoro_result_list_cursor, is_err) FIELD(tavoro_result_list_cursor, u) \
  TYPE(tavoro_future_unit) \
    FIELD(tavoro_future_unit, obj) FIELD(tavoro_future_unit, poll) FIELD(tavoro_future_unit, drop) \
  TYPE(tavoro_future_bool) \
    FIELD(tavoro_future_bool, obj) FIELD(tavoro_future_bool, poll) FIELD(tavoro_future_bool, drop) \
  TYPE(tavoro_future_text) \
    FIELD(tavoro_future_text, obj) FIELD(tavoro_future_text, poll) FIELD(tavoro_future_text, drop) \
  TYPE(tavoro_future_opt_bytes) \
    FIELD(tavoro_future_opt_bytes, obj) FIELD(tavoro_future_opt_bytes, poll) \
    FIELD(tavoro_future_opt_bytes, drop) \
  TYPE(tavoro_future_opt_u64) \
    FIELD(tavoro_future_opt_u64, obj) FIELD(tavoro_future_opt_u64, poll) \
    FIELD(tavoro_future_opt_u64, drop) \
  TYPE(tavoro_future_text_list) \
    FIELD(tavoro_future_text_list, obj) FIELD(tavoro_future_text_list, poll) \
    FIELD(tavoro_future_text_list, drop) \
  TYPE(tavoro_future_store) \
    FIELD(tavoro_future_store, obj) FIELD(tavoro_future_store, poll) \
    FIELD(tavoro_future_store, drop) \
  TYPE(tavoro_future_list_cursor) \
    FIELD(tavoro_future_list_cursor, obj) FIELD(tavoro_future_list_cursor, poll) \
    FIELD(tavoro_future_list_cursor, drop) \
  TYPE(tavoro_log_sink) \
    FIELD(tavoro_log_sink, obj) FIELD(tavoro_log_sink, vtable) \
  TYPE(tavoro_log_sink_vtable) \
    FIELD(tavoro_log_sink_vtable, size) FIELD(tavoro_log_sink_vtable, drop) \
    FIELD(tavoro_log_sink_vtable, event) \
  TYPE(tavoro_list_cursor_vtable) \
    FIELD(tavoro_list_cursor_vtable, size) FIELD(tavoro_list_cursor_vtable, drop) \
    FIELD(tavoro_list_cursor_vtable, next) \
  TYPE(tavoro_store_vtable) \
    FIELD(tavoro_store_vtable, size) FIELD(tavoro_store_vtable, drop) \
    FIELD(tavoro_store_vtable, put) \
    FIELD(tavoro_store_vtable, get) FIELD(tavoro_store_vtable, contains) \
    FIELD(tavoro_store_vtable, delete_) \
    FIELD(tavoro_store_vtable, list_open) FIELD(tavoro_store_vtable, modified_at) \
    FIELD(tavoro_store_vtable, get_root) \
    FIELD(tavoro_store_vtable, cas_root) FIELD(tavoro_store_vtable, delete_root) \
    FIELD(tavoro_store_vtable, list_roots) \
  TYPE(tavoro_backend) \
    FIELD(tavoro_backend, obj) FIELD(tavoro_backend, vtable) \
  TYPE(tavoro_backend_vtable) \
    FIELD(tavoro_backend_vtable, size) FIELD(tavoro_backend_vtable, drop) \
    FIELD(tavoro_backend_vtable, kind) \
    FIELD(tavoro_backend_vtable, capabilities) FIELD(tavoro_backend_vtable, open) \
    FIELD(tavoro_backend_vtable, open_existing) \
  TYPE(tavoro_backend_list) \
    FIELD(tavoro_backend_list, ptr) FIELD(tavoro_backend_list, len) \
    FIELD(tavoro_backend_list, owner) \
    FIELD(tavoro_backend_list, drop) \
  TYPE(tavoro_store_plugin_module) \
    FIELD(tavoro_store_plugin_module, abi_version) \
    FIELD(tavoro_store_plugin_module, plugin_version) FIELD(tavoro_store_plugin_module, backends)
/* clang-format on */

#ifdef __cplusplus
#define TAVORO_STORE_ABI_ALIGNOF(t) alignof(t)
#else
#define TAVORO_STORE_ABI_ALIGNOF(t) _Alignof(t)
#endif

#define TAVORO_STORE_ABI_LAYOUT_TYPE_(t)                                       \
  {TAVORO_STORE_ABI_PACKAGE,   TAVORO_STORE_ABI_VERSION, #t, "", 0, sizeof(t), \
   TAVORO_STORE_ABI_ALIGNOF(t)},
#define TAVORO_STORE_ABI_LAYOUT_FIELD_(t, f)                   \
  {TAVORO_STORE_ABI_PACKAGE, TAVORO_STORE_ABI_VERSION, #t, #f, \
   offsetof(t, f),           sizeof(((t*)0)->f),       0},

/* Defines `static const tavoro_abi_layout name[]`: the layouts as this compiler lays them out. */
#define TAVORO_STORE_ABI_DEFINE_LAYOUTS(name) \
  static const tavoro_abi_layout name[] = {   \
      TAVORO_STORE_ABI_LAYOUT(TAVORO_STORE_ABI_LAYOUT_TYPE_, TAVORO_STORE_ABI_LAYOUT_FIELD_)}

#ifdef __cplusplus
#define TAVORO_STORE_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define TAVORO_STORE_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

/* The exported entry of a plugin library. */
typedef const tavoro_library_header* (*tavoro_store_plugin_root_fn)(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TAVORO_STORE_ABI_STORE_PLUGIN_H */
