// The MCP server driven through raw lines, each reply compared byte for byte,
// both as quorvandel-mcp and as `quorvandel mcp`.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "process.h"
#include "serving_forms.h"

namespace {

using qv::front::testing::Child;
using qv::front::testing::Finished;
using qv::front::testing::Launch;

using qv::mcp::testing::Form;
using qv::mcp::testing::forms;
using qv::mcp::testing::kInit;
using qv::mcp::testing::kInitialized;
// Answers kInit, hence id 0. It has no line feed of its own, so expected outputs add one.
const std::string kInitReply =
    R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"quorvandel","version":"2.2.0"},"instructions":"quorvandel is an embedded SQL database that speaks SQLite's dialect, with full-text and vector search built in. Call quorvandel_tables to see what is there, quorvandel_describe before writing SQL against a table you did not create, quorvandel_query to read and quorvandel_exec to write. If a call comes back with status 'unsupported', that construct is not built yet - it is not a mistake in your SQL, and rewording it will not help."}})";

// `id` is put in as raw JSON: 3 for a number, "null" for none, and a text id needs its own quotes.
// `message` is not escaped.
std::string error_line(const std::string& id, int code, const std::string& message) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":)" + std::to_string(code) + R"(,"message":")" +
         message + "\"}}\n";
}

// The last line gets its line feed too; a test that wants an unfinished last line adds it after
// this text.
std::string lines(const std::vector<std::string>& each) {
  std::string out;
  for (const std::string& line : each) out += line + "\n";
  return out;
}

Launch launch_of(const Form& form, std::vector<std::string> args, std::string input) {
  Launch launch;
  launch.program = form.program;
  launch.args = form.words;
  launch.args.insert(launch.args.end(), args.begin(), args.end());
  launch.input = std::move(input);
  launch.unset = {"QUORVANDEL_DB", "QUORVANDEL_KEY", "QUORVANDEL_KEY_FILE"};
  return launch;
}

// All input is handed over at once and then ends, so the server runs to its own end and `out`
// holds every reply.
Finished serve(const Form& form, const std::string& input, std::vector<std::string> args = {}) {
  return qv::front::testing::run(launch_of(form, std::move(args), input));
}

// A query whose one value is `pad` x's, answered as a text table.
std::string padded_query(const std::string& id, std::size_t pad) {
  // In SQLite's printf the precision of %c is a repeat count, so a few digits in the request make
  // a reply of any size. `id` goes in as raw JSON digits.
  return R"({"jsonrpc":"2.0","id":)" + id +
         R"(,"method":"tools/call","params":{"name":"quorvandel_query","arguments":{"sql":"SELECT printf('%.*c', )" +
         std::to_string(pad) + R"(, 'x') AS v"}}})";
}

// Lengths leave out the line feed, and text after the last one is not counted: "ab\nc\n" gives 2
// and 1.
std::vector<std::size_t> line_lengths(const std::string& out) {
  std::vector<std::size_t> lengths;
  std::size_t start = 0;
  for (std::size_t end = out.find('\n'); end != std::string::npos; end = out.find('\n', start = end + 1))
    lengths.push_back(end - start);
  return lengths;
}

class Lines : public ::testing::TestWithParam<Form> {};

// Every case runs in a server of its own, already initialized, so no case can depend on what
// another one sent.
TEST_P(Lines, RequestChecksAndIdsAnswerExactly) {
  struct Case {
    std::string line;
    std::string reply;  // the whole output for the line, after initialization
  };
  // Ids come back as they were written (7.0 stays 7.0), and the first of two ids counts. A ping or
  // unknown method without an id gets no reply. Wrong params are answered with a null id although
  // the request had one. The empty object lacks both 'jsonrpc' and 'method' and hears about
  // 'jsonrpc', so that check comes first. The last four lines hold nothing but blanks, two of them
  // multi-byte, and are passed over.
  const std::vector<Case> cases{
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"result":{}})" "\n"},
      {R"({"jsonrpc":"2.0","id":"7","method":"ping"})", R"({"jsonrpc":"2.0","id":"7","result":{}})" "\n"},
      {R"({"jsonrpc":"2.0","id":7.0,"method":"ping"})", R"({"jsonrpc":"2.0","id":7.0,"result":{}})" "\n"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})" "\n"},
      {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"ping"})", R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n"},
      {R"({"jsonrpc":"2.0","method":"ping"})", ""},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})",
       error_line("null", -32600, "a request id must be a string, number, or null.")},
      {R"({"jsonrpc":"2.0","id":3})", error_line("3", -32600, "a request needs a 'method'.")},
      {R"({"id":3,"method":"ping"})", error_line("3", -32600, "'jsonrpc' must be '2.0'.")},
      {R"({})", error_line("null", -32600, "'jsonrpc' must be '2.0'.")},
      {R"([1,2])", error_line("null", -32600, "a request must be an object.")},
      {R"({"jsonrpc":"2.0","id":4,"method":"ping","params":null})",
       error_line("null", -32600, "request params must be an object or array.")},
      {R"({"jsonrpc":"2.0","id":4,"method":"ping","params":3})",
       error_line("null", -32600, "request params must be an object or array.")},
      {R"({"jsonrpc":"2.0","id":5,"method":"Tools/List"})", error_line("5", -32601, "this server has no 'Tools/List' method.")},
      {R"({"jsonrpc":"2.0","method":"nothing/here"})", ""},
      {R"({"jsonrpc":"2.0","id":6,"method":"initialize","params":{}})",
       error_line("6", -32600, "initialize was already completed.")},
      {R"({"jsonrpc":"2.0","id":8,"method":"notifications/initialized"})",
       error_line("8", -32602, "notifications/initialized must follow initialize.")},
      {"   \t", ""},
      {"\r", ""},
      {"\xE3\x80\x80\xE3\x80\x80", ""},
      {"\xC2\xA0", ""},
  };
  for (const Case& c : cases) {
    const Finished done = serve(GetParam(), lines({kInit, kInitialized, c.line}));
    // The whole output is compared, so a reply where none is due fails the case as well.
    EXPECT_EQ(done.out, kInitReply + "\n" + c.reply) << c.line;
    EXPECT_EQ(done.status, 0) << c.line << "\n" << done.err;
  }
}

// Covers the three states of a session: before initialize, between initialize and its
// notification, and ready.
TEST_P(Lines, InitializationOrder) {
  struct Case {
    std::vector<std::string> input;
    std::string out;
  };
  const std::string too_early = "MCP initialization must complete before this method is used.";
  // Before initialization even a ping without an id is answered, with a null id, unlike later on.
  // An early notifications/initialized does not open the session: without an id it passes
  // silently, with one it is an error. A refused initialize does not use up the handshake, so the
  // kInit sent after it still succeeds.
  const std::vector<Case> cases{
      {{R"({"jsonrpc":"2.0","id":1,"method":"ping"})"}, error_line("1", -32002, too_early)},
      {{R"({"jsonrpc":"2.0","method":"ping"})"}, error_line("null", -32002, too_early)},
      {{kInit, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"}, kInitReply + "\n" + error_line("2", -32002, too_early)},
      // Accepted with an id, and not answered.
      {{kInit, R"({"jsonrpc":"2.0","id":9,"method":"notifications/initialized"})",
        R"({"jsonrpc":"2.0","id":3,"method":"ping"})"},
       kInitReply + "\n" + R"({"jsonrpc":"2.0","id":3,"result":{}})" "\n"},
      {{kInitialized, R"({"jsonrpc":"2.0","id":4,"method":"notifications/initialized"})"},
       error_line("4", -32602, "notifications/initialized must follow initialize.")},
      {{R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"}, error_line("1", -32602, "initialize params must be an object.")},
      {{R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1","capabilities":{}}})"},
       error_line("1", -32602, "initialize needs 'clientInfo'.")},
      {{R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,"capabilities":{},"clientInfo":{}}})",
        kInit},
       error_line("1", -32602, "'protocolVersion' has to be text.") + kInitReply + "\n"},
      {{"{\"jsonrpc\":\"2.0\",\"id\":1,"}, error_line("null", -32700, "")},
  };
  for (const Case& c : cases) {
    const Finished done = serve(GetParam(), lines(c.input));
    // The parser's own wording is not fixed here: for this code only the start of the reply is
    // compared, and the empty message in the table is never used.
    if (c.out.find("-32700") != std::string::npos) {
      EXPECT_TRUE(done.out.starts_with(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":")")) << done.out;
    } else {
      EXPECT_EQ(done.out, c.out) << c.input.back();
    }
    EXPECT_EQ(done.status, 0);
  }
}

// A cancellation is remembered under its request id and refuses a request that comes after it,
// even one sent much later in the input.
TEST_P(Lines, CancellationMarksBeforeTheRequest) {
  const std::string ping9 = R"({"jsonrpc":"2.0","id":9,"method":"ping"})";
  const std::string cancelled9 = error_line("9", -32800, "this request was cancelled.");
  const std::string pong9 = R"({"jsonrpc":"2.0","id":9,"result":{})" "}\n";
  struct Case {
    std::vector<std::string> input;
    std::string out;
  };
  // In the first case the mark is made before kInit with the text "9", and it stops the first ping
  // with the number 9; the second ping is answered because the mark is used up. In the second case
  // 9 and 9.0 make two marks, and the cancellation carrying id 77 gets no reply. There {"id":9}
  // has neither 'jsonrpc' nor 'method' and is still reported as cancelled, so marks are looked up
  // before the request is checked.
  const std::vector<Case> cases{
      // Text and number ids share a key; the mark goes with the first request.
      {{R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"9"}})", kInit, kInitialized, ping9, ping9},
       kInitReply + "\n" + cancelled9 + pong9},
      // Two marks refuse two requests, before initialization too and without jsonrpc.
      {{R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":9}})",
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":9.0},"id":77})", R"({"id":9})",
        R"({"id":9,"method":"ping"})"},
       cancelled9 + cancelled9},
      // The empty key: no params, or no requestId.
      {{R"({"jsonrpc":"2.0","method":"notifications/cancelled"})", R"({"jsonrpc":"2.0","id":"","method":"ping"})"},
       error_line("\"\"", -32800, "this request was cancelled.")},
      // Not JSON: it reaches the loop as a parse error.
      {{R"({"method":"notifications/cancelled")"}, ""},
  };
  for (const Case& c : cases) {
    const Finished done = serve(GetParam(), lines(c.input));
    // An empty `out` stands for a parse error with any wording, not for silence.
    if (c.out.empty()) {
      EXPECT_TRUE(done.out.starts_with(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,)")) << done.out;
    } else {
      EXPECT_EQ(done.out, c.out) << c.input.front();
    }
  }
}

TEST_P(Lines, LineLimitAndInputEnds) {
  const std::string ping1 = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string ping2 = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
  const std::string pong1 = R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n";
  const std::string pong2 = R"({"jsonrpc":"2.0","id":2,"result":{}})" "\n";
  const std::string head = kInitReply + "\n";
  // A request padded with blanks to an exact length.
  const auto of_length = [](std::string request, std::size_t bytes) {
    // The blanks go in before the closing brace, so the line stays valid JSON. `bytes` must not be
    // smaller than the request, or the unsigned subtraction wraps.
    request.insert(request.size() - 1, bytes - request.size(), ' ');
    return request;
  };
  {
    // Exactly 1048576 bytes, without the line feed, are still accepted, and the connection goes on
    // to the next request.
    const Finished done = serve(GetParam(), lines({kInit, kInitialized, of_length(ping1, 1048576), ping2}));
    EXPECT_EQ(done.out, head + pong1 + pong2);
  }
  {
    // One byte more ends the session. Requests read before it are answered first, the error has a
    // null id because the line is not read as a request, and the ping after it gets no reply. The
    // exit status is still 0.
    const Finished done = serve(GetParam(), lines({kInit, kInitialized, ping1, ping2, of_length(ping1, 1048577), ping2}));
    EXPECT_EQ(done.out, head + pong1 + pong2 +
                            error_line("null", -32600,
                                       "a request may not be longer than 1048576 bytes, and this connection has sent one "
                                       "that is."));
    EXPECT_EQ(done.status, 0);
  }
  {
    // The last line without a line feed; 0xFF inside a string is no reason to refuse.
    const Finished done = serve(GetParam(), lines({kInit, kInitialized}) +
                                                R"({"jsonrpc":"2.0","id":"a)" "\xFF" R"(","method":"ping"})");
    // The unfinished last line is answered like any other. The byte that is not valid UTF-8 comes
    // back as the three bytes of the replacement character.
    EXPECT_EQ(done.out, head + R"({"jsonrpc":"2.0","id":"a)" "\xEF\xBF\xBD" R"(","result":{}})" "\n");
  }
}

TEST_P(Lines, ReplySizeLimit) {
  // The reply grows by the same bytes for each x; two sizes give the rule,
  // and the id's digits make up the rest of the exact length.
  const Finished probe =
      serve(GetParam(), lines({kInit, kInitialized, padded_query("1", 1000), padded_query("1", 2000)}));
  const std::vector<std::size_t> probed = line_lengths(probe.out);
  ASSERT_EQ(probed.size(), 3u) << probe.out << probe.err;
  // The two replies differ only by 1000 x's, as both ids have one digit, so the rest of the reply
  // cancels out.
  const std::size_t per_x = (probed[2] - probed[1]) / 1000;
  ASSERT_GT(per_x, 0u);
  // What is left is the fixed part of a reply, which holds for any id and any number of x's.
  const std::size_t base = probed[1] - 1000 * per_x - 1;  // without the one-digit id
  const auto of_size = [&](std::size_t bytes) {
    // One byte is kept back so that the id has at least one digit. With base 100, per_x 2 and 1000
    // bytes wanted, pad is 899 / 2 = 449 and extra is 1000 - 100 - 898 = 2, so the id is 10.
    const std::size_t pad = (bytes - base - 1) / per_x;
    const std::size_t extra = bytes - base - pad * per_x;  // the id's digits
    // The id is a 1 followed by zeros, because a JSON number may not begin with 0. It is returned
    // too, since the expected error has to repeat it.
    return std::pair(padded_query("1" + std::string(extra - 1, '0'), pad), "1" + std::string(extra - 1, '0'));
  };
  const auto [fits, fits_id] = of_size(8388608);
  const auto [over, over_id] = of_size(8388609);
  const Finished done = serve(GetParam(), lines({kInit, kInitialized, fits, over}));
  const std::vector<std::size_t> got = line_lengths(done.out);
  ASSERT_EQ(got.size(), 3u) << done.err;
  // The limit counts the reply without its line feed, and a reply of exactly that size is sent.
  EXPECT_EQ(got[1], 8388608u);
  // got[2] leaves out the line feed, so one more byte is taken to cut out the whole last line. The
  // error takes the place of the oversized reply and keeps that request's id.
  EXPECT_EQ(done.out.substr(done.out.size() - got[2] - 1),
            error_line(over_id, -32603,
                       "this answer would have been 8388609 bytes, past the 8388608 a reply may hold. Ask for fewer "
                       "rows or fewer columns."));
}

// A single initialize is enough, since its reply is the first thing the server tries to write.
// Both programs report the failure under the same prefix.
TEST_P(Lines, ClosedOutputEndsWithStatusOne) {
  Launch launch = launch_of(GetParam(), {}, lines({kInit}));
  launch.close_stdout = true;
  const Finished done = qv::front::testing::run(launch);
  EXPECT_EQ(done.status, 1);
  EXPECT_TRUE(done.err.starts_with("quorvandel-mcp: ")) << done.err;
}

// The input ends right behind three tool calls. Their replies must still all come out, in the
// order of the requests, before the server exits with 0.
TEST_P(Lines, QueuedRequestsAreAnsweredAtTheEnd) {
  std::vector<std::string> input{kInit, kInitialized};
  std::string expected = kInitReply + "\n";
  for (int i = 1; i <= 3; ++i) {
    input.push_back(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                    R"(,"method":"tools/call","params":{"name":"query","arguments":{"sql":"SELECT )" +
                    std::to_string(i) + R"( AS n"}}})");
    // Inside the raw strings \n is the two-character JSON escape of the text table; only the
    // separate "\n" at the end is a real line feed.
    expected += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                R"(,"result":{"content":[{"type":"text","text":"n\n-\n)" + std::to_string(i) +
                R"("}],"isError":false}})" "\n";
  }
  const Finished done = serve(GetParam(), lines(input));
  EXPECT_EQ(done.out, expected);
  EXPECT_EQ(done.status, 0);
}

INSTANTIATE_TEST_SUITE_P(BothPrograms, Lines, ::testing::ValuesIn(forms()), qv::mcp::testing::form_name);

}  // namespace
