/*
 * Drives the headless host end to end from outside. Each test starts it in a fresh temporary home,
 * talks to it as a page would over the WebSocket channel and HTTP, and checks the JSON-RPC frames,
 * HTTP statuses and stderr lines that come back. HostProcess owns the child, its ports and its
 * session secret, and Page wraps one WebSocket connection to it. The fixture's runToEnd runs the
 * binary through a shell instead, for options that should end the program without serving
 * anything. Each test gets its own fixture and so its own home, which means settings and logs
 * carry over only across a restart inside one test.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/WSTestClient.h"
#include "tests/integration/HostPage.h"
#include "tests/integration/HostProcess.h"
#include "tests/support/WSTestClient.h"
#include "tests/support/RawHttp.h"

namespace kestrom::test {
namespace {

using Json = nlohmann::ordered_json;

class HostIntegrationTest : public ::testing::Test {
 protected:
  /// Runs the host with `options` (shell words) to its end, bounded by timeout(1): a host that
  /// starts instead never ends by itself. Its exit status (-1 when killed) and, in `output`, what
  /// it wrote to stdout and stderr.
  int runToEnd(const std::string& options, std::string& output) {
    // HOME points at the temporary home, and XDG_DATA_HOME and XDG_RUNTIME_DIR are removed, so
    // anything the host writes lands below that home; the last two tests rely on this when they
    // check that .local/share was never created. timeout -s KILL 10 bounds a host that starts
    // serving instead of ending.
    std::string command = "HOME='" + home.path.string() + "' env -u XDG_DATA_HOME -u XDG_RUNTIME_DIR " +
                          "timeout -s KILL 10 " + KESTROM_HOST_BINARY + " " + options + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    // Reads until EOF, which comes once every writer has closed the pipe; the 2>&1 in the command
    // merges stderr into the same stream, so `output` holds both in the order they were written.
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
    int status = ::pclose(pipe);
    // pclose gives a wait status for the shell, and WEXITSTATUS is the exit code of its last
    // command; -1 only when the status reports an ending by signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Built before the test body and destroyed after it, so every HostProcess in a test is stopped
  // before its home is removed.
  TemporaryHome home;
};

TEST_F(HostIntegrationTest, AnswersPingAndSendsTheForegroundNotificationAtStart) {
  HostProcess host(home.path);
  ASSERT_TRUE(host.running()) << host.errorOutput();
  Page page(host);
  ASSERT_TRUE(page.connected());

  // The foreground notification must be the first frame on a new page, before any request;
  // ordered_json equality also compares key order, so method, params and jsonrpc must arrive in
  // exactly this order.
  auto foreground = page.next();
  ASSERT_TRUE(foreground);
  EXPECT_EQ(*foreground, Json::parse(R"({"method":"host/lifecycle/foreground","params":{},"jsonrpc":"2.0"})"));

  page.request("7", "/ping");
  auto reply = page.replyTo("7");
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, Json::parse(R"({"id":"7","result":{},"jsonrpc":"2.0"})"));
  // stop sends SIGTERM; 0 means the host ended by itself with a clean status rather than having to
  // be killed.
  EXPECT_EQ(host.stop(), 0);
}

TEST_F(HostIntegrationTest, UnknownHubsGetTheirErrorReplies) {
  HostProcess host(home.path);
  ASSERT_TRUE(host.running()) << host.errorOutput();
  Page page(host);
  ASSERT_TRUE(page.connected());

  // HUB-1 was never connected, so each hub method is expected to fail with its own error text.
  page.request("d1", "/hub/disconnect", {{"id", "HUB-1"}});
  Json disconnected;
  // The foreground notification can still be pending here, so it is skipped; /hub/disconnected
  // must then come before the d1 error reply.
  do {
    auto frame = page.next();
    ASSERT_TRUE(frame);
    disconnected = *frame;
  } while (disconnected.value("method", "") == "host/lifecycle/foreground");
  EXPECT_EQ(disconnected, Json::parse(R"({"method":"/hub/disconnected","params":{"id":"HUB-1"},"jsonrpc":"2.0"})"));
  EXPECT_EQ(*page.next(), Json::parse(R"({"id":"d1","error":"no such connection","jsonrpc":"2.0"})"));

  // 'not base64!' fails to decode, and the reply is only the decode error; 'AAEC' is valid base64,
  // so for s2 a /hub/disconnected notification precedes the error reply.
  page.request("s1", "/hub/send", {{"id", "HUB-1"}, {"message", "not base64!"}});
  EXPECT_EQ(page.replyTo("s1")->at("error"), "unable to decode message");

  page.request("s2", "/hub/send", {{"id", "HUB-1"}, {"message", "AAEC"}});
  EXPECT_EQ(page.next()->at("method"), "/hub/disconnected");
  EXPECT_EQ(page.replyTo("s2")->at("error"), "no such connection");

  page.request("c1", "/hub/connect", {{"id", "HUB-1"}});
  EXPECT_EQ(page.replyTo("c1")->at("error"), "Unable to connect");

  page.request("l1", "/hub/connections");
  EXPECT_EQ(page.replyTo("l1")->at("result"), Json::parse(R"({"devices":[]})"));
}

TEST_F(HostIntegrationTest, SettingsSurviveARestartAndComeBeforeTheConfigurationReply) {
  {
    HostProcess host(home.path);
    ASSERT_TRUE(host.running()) << host.errorOutput();
    Page page(host);
    // robot.name holds an array with a number, a string and a null, to show that any JSON value is
    // stored and returned as given, not only strings.
    page.request("1", "/settings/save",
                 {{"settings", {{"ui.language", {{"value", "de-DE"}}}, {"robot.name", {{"value", {1, "two", nullptr}}}}}}});
    auto reply = page.replyTo("1");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->at("result"), Json::object());
    EXPECT_EQ(host.stop(), 0);
  }
  HostProcess host(home.path);
  ASSERT_TRUE(host.running()) << host.errorOutput();
  Page page(host);
  page.request("2", "/configuration/request");
  std::optional<Json> changed;
  // Reads frames until the first one with an id; an id-carrying frame seen before
  // /configuration/changed fails the test, which pins the order the test name promises.
  while (auto frame = page.next()) {
    if (frame->value("method", "") == "/configuration/changed") {
      changed = frame;
      continue;
    }
    if (frame->contains("id")) {
      ASSERT_TRUE(changed) << "the reply came before /configuration/changed";
      EXPECT_EQ(*frame, Json::parse(R"({"id":"2","result":{},"jsonrpc":"2.0"})"));
      break;
    }
  }
  ASSERT_TRUE(changed);
  const auto& configuration = changed->at("params").at("configuration");
  EXPECT_EQ(configuration.at("userSettings").at("ui.language"), Json::parse(R"({"value":"de-DE"})"));
  EXPECT_EQ(configuration.at("userSettings").at("robot.name"), Json::parse(R"({"value":[1,"two",null]})"));
  // currentLanguage follows the ui.language saved by the first host, so the setting is read back
  // after the restart.
  EXPECT_EQ(configuration.at("host").at("currentLanguage"), "de-DE");
  EXPECT_EQ(configuration.at("host").at("platform"), "macos");
}

TEST_F(HostIntegrationTest, EveryReplyReachesEveryOpenPage) {
  HostProcess host(home.path);
  ASSERT_TRUE(host.running()) << host.errorOutput();
  Page first(host);
  Page second(host);
  ASSERT_TRUE(first.connected() && second.connected());
  first.request("a", "/ping");
  second.request("b", "/ping");
  // Each page must see both replies, its own and the other page's; the set ignores their order,
  // and frames without an id are skipped.
  for (Page* page : {&first, &second}) {
    std::set<std::string> ids;
    while (ids.size() < 2) {
      auto frame = page->next();
      ASSERT_TRUE(frame) << "got only " << ids.size() << " replies";
      if (frame->contains("id")) ids.insert(frame->at("id").get<std::string>());
    }
    EXPECT_EQ(ids, (std::set<std::string>{"a", "b"}));
  }
}

TEST_F(HostIntegrationTest, FramesThatDoNotDecodeGetNoAnswerAndTheChannelStaysUsable) {
  HostProcess host(home.path);
  ASSERT_TRUE(host.running()) << host.errorOutput();
  Page page(host);
  // Each of the five malformed frames is expected to get no answer; only the final ping must be
  // answered.
  page.request("bad1", "/hub/send", Json::object());  // required keys missing
  page.request("bad2", "/nope");                       // not a method
  page.raw(R"({"id":"bad3","method":"/ping","params":{"values":{}},"jsonrpc":"2"})");
  page.raw("{ this is not json");
  // 600 levels of nested arrays: well-formed JSON but deeply nested, and it must not stop the
  // channel from answering the next ping.
  page.raw(std::string(600, '[') + std::string(600, ']'));
  page.request("ok", "/ping");
  while (auto frame = page.next()) {
    if (!frame->contains("id")) continue;  // notifications
    // The first id-carrying frame must be "ok"; any other id here means one of the malformed
    // frames got an answer.
    EXPECT_EQ(frame->at("id"), "ok") << frame->dump();
    break;
  }
  auto log = host.errorOutput();
  // Decode failures are logged to stderr, which HostProcess collects in host-stderr.log below the
  // home.
  EXPECT_NE(log.find("Could not decode event: RPC: unknown method: /nope"), std::string::npos);
  EXPECT_NE(log.find("Could not decode event: RPC: incompatiable rpc"), std::string::npos);
}

TEST_F(HostIntegrationTest, ServesThePageAndRefusesForeignOrigins) {
  HostProcess host(home.path);
  ASSERT_TRUE(host.running()) << host.errorOutput();
  auto port = static_cast<std::uint16_t>(host.httpPort());
  auto host_ = "127.0.0.1:" + std::to_string(port);
  {
    RawHttpConnection connection(port);
    // With the session cookie and no Origin header the page must be served; the next request
    // carries a foreign Origin and no cookie, and must get 403.
    connection.send(makeHttpRequest("GET", "/index.html", {{"Host", host_}, {"Cookie", host.cookie()}}));
    auto response = connection.readResponse();
    EXPECT_EQ(response.status, 200);
    EXPECT_NE(response.body.find("<html"), std::string::npos);
  }
  {
    RawHttpConnection connection(port);
    connection.send(makeHttpRequest("GET", "/index.html", {{"Host", host_}, {"Origin", "http://evil.example"}}));
    EXPECT_EQ(connection.readResponse().status, 403);
  }
  {
    // "/debug" leads to the boot URL once the web view side has built it (right after start-up).
    std::optional<std::string> location;
    // Every answer to /debug must be a 307, but its Location stays empty until the boot URL is
    // built, so the request is retried every 20 ms for up to 5 s.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      RawHttpConnection connection(port);
      connection.send(makeHttpRequest("GET", "/debug", {{"Host", host_}, {"Cookie", host.cookie()}}));
      auto response = connection.readResponse();
      EXPECT_EQ(response.status, 307);
      location = response.header("Location");
      if (location && !location->empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(location);
    // rfind(prefix, 0) == 0 is a starts-with check: the boot URL must begin with localhost, the
    // HTTP port and an appId query.
    EXPECT_EQ(location->rfind("http://localhost:" + std::to_string(port) + "/?appId=", 0), 0u) << *location;
  }
  // The WebSocket takes upgrades only from the host's own page.
  auto refused = rawExchange(host.wsPort(), upgradeRequest("127.0.0.1:" + std::to_string(host.wsPort()),
                                                           std::string("http://evil.example")));
  EXPECT_EQ(refused.rfind("HTTP/1.1 403", 0), 0u);
  WSTestClient ownPage;
  // The same WebSocket port accepts an upgrade whose Origin is localhost on the host's HTTP port,
  // when it also carries the cookie.
  EXPECT_TRUE(ownPage.connect(host.wsPort(), {{"Origin", "http://localhost:" + std::to_string(port)}, {"Cookie", host.cookie()}}));
}

TEST_F(HostIntegrationTest, HelpPrintsTheUsageAndAnUnknownOptionIsRefusedWithoutStartingAHost) {
  std::string help;
  EXPECT_EQ(runToEnd("--help", help), 0) << help;
  // The usage line must open the help text, and the exit status must be 0 for --help.
  EXPECT_EQ(help.rfind("Usage: kestrom-host [--bundle DIR] [--verbose] [--] [PROJECT FILE...]\n", 0), 0u) << help;
  EXPECT_NE(help.find("\n  --             the arguments after it are project files"), std::string::npos) << help;
  EXPECT_NE(help.find("SIGTERM"), std::string::npos) << help;
  std::string refused;
  // 2 is the status expected for a usage error, while a failed start in the next test gives 1.
  EXPECT_EQ(runToEnd("--bogus", refused), 2) << refused;
  EXPECT_NE(refused.find("unknown option --bogus"), std::string::npos) << refused;
  EXPECT_NE(refused.find("Usage: kestrom-host"), std::string::npos) << refused;
  // A missing .local/share in the home shows the host stopped before creating its data folder.
  EXPECT_FALSE(std::filesystem::exists(home.path / ".local/share")) << "a host started";
}

TEST_F(HostIntegrationTest, ABundleFolderThatIsNotThereOrAConfigurationThatDoesNotDecodeEndsTheStartWithStatusOne) {
  const auto undecodable = home.path / "undecodable";
  std::filesystem::create_directories(undecodable / "variant/content/appconfig");
  // A number for availableLanguages is what makes this appconfig.json fail to decode.
  std::ofstream(undecodable / "variant/content/appconfig/appconfig.json") << R"({"availableLanguages": 7})";
  const struct {
    std::filesystem::path bundle;
    std::string line;
  } cases[] = {
      {home.path / "missing", "kestrom-host: No bundle folder at " + (home.path / "missing").string() + "\n"},
      {undecodable, "appconfig.json: Could not decode AppConfig object from json: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle);
    std::string output;
    // The path is single-quoted because runToEnd hands the options to a shell.
    EXPECT_EQ(runToEnd("--bundle '" + c.bundle.string() + "'", output), 1) << output;
    // For the undecodable bundle only the start of the message is matched, since the decoder's own
    // detail follows it.
    EXPECT_NE(output.find(c.line), std::string::npos) << output;
  }
  EXPECT_FALSE(std::filesystem::exists(home.path / ".local/share")) << "a host started";
}

}  // namespace
}  // namespace kestrom::test
