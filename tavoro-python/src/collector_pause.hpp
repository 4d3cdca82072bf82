// Keeping the interpreter's cyclic garbage collector from running while a result is built.
//
// Building a result makes containers by the thousand, and the collector counts every one: left
// on, it runs again and again while the result grows, each later run walking more of it, so a
// large answer spends most of its conversion in collections that can find nothing (a result
// being built holds no garbage). Paused, it looks at the finished result once, when it next runs.
#pragma once

namespace tavoro::python {

// A pause of the collector for the lifetime of the object. The collector's switch is the
// interpreter's own, so pauses are counted: the first one turns the collector off when it was on,
// and the last one to end (on whichever thread) turns it on again only when the first one found
// it on and it is still off. Python code that turns it on meanwhile (gc.enable) is left as it
// is; one that turns it off meanwhile (gc.disable, while it is off already) is undone when the
// last pause ends. Nesting and pauses on several threads at once are fine.
// REQUIRES: the interpreter lock is held when a pause begins and when it ends.
class CollectorPause {
 public:
  CollectorPause() noexcept;
  ~CollectorPause();
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;
};

}  // namespace tavoro::python
