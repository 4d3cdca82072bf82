/*
 * Supplies a Sleeper that waits on the runtime timer, with overlong durations capped by
 * Duration::to_chrono.
 */
#include "tavoro/peer/sleeper.hpp"

#include "tavoro/runtime/timer.hpp"

namespace tavoro::peer {
namespace {

class TimerSleeper final : public Sleeper {
 public:
  asio::awaitable<void> sleep(Duration duration) override {
    co_await runtime::sleep_for(duration.to_chrono());
  }
};

}  // namespace

SharedSleeper timer_sleeper() {
  return std::make_shared<TimerSleeper>();
}

}  // namespace tavoro::peer
