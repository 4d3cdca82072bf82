// The methods' calling-thread checks, in an embedded interpreter.
#include <gtest/gtest.h>

#include <Python.h>

#include "embedded_module.hpp"

namespace tavoro::python {
namespace {

// Runs Python snippets that call the backend methods, mostly with bad arguments, and checks the
// exception's type, text and attached note. Each snippet runs with the shared prelude, whose
// expect makes the call and raises when the outcome differs, which fails the test. The snippets
// start no event loop, so a call whose arguments pass ends in the no-loop RuntimeError, and the
// tests take that as the sign that its checks succeeded.
class MethodBinding : public ::testing::Test {
 protected:
  // Runs `code` with `m` the module, `peer` and `db` instances, `View` a view class and
  // `expect(exception, text, call)`, which checks that call() raises exception with that text
  // (None: any text) and the note of the parameter, if given. True when the code ran through.
  static bool run(const char* code) { return testing::run_with_module(kPrelude, code); }

  // An exception of another type escapes expect and fails the snippet too. Without a note argument
  // the exception must carry no __notes__, so an unexpected parameter note also fails. KindOnly
  // lacks value, which makes reading a view's value raise AttributeError.
  static constexpr const char* kPrelude = R"(
class View:
    def __init__(self, kind, value=None):
        self.kind = kind
        self.value = value

class KindOnly:
    kind = "current"

class Index:
    def __init__(self, value):
        self.value = value

def expect(exception, text, call, note=None):
    try:
        call()
    except exception as e:
        assert text is None or str(e) == text, (str(e), text)
        assert getattr(e, "__notes__", None) == ([f"while processing '{note}'"] if note else None), e.__notes__
        return
    raise AssertionError(f"no {exception.__name__} from {call}")

NO_LOOP = "no running event loop"
)";
};

TEST_F(MethodBinding, BindingErrorsNameClassAndMethod) {
  // The counts leave out self: query takes view, query and args plus an optional fuel, hence 3 to
  // 4, and five values are reported as 5. The first of those is 1, which is no view, yet the count
  // error wins because binding comes before conversion.
  EXPECT_TRUE(run(R"(
expect(TypeError, "_DbBackend.query() missing 2 required positional arguments: 'query' and 'args'",
       lambda: db.query(View("current")))
expect(TypeError, "_DbBackend.query() missing 3 required positional arguments: 'view', 'query', and 'args'",
       lambda: db.query())
expect(TypeError, "_DbBackend.query() takes from 3 to 4 positional arguments but 5 were given",
       lambda: db.query(1, 2, 3, 4, 5))
expect(TypeError, "_DbBackend.datoms() takes 4 positional arguments but 5 were given",
       lambda: db.datoms(1, 2, 3, 4, 5))
expect(TypeError, "_PeerBackend.transact() got an unexpected keyword argument 'data'",
       lambda: peer.transact(data=1))
expect(TypeError, "_DbBackend.pull() got multiple values for argument 'view'",
       lambda: db.pull(View("current"), 1, 2, view=1))
)"));
}

TEST_F(MethodBinding, ChecksInTheirOrderBeforeTheLoopIsLookedFor) {
  // as_of rejects -1 as an overflow, while as_of_instant accepts it and reaches the loop check.
  // Names are case-sensitive, so AS_OF and EAVT are unknown. An index may be a string or an object
  // with a value; fuel may be None, limit may not.
  EXPECT_TRUE(run(R"(
cur = View("current")
expect(TypeError, "'list' object is not an instance of 'tuple'", lambda: db.query(cur, [], []), "args")
expect(OverflowError, None, lambda: db.query(cur, [], (), fuel=-1), "fuel")
expect(ValueError, "unknown database view: AS_OF", lambda: db.query(View("AS_OF", 1), [], ()), "view")
expect(AttributeError, None, lambda: db.stats(KindOnly()), "view")
expect(OverflowError, None, lambda: db.stats(View("as_of", -1)), "view")
expect(RuntimeError, NO_LOOP, lambda: db.stats(View("as_of_instant", -1)))
expect(RuntimeError, NO_LOOP, lambda: db.stats(View("history")))
expect(RuntimeError, NO_LOOP, lambda: db.query(cur, [], (1, 2), fuel=None))
expect(TypeError, "unsupported Tavoro boundary value: object", lambda: db.query(cur, [], (1, object())), "args")
expect(ValueError, "unknown datom index: EAVT", lambda: db.datoms(cur, "EAVT", (), 1), "index")
expect(RuntimeError, NO_LOOP, lambda: db.datoms(cur, Index("vaet"), (), 1))
expect(TypeError, None, lambda: db.datoms(cur, "eavt", (), None), "limit")
expect(TypeError, None, lambda: db.datoms(cur, "eavt", [], 1), "components")
expect(TypeError, "unsupported Tavoro boundary value: object", lambda: db.pull(cur, object(), 1), "pattern")
expect(TypeError, "unsupported Tavoro boundary value: object", lambda: peer.transact(object()), "tx_data")
expect(RuntimeError, NO_LOOP, lambda: peer.db())
)"));
}

}  // namespace
}  // namespace tavoro::python
