/*
 * Covers queries at two levels: putting streamed chunks together into one result, tested without a
 * connection, and whole calls against a scripted server. A call sends its view, query, arguments
 * and fuel, gathers the chunks and hands them to the assembly. Transport failures surface as a
 * gRPC status, while a chunk that arrives but has unusable rows surfaces as a Decode error. The
 * last test checks that dropping a running query also ends it on the server.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote_fixture.hpp"
#include "tavoro/client/remote/query_assembly.hpp"
#include "tavoro/runtime/task.hpp"

namespace tavoro::client {
namespace {

using query::QueryShape;
using testing::edn;
using testing::finish;
using testing::send_query_chunk;

// The shape is a plain int so that tests can pass numbers such as 9 that name no known shape.
v1::QueryResultChunk chunk(int shape, std::string rows, bool last = false) {
  v1::QueryResultChunk c;
  c.set_shape(static_cast<v1::ResultShape>(shape));
  c.set_rows(std::move(rows));
  c.set_last(last);
  return c;
}

TEST(AssembleQueryResult, Cases) {
  struct Case {
    const char* name;
    std::vector<v1::QueryResultChunk> chunks;
    QueryShape shape;
    std::string result;  // EDN text, or the failure's text
  };
  // The first chunk decides the shape: 2 is a collection, 3 a tuple, 4 a scalar, and 1, 0, 9 or no
  // chunk at all a relation. In "relation concatenates" the second chunk says 4, yet its three
  // rows join the first two to make five. A scalar takes its value from the first chunk and leaves
  // the rest undecoded, so the \xff there does no harm. The last flag does not stop the joining,
  // and one bad chunk fails the whole relation or collection.
  const Case cases[] = {
      {"no chunk", {}, QueryShape::Relation, "[]"},
      {"scalar ignores the rest",
       {chunk(4, wire("42")), chunk(1, "\xff"), chunk(4, wire("7"))},
       QueryShape::Scalar,
       "42"},
      {"tuple is not flattened", {chunk(3, wire("[1 \"a\"]"))}, QueryShape::Tuple, "[1 \"a\"]"},
      {"relation concatenates",
       {chunk(1, wire("[[1] [2]]")), chunk(4, wire("[[3] [4] [5]]"))},
       QueryShape::Relation,
       "[[1] [2] [3] [4] [5]]"},
      {"collection concatenates",
       {chunk(2, wire("[:a]")), chunk(2, wire("[:b]"))},
       QueryShape::Collection,
       "[:a :b]"},
      {"unknown shape is a relation",
       {chunk(9, wire("[[1]]")), chunk(9, wire("[[2]]"))},
       QueryShape::Relation,
       "[[1] [2]]"},
      {"unspecified shape is a relation", {chunk(0, wire("[[1]]"))}, QueryShape::Relation, "[[1]]"},
      {"chunk after last",
       {chunk(1, wire("[[1]]"), true), chunk(1, wire("[[2]]"))},
       QueryShape::Relation,
       "[[1] [2]]"},
      {"map chunk",
       {chunk(2, wire("[:a]")), chunk(2, wire("{:a 1}"))},
       QueryShape::Collection,
       "bad result chunk {:a 1}"},
      {"undecodable rows",
       {chunk(1, wire("[[1]]")), chunk(1, "\xa1\x05")},
       QueryShape::Relation,
       "truncated wire payload"},
      {"undecodable scalar", {chunk(4, "")}, QueryShape::Scalar, "truncated wire payload"},
  };
  for (const auto& c : cases) {
    // The shape is known even when the rows cannot be decoded, so it is checked for the failing
    // cases too.
    EXPECT_EQ(streamed_result_shape(c.chunks), c.shape) << c.name;
    auto value = assemble_query_result(c.chunks);
    // Success and failure are both reduced to text, which lets one column of the table hold
    // either.
    EXPECT_EQ(value ? core::edn_to_string(*value) : value.error(), c.result) << c.name;
  }
}

TEST(RemoteDbQuery, RequestAndResult) {
  RemoteFixture fixture;
  fixture.server.query(
      {{send_query_chunk(2, wire("[1 2]")), send_query_chunk(2, wire("[3]"), true)}});
  const auto q = edn("[:find [?e ...] :in $ ?x :where [?e :a ?x]]");
  // Only "x" is passed for ?x; the database behind $ travels as the request's single view and is
  // not part of the arguments.
  auto result = run(fixture.db().query(ViewSelector::history(), q, {edn("\"x\"")}, 5));
  ASSERT_TRUE(result) << display_client_error(result.error());
  EXPECT_EQ(core::edn_to_string(result->value), "[1 2 3]");
  EXPECT_EQ(result->shape, QueryShape::Collection);
  v1::QueryRequest request;
  ASSERT_TRUE(request.ParseFromString(fixture.server.calls().back().request));
  EXPECT_EQ(fixture.server.calls().back().method, testing::kPeerQueryMethod);
  ASSERT_EQ(request.views_size(), 1);
  EXPECT_EQ(request.views(0).SerializeAsString(),
            remote_database_view("db", ViewSelector::history()).SerializeAsString());
  EXPECT_EQ(request.query(), wire_bytes(q));
  EXPECT_EQ(request.args(), wire("[\"x\"]"));
  EXPECT_EQ(request.fuel(), 5U);
}

TEST(RemoteDbQuery, NoArgumentsAndNoFuel) {
  RemoteFixture fixture;
  fixture.server.query({{}});
  const auto q = edn("[:find ?e :where [?e :a]]");
  // An absent fuel and a fuel of 0 must produce the same request bytes. Both calls run on the one
  // empty script set above, and a stream without chunks reads as an empty relation.
  for (auto fuel : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{0}}) {
    auto result = run(fixture.db().query(ViewSelector::current(), q, {}, fuel));
    ASSERT_TRUE(result);
    EXPECT_EQ(core::edn_to_string(result->value), "[]");
    EXPECT_EQ(result->shape, QueryShape::Relation);
  }
  const auto calls = fixture.server.calls();
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[0].request, calls[1].request) << "a limit of 0 is sent as no limit";
  v1::QueryRequest request;
  ASSERT_TRUE(request.ParseFromString(calls[0].request));
  EXPECT_EQ(request.args(), wire("[]"));
}

TEST(RemoteDbQuery, StreamFailures) {
  RemoteFixture fixture;
  struct Case {
    const char* name;
    testing::Script script;
    std::uint32_t code;
  };
  // The codes are gRPC numbers: 3 INVALID_ARGUMENT, 14 UNAVAILABLE, 13 INTERNAL and 11
  // OUT_OF_RANGE. The last two scripts name no status themselves: bytes that do not parse as a
  // chunk yield 13, and a chunk with 5 MiB of rows, too large to be accepted, yields 11. In the
  // second case the rows already received are dropped in favour of the status.
  const Case cases[] = {
      {"refused", {finish(grpc::StatusCode::INVALID_ARGUMENT, "bad query")}, 3},
      {"status after chunks",
       {send_query_chunk(1, wire("[[1]]")), finish(grpc::StatusCode::UNAVAILABLE, "gone")},
       14},
      {"undecodable chunk", {send_query_chunk(1, wire("[[1]]")), testing::send_bytes("\xff")}, 13},
      {"oversized chunk", {send_query_chunk(1, std::string(5 << 20, 'x'))}, 11},
  };
  for (const auto& c : cases) {
    fixture.server.query({c.script});
    EXPECT_EQ(status_of(run(fixture.db().query(ViewSelector::current(), edn("[:find ?e]"), {},
                                               std::nullopt)))
                  .code,
              c.code)
        << c.name;
  }
  // The connection serves the next call normally.
  fixture.server.query({{send_query_chunk(4, wire("42"))}});
  auto next = run(fixture.db().query(ViewSelector::current(), edn("[:find ?e .]"), {}, 1));
  ASSERT_TRUE(next);
  EXPECT_EQ(core::edn_to_string(next->value), "42");
  // Decode failures of the assembly are Decode errors.
  fixture.server.query({{send_query_chunk(1, wire("{:a 1}"))}});
  // The chunk itself parses, so the call succeeds at the gRPC level and the error arises only when
  // the rows are put together.
  auto bad = run(fixture.db().query(ViewSelector::current(), edn("[:find ?e]"), {}, 1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ClientError::Kind::Decode);
  EXPECT_EQ(display_client_error(bad.error()), "bad result chunk {:a 1}");
}

TEST(RemoteDbQuery, AbandonedQueryCancelsTheCall) {
  RemoteFixture fixture;
  // The script ends in hold() so that the query is still waiting when the task is aborted.
  fixture.server.query({{send_query_chunk(1, wire("[[1]]")), testing::hold()}});
  auto db = fixture.client->remote_db();
  // The backend is a parameter and not a capture because parameters are copied into the
  // coroutine's frame, while the lambda is a temporary that is destroyed at the end of this
  // statement.
  auto task = runtime::spawn([](std::shared_ptr<const RemoteDb> backend) -> asio::awaitable<void> {
    auto pending = backend->query(ViewSelector::current(), edn("[:find ?e]"), {}, std::nullopt);
    (void)co_await std::move(pending);
  }(db));
  // Without this wait the abort could come before the call reached the server, and there would be
  // nothing to cancel.
  ASSERT_TRUE(fixture.server.server().wait_for([](const auto& calls) { return !calls.empty(); }));
  task.abort();
  // The cancellation reaches the server some time after abort() returns, so the test waits for it
  // instead of checking once.
  EXPECT_TRUE(fixture.server.server().wait_for(
      [](const auto& calls) { return calls.size() == 1 && calls[0].cancelled; }));
}

}  // namespace
}  // namespace tavoro::client
