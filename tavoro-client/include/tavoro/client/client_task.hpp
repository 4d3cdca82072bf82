// The future every asynchronous backend operation returns.
#pragma once

#include <expected>

#include <asio/awaitable.hpp>

#include "tavoro/client/client_error.hpp"

namespace tavoro::client {

// A lazy, movable future owned by the caller: it holds the operation's arguments by value and
// refers to the backend it was taken from, so the caller keeps that backend alive until the
// future has completed or been dropped. Dropping an unfinished one abandons the operation at its
// current suspension point; nothing is rolled back and a request already sent is not withdrawn.
template <typename T>
using ClientTask = asio::awaitable<std::expected<T, ClientError>>;

}  // namespace tavoro::client
