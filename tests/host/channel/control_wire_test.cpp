// The reply line as the daemon writes it and as its clients read it.
#include "channel/control_wire.hpp"

#include "support/test_support.hpp"

namespace {

using kestrune::json::Value;
using remote::ControlFailure;
using remote::ControlResult;

// Covers both halves of an outcome: results, including a plain null, and failures given as text or
// as code, message and optional data. The id goes in as the text "7" and is checked as the number
// 7.
TEST(ControlWire, every_outcome_written_reads_back_as_it_was) {
  const ControlResult outcomes[] = {
      Value{{"b", 1}, {"a", Value::array({nullptr, "x"})}},
      Value(nullptr),
      std::unexpected(ControlFailure::message("Service is reloading")),
      std::unexpected(ControlFailure::rpc(rpc::RpcFailure{1014, "blocked", Value{{"reason", "coexisting"}}})),
      std::unexpected(ControlFailure::rpc(rpc::RpcFailure{-32601, "no such method", std::nullopt})),
  };
  for (const ControlResult& outcome : outcomes) {
    const std::string line = remote::reply_line("7", outcome);
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(remote::parse_reply_line(line, 7), outcome) << line;
    // An expected id of 8 turns a good result and an error reply alike into the same mismatch
    // failure, so the id outranks what the line says.
    EXPECT_EQ(remote::parse_reply_line(line, 8), std::unexpected(ControlFailure::message("control response ID mismatch")))
        << line;
  }
}

TEST(ControlWire, a_reply_line_keeps_the_id_text_and_sorts_its_keys) {
  EXPECT_EQ(remote::reply_line("1E2", Value{{"z", 1}, {"a", 2}}), "{\"id\":1E2,\"result\":{\"a\":2,\"z\":1}}\n");
  EXPECT_EQ(remote::reply_line(remote::null_id, std::unexpected(ControlFailure::message("request too large"))),
            "{\"error\":\"request too large\",\"id\":null}\n");
  // The request is built from the parsed value and its raw line together. The id comes back as
  // "-0", the sender's own spelling, which a number read and printed again need not keep.
  const std::string line = R"({"id":-0,"method":"ping","params":null})";
  const auto request = remote::ControlRequest::of(Value::parse(line), line);
  EXPECT_EQ(request.id, "-0");
  EXPECT_EQ(request.method, "ping");
  EXPECT_EQ(request.params, nullptr);
  EXPECT_EQ(remote::request_line(3, "status", Value::object()), "{\"id\":3,\"method\":\"status\",\"params\":{}}\n");
}

}  // namespace
