// The agent's wire protocol, driven over real pipes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "support/agent_process.h"

using trovia::test::AgentProcess;

namespace {

// The testbed's help reply: the agent's own commands plus the test ones.
// Compact replies list keys in ascending order.
std::string helpReply(AgentProcess &agent) {
  // The reply is taken from the agent and only searched for the entries the tests rely on, so a
  // new agent command does not break the callers. They compare later replies with the returned
  // text. The last fragment includes the closing braces, so t_throw has to be the final key.
  std::string reply = agent.request("help");
  for (const char *entry : {"{\"res\":{", "\"help\":\"Help on commands\"", "\"t_echo\":\"returns its arguments\"",
                            "\"t_error\":\"returns an error\"", "\"t_nan\":\"returns NaN\"",
                            "\"t_nothing\":\"returns nothing\"", "\"t_throw\":\"throws\"}}"})
    EXPECT_NE(reply.find(entry), std::string::npos) << entry << " in " << reply;
  return reply;
}

// Holds std::string rather than C strings because one request contains a NUL byte, which needs an
// explicit length.
struct Exchange {
  std::string request;
  std::string reply;
};

TEST(Protocol, RequestsAndReplies) {
  AgentProcess agent(TESTBED_PATH);
  EXPECT_EQ(agent.readyLine(), "ready");
  const std::string kHelp = helpReply(agent);
  // A request that does not begin with a brace is taken as a bare name or query, so a leading
  // space or a trailing carriage return spoils the name, while after a JSON object the carriage
  // return is mere white space. In the long t_echo query, flag (no equals sign) and x=y=z (two of
  // them) are dropped, but =v keeps its empty key and e= its empty value. Arguments that are not
  // an object come back wrapped under "val". JSON has no NaN, and t_nan is answered with an empty
  // line.
  const Exchange table[] = {
      {"help", kHelp},
      {"{\"name\":\"help\"}", kHelp},
      {"help?anything=1", kHelp},
      {"HELP", "{\"err\":\"Command not found\"}"},
      {"x%20y", "{\"err\":\"Command not found\"}"},
      {"help\r", "{\"err\":\"Command not found\"}"},
      {"{\"name\":\"help\"}\r", kHelp},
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
  EXPECT_EQ(agent.request("help"), kHelp);  // still answering
}

TEST(Protocol, HugeAndDeepLinesGetOneReplyEach) {
  AgentProcess agent(TESTBED_PATH);
  const std::string kHelp = helpReply(agent);
  std::string big(8 << 20, 'a');
  // The write may block until the agent reads, so feed it from a thread.
  std::string payload = "t_echo?k=" + big + "\n" + "{\"name\":\"t_echo\",\"args\":" + std::string(200000, '[') + "\n" +
                        "help\n";
  // Replies are read on this thread while the other one writes. Writing everything first could
  // block both sides, the agent on its full output pipe and the test on the agent's full input
  // pipe.
  std::thread writer([&] { agent.writeRaw(payload); });
  std::string first = agent.readLine();
  // The text before the value, {"res":{"k":", has 13 characters and the closing "}} has 3, hence
  // 16. Comparing sizes also keeps 8 MB of text out of a failure message.
  EXPECT_EQ(first.size(), big.size() + 16);
  EXPECT_EQ(agent.readLine(), "{\"err\":\"Unable to parse JSON: arrays and objects nest deeper than 512 levels.\"}");
  // The refused line used up exactly one reply, so the request behind it still gets its own.
  EXPECT_EQ(agent.readLine(), kHelp);
  // A thread that is still joinable when destroyed ends the program, and the writer uses payload
  // by reference, so it must finish first.
  writer.join();
}

TEST(Protocol, PipelinedRequestsKeepTheirOrder) {
  AgentProcess agent(TESTBED_PATH);
  std::string batch;
  for (int i = 0; i < 500; ++i) batch += "t_echo?i=" + std::to_string(i) + "\n";
  std::thread writer([&] { agent.writeRaw(batch); });
  // Query values stay strings, so request 7 is answered with "7" in quotes.
  for (int i = 0; i < 500; ++i) ASSERT_EQ(agent.readLine(), "{\"res\":{\"i\":\"" + std::to_string(i) + "\"}}");
  writer.join();
}

TEST(Protocol, EndOfInputMidLineExitsCleanly) {
  AgentProcess agent(TESTBED_PATH);
  // Without a newline this is not yet a request, although the text names a real command.
  agent.writeRaw("help");
  int status = agent.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // An empty reply line also reads as "", so only the flag tells it from having no line at all.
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
    // The switch is placed second to show that it is found at any position, not just the first.
    AgentProcess agent(TESTBED_PATH, c.debug ? std::vector<std::string>{"x", "-debug"} : std::vector<std::string>{});
    // A full exchange comes first, so the signal reaches an agent that is already serving rather
    // than one still starting up.
    helpReply(agent);
    kill(agent.pid(), c.signal);
    int status = 0;
    waitpid(agent.pid(), &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << c.signal;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(agent.standardError(), c.stderrText);
    // Input stays open until the exit has been checked, so end of input cannot be what ended the
    // agent.
    agent.closeInput();
  }
}

// Nobody reads the replies any more: the agent leaves through its normal
// exit, not killed by SIGPIPE, although its input stays open.
TEST(Protocol, ClosedOutputEndsWithStatusZero) {
  // The second case leaves more requests waiting behind the first reply. The message is still
  // expected just once, so the agent has to stop at the first failed write.
  for (const char *requests : {"help\n", "help\nnosuch\nhelp\n"}) {
    AgentProcess agent(TESTBED_PATH, {"-debug"});
    agent.closeOutput();
    agent.writeRaw(requests);
    int status = agent.waitForExit();
    ASSERT_NE(status, -1) << "still running after: " << requests;
    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(agent.standardError(), "Standard output is closed\n");
  }
}

TEST(Protocol, OnlyExactDebugSwitchCounts) {
  // Near misses of -debug. Had one of them counted, the signal would have printed "Signal: 15".
  AgentProcess agent(TESTBED_PATH, {"--debug", "-DEBUG", "debug"});
  kill(agent.pid(), SIGTERM);
  int status = 0;
  waitpid(agent.pid(), &status, 0);
  EXPECT_EQ(agent.standardError(), "");
}

TEST(Protocol, ThePublishedAgentAnswersHelp) {
  AgentProcess agent(trovia::test::AgentPath());
  std::string reply = agent.request("help");
  EXPECT_NE(reply.find("\"help\":\"Help on commands\""), std::string::npos) << reply;
  EXPECT_EQ(agent.request("help?anything=1"), reply);
  EXPECT_EQ(agent.request("HELP"), "{\"err\":\"Command not found\"}");
}

}  // namespace

#include <pty.h>

namespace {

// With a terminal on standard input the reply is pretty-printed with sorted keys.
TEST(Protocol, TerminalInputGetsPrettyReplies) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  struct termios tio;
  tcgetattr(slave, &tio);
  // Raw mode turns off the terminal's line editing, echo and newline translation, so the agent
  // reads exactly the bytes written to the master side.
  cfmakeraw(&tio);
  tcsetattr(slave, TCSANOW, &tio);
  // Output goes to a pipe, so the pretty form can only come from looking at standard input.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(slave, 0);
    dup2(out[1], 1);
    close(master);
    close(out[0]);
    execl(TESTBED_PATH, TESTBED_PATH, nullptr);
    // Reached only if execl fails. _exit skips the exit handlers and buffered output that the
    // child copied from the test program.
    _exit(127);
  }
  close(slave);
  // While the parent held this end open, read below would never report end of file if the agent
  // died, and the loop would hang.
  close(out[1]);
  std::string req = "t_echo?b=2&a=1\n";
  ASSERT_EQ(write(master, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string got;
  const std::string want = "ready\n{\n  \"res\" : {\n    \"a\" : \"1\",\n    \"b\" : \"2\"\n  }\n}\n";
  char buf[256];
  // A pipe may deliver the text in pieces, and the agent keeps running after its reply, so the
  // loop stops at the expected length instead of waiting for end of file.
  while (got.size() < want.size()) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, want);
  // The agent is still waiting for input and has to be ended before it can be reaped.
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  close(master);
  close(out[0]);
}

}  // namespace
