// Who may open a connection: the loopback Host with our port, and only the host's own page origin.

#include <gtest/gtest.h>

#include <algorithm>

#include "KestromKit/server/LoopbackGuard.h"
#include "KestromKit/server/SessionSecret.h"
#include "KestromKit/server/WSServer.h"
#include "tests/support/RawHttp.h"
#include "tests/support/WSTestClient.h"

namespace kestrom {
namespace {

using namespace std::chrono_literals;
using Kind = WSEvent::Kind;

// Takes everything before the first CRLF; a response with none is returned whole.
std::string statusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }

TEST(LoopbackGuardTest, AcceptsOnlyTheLoopbackWithOurPort) {
  struct Case {
    std::string host;
    bool allowed;
  };
  const Case cases[] = {
      {"localhost:5000", true},   {"LocalHost:5000", true},     {"127.0.0.1:5000", true},
      {"[::1]:5000", true},       {"localhost", false},         {"localhost:5001", false},
      {"localhost:05000x", false}, {"evil.example:5000", false}, {"127.0.0.2:5000", false},
      {"localhost.:5000", false}, {"", false},                  {"localhost:", false},
      {"[::1]", false},           {"127.0.0.1:5000:5000", false}, {"0x7f.1:5000", false},
      {"localhost\xff:5000", false}, {"127.0.0.1:5000\x01", false}, {"[::1]:5000\x7f", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(LoopbackGuard::isLoopbackHost(c.host, 5000), c.allowed);
  }
}

// allows passes a request with neither Host nor Origin. A present Origin must match one of the
// allowed origins, ignoring case, and is refused while that list is empty. A foreign Host fails
// even with a good Origin.
TEST(LoopbackGuardTest, OriginMustBeOneOfThePageOrigins) {
  auto origins = LoopbackGuard::pageOrigins(8080);
  EXPECT_EQ(origins, (std::vector<std::string>{"http://localhost:8080", "http://127.0.0.1:8080"}));
  struct Case {
    std::optional<std::string_view> host;
    std::optional<std::string_view> origin;
    std::vector<std::string> allowed;
    bool expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, {}, true},
      {"localhost:5000", std::nullopt, {}, true},
      {std::nullopt, "http://localhost:8080", origins, true},
      {"127.0.0.1:5000", "http://127.0.0.1:8080", origins, true},
      {"127.0.0.1:5000", "HTTP://LOCALHOST:8080", origins, true},
      {"127.0.0.1:5000", "http://localhost:8080", {}, false},  // origins not known yet
      {"127.0.0.1:5000", "http://localhost:8081", origins, false},
      {"127.0.0.1:5000", "https://localhost:8080", origins, false},
      {"127.0.0.1:5000", "null", origins, false},
      {"127.0.0.1:5000", "http://evil.example", origins, false},
      {"127.0.0.1:5000", "http://localhost:8080\xff", origins, false},
      {"evil.example:5000", "http://localhost:8080", origins, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host.value_or("-")) + " " + std::string(c.origin.value_or("-")));
    EXPECT_EQ(LoopbackGuard::allows(c.host, c.origin, 5000, c.allowed), c.expected);
  }
}

TEST(WSServerHandshakeTest, RefusesForeignHostAndOriginWith403) {
  auto running = test::startServer();
  ASSERT_NE(running.port, 0u);
  const unsigned httpPort = 8123;
  const std::string p = std::to_string(running.port);
  struct Case {
    std::optional<std::string> host;
    std::optional<std::string> origin;
    bool originsKnown;
    std::string status;
  };
  // The Host carries the server's own port p and the Origin carries httpPort 8123. With
  // originsKnown false the list is empty, so any Origin is refused, while a request with no Origin
  // is unaffected.
  const Case cases[] = {
      {"evil.example:" + p, std::nullopt, true, "HTTP/1.1 403 Forbidden"},
      {"localhost:" + std::to_string(running.port + 1), std::nullopt, true, "HTTP/1.1 403 Forbidden"},
      {"localhost:" + p, "http://evil.example", true, "HTTP/1.1 403 Forbidden"},
      {"localhost:" + p, "null", true, "HTTP/1.1 403 Forbidden"},
      {"localhost:" + p, "http://localhost:8123", false, "HTTP/1.1 403 Forbidden"},
      {"localhost:" + p, "http://localhost:8123", true, "HTTP/1.1 101 Switching Protocols"},
      {"127.0.0.1:" + p, "http://127.0.0.1:8123", true, "HTTP/1.1 101 Switching Protocols"},
      {"[::1]:" + p, std::nullopt, false, "HTTP/1.1 101 Switching Protocols"},
      {"LOCALHOST:" + p, std::nullopt, true, "HTTP/1.1 101 Switching Protocols"},
      // The guard lets a request without Host through, but the WebSocket handshake itself
      // requires one: that is a malformed upgrade, not a foreign one.
      {std::nullopt, std::nullopt, false, "HTTP/1.1 400 Bad Request"},
  };
  std::size_t accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host.value_or("(no host)") + " / " + c.origin.value_or("(no origin)"));
    // The allowed origins are set again for each case, so each case sees only its own list.
    running.server->setAllowedOrigins(c.originsKnown ? LoopbackGuard::pageOrigins(httpPort)
                                                     : std::vector<std::string>{});
    std::string response = test::rawExchange(running.port, test::upgradeRequest(c.host, c.origin));
    EXPECT_EQ(statusLine(response), c.status);
    // Every answer, refusals included, must carry a valid HTTP Date header.
    EXPECT_TRUE(test::isHttpDate(test::parseRawHttpResponse(response).header("Date").value_or(""))) << response;
    if (c.status.find(" 101 ") != std::string::npos) {
      ++accepted;
      // accepted is the running count of upgrades, so each wait makes sure this case's onOpen has
      // arrived before the next case starts, and the final count shows that the refusals opened
      // nothing.
      EXPECT_TRUE(running.delegate->waitForCount(Kind::onOpen, accepted));
    }
  }
  EXPECT_EQ(running.delegate->count(Kind::onOpen), accepted) << "a refused upgrade never opens";
}

TEST(WSServerHandshakeTest, AnswersMalformedAndPlainRequestsWith400) {
  auto running = test::startServer();
  // A request line that cannot be parsed and a plain GET without upgrade headers both get 400.
  const std::string requests[] = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(running.port) + "\r\n\r\n",
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request);
    const std::string response = test::rawExchange(running.port, request);
    EXPECT_EQ(statusLine(response), "HTTP/1.1 400 Bad Request");
    EXPECT_TRUE(test::isHttpDate(test::parseRawHttpResponse(response).header("Date").value_or(""))) << response;
  }
  EXPECT_EQ(running.delegate->count(Kind::onOpen), 0u);
}

TEST(WSServerHandshakeTest, HeaderLinesFollowTheHttpPortsRule) {
  auto session = std::make_shared<SessionSecret>();
  auto running = test::startServer({}, session);
  running.server->setAllowedOrigins(LoopbackGuard::pageOrigins(8123));
  const std::string host = "localhost:" + std::to_string(running.port);
  // An upgrade with the cookie, `line` last, and Host only when the case does not bring its own.
  auto upgrade = [&](const std::string& line, bool withHost = true) {
    std::string request =
        test::upgradeRequest(withHost ? std::optional(host) : std::nullopt, std::nullopt, session->cookie());
    // The request ends in a blank line, so inserting two characters before its end makes `line`
    // the last header: "...Cookie: c\r\n\r\n" becomes "...Cookie: c\r\nline\r\n\r\n".
    return request.insert(request.size() - 2, line + "\r\n");
  };
  // White space before a colon, an empty name, or a bare CR or NUL in a value makes the head
  // malformed (400). A high byte in Host or Origin is read and then fails the guard (403), while
  // in an unread header it passes.
  const std::pair<std::string, const char*> cases[] = {
      {upgrade("X-Note: caf\xe9"), "HTTP/1.1 101 Switching Protocols"},  // obs-text nobody reads
      {upgrade("Host : evil.example", false), "HTTP/1.1 400 Bad Request"},
      {upgrade("Origin : http://evil.example"), "HTTP/1.1 400 Bad Request"},
      {upgrade(": x"), "HTTP/1.1 400 Bad Request"},
      {upgrade("X-Note: a\rb"), "HTTP/1.1 400 Bad Request"},
      {upgrade("X-Note: a" + std::string(1, '\0') + "b"), "HTTP/1.1 400 Bad Request"},
      {upgrade("Host: evil.example\xff", false), "HTTP/1.1 403 Forbidden"},
      {upgrade("Host: " + host + "\xff", false), "HTTP/1.1 403 Forbidden"},
      {upgrade("Origin: http://localhost:8123\xff"), "HTTP/1.1 403 Forbidden"},
  };
  for (const auto& [request, status] : cases) {
    SCOPED_TRACE(request);
    EXPECT_EQ(statusLine(test::rawExchange(running.port, request)), status);
  }
  // Bare LF line ends, the whole head or its first line typed by hand: refused at once, not
  // after the 2 s the whole request may take.
  std::string bare = test::upgradeRequest(host, std::nullopt, session->cookie());
  // Removes every CR, so each line ends in a bare LF.
  bare.erase(std::remove(bare.begin(), bare.end(), '\r'), bare.end());
  for (const std::string& request : {bare, std::string("GET / HTTP/1.1\n")}) {
    SCOPED_TRACE(request);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(statusLine(test::rawExchange(running.port, request)), "HTTP/1.1 400 Bad Request");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
  // Only the first case upgrades, so exactly one connection opens.
  EXPECT_TRUE(running.delegate->waitForCount(Kind::onOpen, 1));
  EXPECT_EQ(running.delegate->count(Kind::onOpen), 1u) << "a refused upgrade never opens";
}

TEST(WSServerHandshakeTest, AHeadRequestGetsTheRefusalsHeadWithoutItsBody) {
  auto running = test::startServer();
  const std::string host = "Host: localhost:" + std::to_string(running.port) + "\r\n";
  // The plain GET is refused with a body, and HEAD must repeat its status line and Content-Length
  // while sending no body.
  const auto get = test::parseRawHttpResponse(test::rawExchange(running.port, "GET / HTTP/1.1\r\n" + host + "\r\n"));
  const auto head = test::parseRawHttpResponse(test::rawExchange(running.port, "HEAD / HTTP/1.1\r\n" + host + "\r\n"));
  EXPECT_EQ(head.statusLine, get.statusLine);
  EXPECT_EQ(head.header("Content-Length"), get.header("Content-Length"));
  EXPECT_FALSE(get.body.empty());
  EXPECT_EQ(head.body, "") << "HEAD gets no body";
}

TEST(WSServerHandshakeTest, ListensOnTheLoopbackOnly) {
  auto running = test::startServer();
  wsnet::net::io_context io;
  wsnet::tcp::socket socket(io);
  wsnet::error_code ec;
  // Any address of this machine other than 127.0.0.1 must not reach the server; 127.0.0.2 is on
  // the loopback interface but is not the address the server bound.
  socket.connect(wsnet::tcp::endpoint(wsnet::net::ip::make_address("127.0.0.2"), running.port), ec);
  // A connect error is the expected outcome here; a successful connect would mean the listener
  // also answers on 127.0.0.2.
  EXPECT_TRUE(ec) << "the server must bind 127.0.0.1, not every address";
}

}  // namespace
}  // namespace kestrom
