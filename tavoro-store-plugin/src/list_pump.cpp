#include "list_pump.hpp"

#include <stdexcept>
#include <utility>
#include <vector>

#include "future_driver.hpp"
#include "plugin_operation.hpp"
#include "plugin_result.hpp"
#include "tavoro/core/message.hpp"
#include "tavoro/runtime/bounded_channel.hpp"
#include "tavoro/runtime/task.hpp"

namespace tavoro::store_plugin {
namespace {

using Sender = runtime::ChannelSender<store::BlobIdItem>;

// Owns the cursor for the task's whole life, whichever way it ends (also when the task is
// destroyed before it ever ran).
class HeldCursor {
 public:
  explicit HeldCursor(tavoro_list_cursor cursor) : cursor_(cursor) {}
  HeldCursor(HeldCursor&& other) noexcept : cursor_(std::exchange(other.cursor_, {})) {}
  HeldCursor& operator=(HeldCursor&&) = delete;
  ~HeldCursor() { drop_plugin_object(cursor_); }
  [[nodiscard]] const tavoro_list_cursor& get() const { return cursor_; }

 private:
  tavoro_list_cursor cursor_;
};

store::BlobIdItem listed_item(const std::string& kind, const std::string& text) {
  if (std::optional<store::BlobId> id = store::parse_blob_id(text)) return *id;
  return std::unexpected(
      backend_failed(kind, core::render_message("plugin listed invalid blob id {}", text)));
}

// One call of next: the batch, or the failure text.
asio::awaitable<std::expected<std::vector<std::string>, std::string>> next_batch(
    const tavoro_list_cursor& cursor) {
  tavoro_result_text_list result =
      co_await drive_future<tavoro_future_text_list, tavoro_result_text_list>([&cursor] {
        return plugin_operation(cursor.vtable, &tavoro_list_cursor_vtable::next, "ListCursor",
                                "next")(cursor.obj, kListBatch);
      });
  if (std::optional<std::string> failure = take_failure(result)) {
    co_return std::unexpected(std::move(*failure));
  }
  co_return take_text_list(result.u.ok);
}

asio::awaitable<void> pump(HeldCursor cursor, Sender sender, std::string kind) {
  for (;;) {
    std::expected<std::vector<std::string>, std::string> batch;
    try {
      batch = co_await next_batch(cursor.get());
    } catch (const std::logic_error& broken) {
      // Nobody awaits this task, so a broken plugin future would otherwise end the listing as if
      // it were complete; the reader learns of it as the last item instead.
      batch = std::unexpected(std::string(broken.what()));
    }
    if (!batch) {
      co_await sender.send(std::unexpected(backend_failed(kind, std::move(batch.error()))));
      co_return;
    }
    if (batch->empty()) co_return;
    for (const std::string& text : *batch) {
      if (!co_await sender.send(listed_item(kind, text))) co_return;
    }
  }
}

}  // namespace

store::BlobIdStream pump_list_cursor(tavoro_list_cursor cursor, std::string kind) {
  auto [sender, receiver] = runtime::make_bounded_channel<store::BlobIdItem>(kListBatch);
  runtime::spawn(pump(HeldCursor(cursor), std::move(sender), std::move(kind)));
  return store::BlobIdStream::of_channel(std::move(receiver));
}

}  // namespace tavoro::store_plugin
