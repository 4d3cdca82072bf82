// The asynchronous methods end to end over a fake backend: hand-over, delivery, closing and
// cancellation, in an embedded interpreter.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "embedded_module.hpp"

namespace tavoro::python {
namespace {

// Drives the asynchronous methods from Python coroutines and compares what their futures deliver
// with the fake backend's predictable answers. The prelude's run collects whatever reaches the
// loop's exception handler and asserts that nothing did, because asyncio would only log an error
// raised in a delivery callback and the test would pass. Its closed helper awaits a call and
// demands the ClosedError of a closed peer. Tests that need a read in flight arm the gate, start
// the read, wait until it is entered, act, and then open the gate.
constexpr const char* kPrelude = R"(
import asyncio, datetime, threading
import tavoro.errors as errors
from tavoro._api import Datom, DbStats

class View:
    def __init__(self, kind, value=None):
        self.kind = kind
        self.value = value

CUR = View("current")

def run(coro):
    # Fails the test on anything the loop's exception handler would only have logged.
    seen = []
    async def main():
        asyncio.get_running_loop().set_exception_handler(lambda loop, ctx: seen.append(ctx))
        return await coro
    result = asyncio.run(main())
    assert not seen, seen
    return result

async def closed(awaitable):
    try:
        await awaitable
    except errors.ClosedError as e:
        assert str(e) == "peer is closed" and e.grpc_code is None, e
        return
    raise AssertionError("not closed")
)";

// The last DbStats number is the view kind the backend saw: 0 for current, 1 for as_of. Asking
// report.db_after for the current view yields (9, 10, 2, 1), since that object carries its own
// as-of view at basis 9 (7 plus two forms). The fake lists tempid b before a, but the Python items
// must come out as a, then b. Its instant of 1700000000123 milliseconds becomes 22:13:20.123 UTC.
TEST(Operations, ResultsArriveAsTheirPythonObjects) {
  EXPECT_TRUE(testing::run_with_module(kPrelude, R"(
async def main():
    d = await peer.db()
    assert type(d).__name__ == "_DbBackend" and d is not db and d.database_name == "music"
    assert await d.stats(CUR) == DbStats(0, 10, 2, 0)
    assert await d.stats(View("as_of", 5)) == DbStats(5, 10, 2, 1)
    assert await d.query(CUR, [1], ()) == [[1], 0]
    assert await d.pull(View("history"), [2], 1) == [2]
    rows = await d.datoms(CUR, "avet", (7, "x"), 0)
    assert rows == [Datom(1, 2, 7, 3, False), Datom(1, 2, "x", 3, False)], rows
    assert await d.datoms(CUR, "eavt", (), 0) == []
    report = await peer.transact([[1], [2]])
    assert report.basis_before == 7 and report.basis_t == 9
    assert list(report.tempids.items()) == [("a", 1), ("b", 2)]
    assert report.tx_instant == datetime.datetime(2023, 11, 14, 22, 13, 20, 123000, tzinfo=datetime.timezone.utc)
    assert await report.db_after.stats(CUR) == DbStats(9, 10, 2, 1)
    try:
        await d.query(CUR, [], (), fuel=0)
        raise AssertionError("no fuel error")
    except errors.FuelExhaustedError as e:
        assert str(e) == "query fuel exhausted" and e.grpc_code is None
    try:
        await peer.transact({1: 2})
        raise AssertionError("no decode error")
    except errors.DecodeError as e:
        assert str(e) == "transaction data must be a vector of forms"
run(main())
)"));
}

// Results are built with the collector paused; the pause ends however the build ends, and a
// collector that the caller had turned off stays off.
TEST(Operations, BuildingAResultLeavesTheCollectorAsItWas) {
  // The failing build runs once with the collector on and once with it off, as an error path could
  // wrongly leave it paused or wrongly turn it on. The collector's state belongs to the whole
  // interpreter, so the finally restores it for code that runs afterwards.
  EXPECT_TRUE(testing::run_with_module(kPrelude, R"(
import gc

async def unhashable_key():
    try:
        await db.query(CUR, {(1, 2): 0}, ())  # comes back with a list as its key
        raise AssertionError("a list key came back")
    except TypeError:
        pass

async def main():
    assert gc.isenabled()
    await unhashable_key()
    assert gc.isenabled()
    gc.disable()
    try:
        assert await db.query(CUR, [1], ()) == [[1], 0]
        await unhashable_key()
        assert len(await db.datoms(CUR, "avet", (7, "x"), 0)) == 2
        assert not gc.isenabled()
    finally:
        gc.enable()
run(main())
)"));
}

// Closing twice must be harmless, and database_name stays readable. The seven calls in the tuple
// all return awaitables before the first is awaited, so their ClosedError must arrive through the
// await. Stats with an as_of, history or since_instant view instead raises at the call itself,
// which is why that loop has no await. Objects obtained before the close, such as report.db_after,
// fail as well.
TEST(Operations, ClosingFailsLaterCallsAtTheirAwaitOrAtTheCall) {
  EXPECT_TRUE(testing::run_with_module(kPrelude, R"(
async def main():
    d = await peer.sync()
    report = await peer.transact([])
    assert await peer.close() is None
    assert await peer.close() is None
    assert peer.database_name == "music" and d.database_name == "music"
    for call in (peer.db(), peer.sync(), peer.transact([]), d.stats(CUR), db.query(CUR, [], ()),
                 report.db_after.pull(CUR, [], 1), d.datoms(CUR, "eavt", (), 0)):
        await closed(call)
    for kind, value in (("as_of", 1), ("history", None), ("since_instant", -5)):
        try:
            d.stats(View(kind, value))
            raise AssertionError("no ClosedError at the call")
        except errors.ClosedError as e:
            assert str(e) == "peer is closed"
    try:
        await peer.transact({})
    except errors.DecodeError:
        pass
run(main())
)"));
}

// The global statement makes del remove the module's own name; without it peer would be an unbound
// local. The database object d is still referenced, yet it does not keep the connection open.
TEST(Operations, DroppingTheConnectionObjectClosesItsDatabaseObjects) {
  EXPECT_TRUE(testing::run_with_module(kPrelude, R"(
async def main():
    global peer
    d = await peer.db()
    del peer
    await closed(d.stats(CUR))
run(main())
)"));
}

// The wait for entered blocks, so it runs in an executor to leave the loop free. It must finish
// before close, or the read might not have started and would fail closed. The gate is already
// taken by then, and the held read still delivers its since view: value 3, kind 2.
TEST(Operations, AReadRunningAtCloseCompletesAndACancelledOneDeliversNothing) {
  EXPECT_TRUE(testing::run_with_module(kPrelude, R"(
async def main():
    loop = asyncio.get_running_loop()
    hold_stats()
    running = db.stats(View("since", 3))
    await loop.run_in_executor(None, wait_entered)
    await peer.close()
    cancelled = db.stats(CUR)  # fails closed: the future takes the ClosedError
    await closed(cancelled)
    open_gate()
    assert await running == DbStats(3, 10, 2, 2)
run(main())
)"));
}

// Cancelling before the gate opens makes the read finish with its future already cancelled.
// Setting a result on such a future raises InvalidStateError, which run would pick up through the
// exception handler. The sleep(0) gives the loop one more turn for queued callbacks before the
// final check.
TEST(Operations, CancellingAHeldReadLeavesTheFutureCancelled) {
  EXPECT_TRUE(testing::run_with_module(kPrelude, R"(
async def main():
    loop = asyncio.get_running_loop()
    hold_stats()
    held = db.stats(CUR)
    await loop.run_in_executor(None, wait_entered)
    held.cancel()
    open_gate()
    # A later call on the same connection proves the runtime went on; the cancelled future
    # stays cancelled and the loop saw no error.
    assert await db.stats(View("as_of", 1)) == DbStats(1, 10, 2, 1)
    await asyncio.sleep(0)
    assert held.cancelled()
run(main())
)"));
}

// The loop subclass records the context handed to call_soon_threadsafe, and each thread looks up
// its own tag there. A delivery that passed no context would leave None, and the lookup would
// fail. The barrier wait sits in a finally so that a failing thread still releases the other
// instead of leaving it blocked.
TEST(Operations, ACallerContextReachesTheDeliveryAndEachLoopGetsItsOwn) {
  EXPECT_TRUE(testing::run_with_module(kPrelude, R"(
import contextvars
var = contextvars.ContextVar("var")

class Loop(asyncio.SelectorEventLoop):
    def call_soon_threadsafe(self, callback, *args, context=None):
        self.delivered_in = context
        return super().call_soon_threadsafe(callback, *args, context=context)

async def one(tag):
    var.set(tag)
    d = await peer.db()
    return threading.get_ident(), asyncio.get_running_loop().delivered_in.get(var), d

# Both threads are alive until both have their results, so their idents cannot coincide.
both_done = threading.Barrier(2)

def in_thread(tag, out):
    try:
        loop = Loop()
        out[tag] = loop.run_until_complete(one(tag))
        loop.close()
    finally:
        both_done.wait()

out = {}
threads = [threading.Thread(target=in_thread, args=(t, out)) for t in ("x", "y")]
for t in threads: t.start()
for t in threads: t.join()
assert out["x"][1] == "x" and out["y"][1] == "y", out
assert out["x"][0] != out["y"][0]
)"));
}

TEST(Operations, WithoutALoopNothingStartsAndAClosedLoopDropsTheOutcome) {
  // Held outside the Python run so that the transaction counter can still be read after the
  // snippet has ended.
  std::shared_ptr<testing::FakePeer> fake;
  // The coroutine start returns the future without awaiting it, so run_until_complete ends while
  // the transaction may still be running. The call has to be made inside a coroutine because it
  // needs a running loop, as the first part shows.
  EXPECT_TRUE(testing::run_with_module(kPrelude, R"(
try:
    peer.transact([])
    raise AssertionError("no RuntimeError")
except RuntimeError:
    pass

# A transaction whose future is never awaited still runs; its loop closes before delivery.
loop = asyncio.new_event_loop()
async def start():
    return peer.transact([[1]])
fut = loop.run_until_complete(start())
loop.close()
)",
                                       &fake));
  // The runtime finishes the call whatever became of the loop; wait for it without timing.
  while (fake->transactions.load() == 0)
    std::this_thread::yield();
}

}  // namespace
}  // namespace tavoro::python
