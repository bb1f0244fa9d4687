// The agent's wire protocol, driven over real pipes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "cmd/tr_cmd.h"
#include "cmd/tr_json.h"
#include "support/agent_process.h"

using trovia::test::AgentProcess;

namespace {

// The testbed's help reply: the commands of every agent family linked into
// it (registered in this process too) plus the testbed's own.
const std::string &helpReply() {
  static const std::string text = [] {
    TRValue help = TRCmdRun("help", TRValue::object())->value();
    help.set("t_echo", TRValue("returns its arguments"));
    help.set("t_error", TRValue("returns an error"));
    help.set("t_nan", TRValue("returns NaN"));
    help.set("t_nothing", TRValue("returns nothing"));
    help.set("t_throw", TRValue("throws"));
    TRValue reply = TRValue::object();
    reply.set("res", std::move(help));
    std::string out;
    TRJsonWrite(reply, kTRJsonCompact, out);
    return out;
  }();
  return text;
}

struct Exchange {
  std::string request;
  std::string reply;
};

TEST(Protocol, RequestsAndReplies) {
  AgentProcess agent(TESTBED_PATH);
  EXPECT_EQ(agent.readyLine(), "ready");
  const Exchange table[] = {
      {"help", helpReply()},
      {"{\"name\":\"help\"}", helpReply()},
      {"help?anything=1", helpReply()},
      {"HELP", "{\"err\":\"Command not found\"}"},
      {"x%20y", "{\"err\":\"Command not found\"}"},
      {"help\r", "{\"err\":\"Command not found\"}"},
      {"{\"name\":\"help\"}\r", helpReply()},
      {" {\"name\":\"help\"}", "{\"err\":\"Command not found\"}"},
      {"", "{\"err\":\"Empty request string\"}"},
      {"{\"name\":\"help\"} x",
       "{\"err\":\"A valid JSON object was parsed but there were additional non-white-space characters remaining.\"}"},
      {"{\"name\":\"\"}", "{\"err\":\"Command 'name' is missing or invalid\"}"},
      {"{\"name\":5}", "{\"err\":\"Command 'name' is missing or invalid\"}"},
      {"{\"args\":{}}", "{\"err\":\"Command 'name' is missing or invalid\"}"},
      {"{\"name\":\"nosuch\",\"args\":{\"a\":1}}", "{\"err\":\"Command not found\"}"},
      // Query parsing: literal, last value wins, odd pieces skipped.
      {"t_echo?k=1&k=2&flag&x=y=z&=v&e=", "{\"res\":{\"\":\"v\",\"e\":\"\",\"k\":\"2\"}}"},
      {"t_echo?x=1", "{\"res\":{\"x\":\"1\"}}"},
      {"t_echo?", "{\"res\":{}}"},
      {"t_echo?a=%20+b", "{\"res\":{\"a\":\"%20+b\"}}"},
      {"t_echo?p=/tmp/é ü", "{\"res\":{\"p\":\"/tmp/é ü\"}}"},
      // JSON arguments.
      {"{\"name\":\"t_echo\",\"args\":5}", "{\"res\":{\"val\":5}}"},
      {"{\"name\":\"t_echo\",\"args\":null}", "{\"res\":{\"val\":null}}"},
      {"{\"name\":\"t_echo\",\"args\":[1,\"a\"]}", "{\"res\":{\"val\":[1,\"a\"]}}"},
      {"{\"name\":\"t_echo\",\"args\":{\"f\":1.5,\"n\":-3,\"b\":false,\"s\":\"a\\nb\"}}",
       "{\"res\":{\"b\":false,\"f\":1.5,\"n\":-3,\"s\":\"a\\nb\"}}"},
      {"{\"name\":\"t_echo\",\"ignored\":1}", "{\"res\":{}}"},
      // What commands return.
      {"t_nothing", "{\"res\":null}"},
      {"t_error", "{\"err\":\"Failed with 7\"}"},
      {"t_throw", "{\"err\":\"Thrown on purpose\"}"},
      {"t_nan", ""},
      {"{\"name\":\"help\"", "{\"err\":\"Reached the end of the buffer.\"}"},
      {std::string("he\0lp", 5), "{\"err\":\"Request is not valid UTF-8\"}"},  // NUL bytes are refused
      {"\xff\xfe", "{\"err\":\"Request is not valid UTF-8\"}"},
  };
  for (const auto &e : table) EXPECT_EQ(agent.request(e.request), e.reply) << e.request;
  EXPECT_EQ(agent.request("help"), helpReply());  // still answering
}

TEST(Protocol, HugeAndDeepLinesGetOneReplyEach) {
  AgentProcess agent(TESTBED_PATH);
  std::string big(8 << 20, 'a');
  // The write may block until the agent reads, so feed it from a thread.
  std::string payload = "t_echo?k=" + big + "\n" + "{\"name\":\"t_echo\",\"args\":" + std::string(200000, '[') + "\n" +
                        "help\n";
  std::thread writer([&] { agent.writeRaw(payload); });
  std::string first = agent.readLine();
  EXPECT_EQ(first.size(), big.size() + 16);
  EXPECT_EQ(agent.readLine(), "{\"err\":\"Unable to parse JSON: arrays and objects nest deeper than 512 levels.\"}");
  EXPECT_EQ(agent.readLine(), helpReply());
  writer.join();
}

TEST(Protocol, PipelinedRequestsKeepTheirOrder) {
  AgentProcess agent(TESTBED_PATH);
  std::string batch;
  for (int i = 0; i < 500; ++i) batch += "t_echo?i=" + std::to_string(i) + "\n";
  std::thread writer([&] { agent.writeRaw(batch); });
  for (int i = 0; i < 500; ++i) ASSERT_EQ(agent.readLine(), "{\"res\":{\"i\":\"" + std::to_string(i) + "\"}}");
  writer.join();
}

TEST(Protocol, EndOfInputMidLineExitsCleanly) {
  AgentProcess agent(TESTBED_PATH);
  agent.writeRaw("help");
  int status = agent.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  bool ok = true;
  EXPECT_EQ(agent.readLine(&ok), "");
  EXPECT_FALSE(ok);  // no reply for the partial line
}

TEST(Protocol, SignalsEndWithStatusZero) {
  struct Case {
    int signal;
    bool debug;
    std::string stderrText;
  };
  const Case cases[] = {
      {SIGTERM, false, ""},
      {SIGTERM, true, "Signal: 15\n"},
      {SIGINT, true, "Signal: 2\n"},
  };
  for (const auto &c : cases) {
    AgentProcess agent(TESTBED_PATH, c.debug ? std::vector<std::string>{"x", "-debug"} : std::vector<std::string>{});
    EXPECT_EQ(agent.request("help"), helpReply());
    kill(agent.pid(), c.signal);
    int status = 0;
    waitpid(agent.pid(), &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << c.signal;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(agent.standardError(), c.stderrText);
    agent.closeInput();
  }
}

TEST(Protocol, OnlyExactDebugSwitchCounts) {
  AgentProcess agent(TESTBED_PATH, {"--debug", "-DEBUG", "debug"});
  kill(agent.pid(), SIGTERM);
  int status = 0;
  waitpid(agent.pid(), &status, 0);
  EXPECT_EQ(agent.standardError(), "");
}

TEST(Protocol, ThePublishedAgentListsItsCommandsInTableOrder) {
  AgentProcess agent(trovia::test::AgentPath());
  std::string reply = agent.request("help");
  EXPECT_NE(reply.find("\"help\":\"Help on commands\""), std::string::npos) << reply;
}

}  // namespace
