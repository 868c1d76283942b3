// The server core over real loopback sockets: status lines, the CORS header, the Host and Origin
// checks, the bounds on heads, bodies and quiet clients, early closes and restarts.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <tuple>

#include "KestromKit/server/HttpDate.h"
#include "KestromKit/server/SessionSecret.h"
#include "KestromKit/server/WebServer.h"
#include "platform/log/FakeLogSink.h"
#include "platform/log/Log.h"
#include "platform/tcp/TCPServer.h"
#include "tests/server/ServerTestDoubles.h"
#include "tests/server/WebServerHarness.h"
#include "tests/support/RawHttp.h"

namespace kestrom {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::makeHttpRequest;
using test::rawHttp;
using test::RawHttpConnection;
using test::WebServerHarness;

/// A verbose server that answers with whatever the test's function gives, instead of the real routes.
struct ScriptedHarness : WebServerHarness {
  explicit ScriptedHarness(WebServerRoute handler, WebServerLimits limits = {})
      : WebServerHarness(limits, {}, [handler](WebServerServices services, WebServerLimits l) {
          return std::make_unique<WebServer>(std::move(services), true, l, handler);
        }) {
    startAndWait();
  }
};

WebServerResponse echo(const WebServerRequest& request) {
  std::string summary = std::string(rawValue(request.method)) + " " + request.path + " " +
                        std::to_string(request.body.size()) + (request.body.file() ? " file" : " memory");
  return WebServerResponse::ok({{"X-Summary", summary}}, std::string(request.body.view()));
}

// Writes ten bytes to a temporary file, opens it, then unlinks its path while the handle stays
// open, so the partial answer can still read the data and no file is left behind.
TEST(WebServerCoreTest, WritesFixedStatusLinesWithTheCorsHeaderFirst) {
  std::string pattern = (fs::temp_directory_path() / "webserver-file-XXXXXX").string();
  int fd = ::mkstemp(pattern.data());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "0123456789", 10), 10);
  ::close(fd);
  auto file = WebServerOpenFile::open(pattern);
  ::unlink(pattern.c_str());
  ASSERT_TRUE(file);

  // Each path maps to one response factory; the last line covers every other path, which the
  // /missing case uses.
  ScriptedHarness h([&](const WebServerRequest& r) {
    if (r.path == "/ok") return WebServerResponse::ok({{"Content-Type", "text/plain"}, {"X-B", "2"}}, "hello");
    if (r.path == "/empty") return WebServerResponse::ok();
    // The region starts at offset 2 with length 3 in "0123456789", so the body is "234", which
    // agrees with the Content-Range the handler sets.
    if (r.path == "/partial") return WebServerResponse::partial({{"Content-Range", "bytes 2-4/10"}}, WebServerFileRegion{file, 2, 3});
    if (r.path == "/redirect") return WebServerResponse::redirect("http://localhost:1/x");
    if (r.path == "/bad") return WebServerResponse::badRequest();
    if (r.path == "/error") return WebServerResponse::serverError();
    if (r.path == "/unsatisfiable") return WebServerResponse::rangeNotSatisfiable({{"Content-Range", "bytes */10"}});
    // The value carries a CR LF; the expected headers below show each of the two bytes sent as a
    // space, so the value stays on one header line and no Set-Cookie header appears.
    if (r.path == "/inject") return WebServerResponse::ok({{"X-A", "v\r\nSet-Cookie: x=1"}});
    return WebServerResponse::notFound();
  });

  // One expected answer: headers lists only what follows the Access-Control-Allow-Origin and Date
  // lines, and body is the exact bytes after the head.
  struct Case {
    const char* target;
    const char* statusLine;
    std::vector<std::pair<std::string, std::string>> headers;  // after the CORS line
    std::string body;
  };
  const Case cases[] = {
      {"/ok", "HTTP/1.1 200 OK", {{"Content-Type", "text/plain"}, {"X-B", "2"}}, "hello"},
      {"/empty", "HTTP/1.1 200 OK", {}, ""},
      {"/partial", "HTTP/1.1 206 Partial content", {{"Content-Range", "bytes 2-4/10"}}, "234"},
      {"/redirect", "HTTP/1.1 307 Temporary Redirect", {{"Location", "http://localhost:1/x"}}, ""},
      {"/missing", "HTTP/1.1 404 NOT FOUND", {}, ""},
      {"/bad", "HTTP/1.1 400 BAD REQUEST", {}, ""},
      {"/error", "HTTP/1.1 500 INTERNAL SERVER ERROR", {}, ""},
      {"/unsatisfiable", "HTTP/1.1 416 RANGE NOT SATISFIABLE", {{"Content-Range", "bytes */10"}}, ""},
      {"/inject", "HTTP/1.1 200 OK", {{"X-A", "v  Set-Cookie: x=1"}}, ""},
  };
  // Recording starts here, so the count below covers only the nine requests in the loop and not
  // the later /empty request.
  log::ScopedRecording recording;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = h.get(c.target);
    EXPECT_EQ(r.statusLine, c.statusLine);
    // At least two headers are needed before front() and [1] are read: the CORS line always comes
    // first and Date always comes second.
    ASSERT_GE(r.headers.size(), 2u);
    EXPECT_EQ(r.headers.front(), (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", "*"}));
    EXPECT_EQ(r.headers[1].first, "Date");
    EXPECT_TRUE(test::isHttpDate(r.headers[1].second)) << r.headers[1].second;
    // We close after every answer and say so last, after the length when the handler gave none.
    auto expected = c.headers;
    // The server adds Content-Length only when the handler gave none, so it is appended to the
    // expected list only in that case, with the body's size (for example "5" for "hello").
    bool hasLength = std::any_of(expected.begin(), expected.end(), [](auto& h) { return h.first == "Content-Length"; });
    if (!hasLength) expected.emplace_back("Content-Length", std::to_string(c.body.size()));
    expected.emplace_back("Connection", "close");
    // Builds a vector from the iterator pair, skipping the CORS and Date lines, and compares it in
    // order, so any change in header order fails here.
    EXPECT_EQ(std::vector(r.headers.begin() + 2, r.headers.end()), expected);
    EXPECT_EQ(r.body, c.body);
    EXPECT_FALSE(r.timedOut);
  }
  // Each answer's line: an error only for a failure, a redirect at info as the successes.
  const auto records = recording.sink().records();
  // One log record per answered request.
  EXPECT_EQ(records.size(), std::size(cases));
  // Each message starts with the status number, which std::stoi parses from its leading digits:
  // "307 ..." gives 307, logged at info, and "404 ..." gives 404, logged at error.
  for (const auto& record : records)
    EXPECT_EQ(record.level, std::stoi(record.message) >= 400 ? log::Level::error : log::Level::info) << record.message;
  // Only the head, byte for byte, for an empty answer.
  EXPECT_EQ(test::withoutDate(h.get("/empty").raw),
            "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // Every answer's Date, in the one form HTTP asks for (IMF-fixdate, GMT, English names).
  EXPECT_EQ(formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

// Every case must get 400, including the one that is both malformed and names a foreign host, so
// the syntax check runs before the Host check.
TEST(WebServerCoreTest, MalformedRequestsGet400BeforeAnyOtherCheck) {
  ScriptedHarness h(echo);
  const std::string cases[] = {
      "GET\r\n\r\n",
      "abc",
      "GET /\r\n\r\n",
      "GET /a b HTTP/1.1\r\n\r\n",
      "GET /%zz HTTP/1.1\r\n\r\n",
      "GET/x HTTP/1.1\r\nHost: evil.example\r\n\r\n",  // malformed and foreign: 400 wins
      "GET /x HTTP/1.1\r\nX-A: 1\r\nno colon\r\n\r\n",
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(bytes);
    // A new connection for each case, since the server closes after every answer.
    RawHttpConnection c(h.port);
    c.send(bytes);
    c.shutdownWrite();  // a head without its blank line is complete when the client stops sending
    auto r = c.readResponse(3s);
    EXPECT_EQ(r.statusLine, "HTTP/1.1 400 BAD REQUEST");
    ASSERT_FALSE(r.headers.empty());
    EXPECT_EQ(r.headers.front().first, "Access-Control-Allow-Origin");
  }
}

TEST(WebServerCoreTest, RefusesForeignHostsAndOriginsWith403) {
  ScriptedHarness h(echo);
  const std::string p = std::to_string(h.port);
  // A port that is never ours: it wraps to 1 when our port is 65535, so it is always a valid port
  // number that differs from p.
  const std::string other = std::to_string(h.port == 65535 ? 1 : h.port + 1);
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // Accepted hosts are the loopback names with our port, and the name's letter case does not
  // matter; a missing port, another port, a foreign name (even under a lower-case "host" header
  // name), an Origin that is not http, or the literal "null" origin all get 403.
  const Case cases[] = {
      {{}, 200},
      {{{"Host", "localhost:" + p}}, 200},
      {{{"Host", "127.0.0.1:" + p}}, 200},
      {{{"Host", "[::1]:" + p}}, 200},
      {{{"Host", "LOCALHOST:" + p}}, 200},
      {{{"Host", "localhost:" + p}, {"Origin", "http://localhost:" + p}}, 200},
      {{{"Origin", "http://127.0.0.1:" + p}}, 200},
      {{{"Host", "evil.example"}}, 403},
      {{{"Host", "evil.example:" + p}}, 403},
      {{{"Host", "localhost:" + other}}, 403},
      {{{"Host", "localhost"}}, 403},
      {{{"host", "evil.example:" + p}}, 403},
      {{{"Host", "localhost:" + p}, {"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Origin", "http://localhost:" + other}}, 403},
      {{{"Origin", "https://localhost:" + p}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.headers));
    auto r = h.get("/x", c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(r.statusLine, "HTTP/1.1 403 FORBIDDEN");
      EXPECT_EQ(r.headers.front().first, "Access-Control-Allow-Origin");
    }
  }
}

TEST(WebServerCoreTest, HeaderLinesFollowTheWebSocketPortsRule) {
  auto session = std::make_shared<SessionSecret>();
  WebServerLimits limits;
  limits.headTimeout = limits.readTimeout = 60s;  // an answer within the wait below came at once
  // The real routes are used here, with a shared session, so only a request that carries the
  // session cookie and passes every header check reaches the /x file and gets 200.
  WebServerHarness h(limits, [&](WebServerServices& services) { services.session = session; });
  WebServerHarness::write(h.webroot / "x", "x");
  h.startAndWait();
  const std::string host = "localhost:" + std::to_string(h.port);
  // Every case after the first builds on a head that would get 200 alone, so each added line
  // decides the status by itself.
  const std::string head = "GET /x HTTP/1.1\r\nCookie: " + session->cookie() + "\r\n";
  // Malformed header syntax (space before the colon, empty name, bare CR, NUL) gives 400; a
  // well-formed Host or Origin whose value has an extra non-UTF-8 byte no longer matches us and
  // gives 403.
  const std::pair<std::string, int> cases[] = {
      {head + "X-Note: caf\xe9\r\n\r\n", 200},  // obs-text nobody reads
      {head + "Host : evil.example\r\n\r\n", 400},
      {head + "Origin : http://evil.example\r\n\r\n", 400},
      {head + ": x\r\n\r\n", 400},
      {head + "X-Note: a\rb\r\n\r\n", 400},
      {head + "X-Note: a" + std::string(1, '\0') + "b\r\n\r\n", 400},
      {head + "Host: evil.example\xff\r\n\r\n", 403},
      {head + "Host: " + host + "\xff\r\n\r\n", 403},
      {head + "Origin: http://" + host + "\xff\r\n\r\n", 403},
      {"GET /x HTTP/1.1\nCookie: " + session->cookie() + "\n\n", 400},  // bare LF line ends
      {"GET /x HTTP/1.1\n", 400},  // the first line typed by hand
  };
  for (const auto& [bytes, status] : cases) {
    SCOPED_TRACE(bytes);
    // timedOut is false only when an answer came within the five-second wait, and the head and
    // read timeouts of 60 s are far longer than that, so the status was not produced by a timeout.
    auto r = rawHttp(h.port, bytes, 5s);
    EXPECT_EQ(r.status, status);
    EXPECT_FALSE(r.timedOut);
  }
}

// An absolute-form target is reduced to its path and must name our loopback host and port, with
// scheme and host matched in any letter case; user info, a foreign or wrong-port authority, or a
// foreign Host header beside it gives 403.
TEST(WebServerCoreTest, AnAbsoluteFormTargetIsServedAsItsPathWhenItNamesUs) {
  ScriptedHarness h(echo);
  const std::string p = std::to_string(h.port);
  const std::string other = std::to_string(h.port == 65535 ? 1 : h.port + 1);
  const std::tuple<std::string, int, const char*> cases[] = {
      {"GET http://127.0.0.1:" + p + "/a?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n", 200, "GET /a 0 memory"},
      {"GET HTTP://LOCALHOST:" + p + " HTTP/1.1\r\n\r\n", 200, "GET /index.html 0 memory"},
      {"GET http://evil.example:" + p + "/a HTTP/1.1\r\n\r\n", 403, nullptr},
      {"GET http://127.0.0.1:" + other + "/a HTTP/1.1\r\n\r\n", 403, nullptr},
      {"GET http://me@127.0.0.1:" + p + "/a HTTP/1.1\r\n\r\n", 403, nullptr},
      {"GET http://127.0.0.1:" + p + "/a HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403, nullptr},
  };
  for (const auto& [bytes, status, summary] : cases) {
    SCOPED_TRACE(bytes);
    auto r = rawHttp(h.port, bytes);
    EXPECT_EQ(r.status, status);
    if (summary) {
      EXPECT_EQ(r.header("X-Summary"), summary);
    }
    // A Date header comes with refusals as well as successes.
    EXPECT_TRUE(test::isHttpDate(r.header("Date").value_or("")));
  }
}

TEST(WebServerCoreTest, HeadGetsTheHeadOfGetWithoutItsBody) {
  WebServerHarness h;
  WebServerHarness::write(h.webroot / "index.html", "<p>page</p>");           // answered by the run loop
  WebServerHarness::write(h.content / "movie.mp4", std::string(100000, 'm'));  // by a worker
  h.startAndWait();
  // The three targets cover the run loop's answer, a worker's answer and a not-found answer, so
  // HEAD is checked on each path.
  for (const char* target : {"/index.html", "/content/movie.mp4", "/missing"}) {
    SCOPED_TRACE(target);
    // The same Range header goes with both methods, so the two heads should agree on status and
    // Content-Range.
    const std::vector<std::pair<std::string, std::string>> range = {{"Range", "bytes=10-"}};
    auto get = rawHttp(h.port, makeHttpRequest("GET", target, range));
    auto head = rawHttp(h.port, makeHttpRequest("HEAD", target, range));
    std::string expected = test::withoutDate(get.raw);
    // Cutting the GET body's length off the end of its raw bytes leaves exactly its head,
    // Content-Length included, which the HEAD answer must equal byte for byte.
    expected.resize(expected.size() - get.body.size());
    EXPECT_EQ(test::withoutDate(head.raw), expected);
    EXPECT_TRUE(test::isHttpDate(head.header("Date").value_or("")));
  }
}

TEST(WebServerCoreTest, ForeignRequestsNeverReachTheRoute) {
  // Atomic because the handler runs on the server's threads while the test thread reads the count.
  std::atomic<int> routed{0};
  ScriptedHarness h([&](const WebServerRequest& r) {
    ++routed;
    return echo(r);
  });
  // A POST with a body from a foreign Origin must be refused with 403 before the handler runs, so
  // the count stays zero.
  auto r = rawHttp(h.port, makeHttpRequest("POST", "/v1/sentryEnabled", {{"Origin", "http://evil.example"}},
                                           "{\"enabled\":true}"));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(routed.load(), 0);
}

TEST(WebServerCoreTest, HeadOverTheLimitIsRefusedWithoutReadingForever) {
  ScriptedHarness h(echo);
  RawHttpConnection c(h.port);
  ASSERT_TRUE(c.connected());
  // A client that never ends its head: the server must stop reading at the limit and answer.
  std::atomic<bool> stop{false};
  // The writer sends the request line and then up to 4096 filler lines of about 1 KB each (about 4
  // MiB in all), and it stops early when a send fails or stop is set.
  std::thread writer([&] {
    std::string line = "X-Filler: " + std::string(1000, 'a') + "\r\n";
    c.send("GET /x HTTP/1.1\r\n");
    for (int i = 0; i < 4096 && !stop; ++i) {
      if (!c.send(line)) break;
    }
  });
  auto start = std::chrono::steady_clock::now();
  auto r = c.readResponse(5s);
  // Setting stop and shutting down the write side let the writer leave its loop, so join does not
  // hang and the connection outlives the thread that uses it.
  stop = true;
  c.shutdownWrite();
  writer.join();
  EXPECT_EQ(r.statusLine, "HTTP/1.1 431 REQUEST HEADER FIELDS TOO LARGE");
  // The 431 arrived before the five-second read wait ran out, so the server stopped reading at its
  // limit instead of draining the filler.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // Just under the limit is fine.
  std::string head = "GET /x HTTP/1.1\r\nX-Filler: " + std::string(60 * 1024, 'b') + "\r\n\r\n";
  EXPECT_EQ(rawHttp(h.port, head).status, 200);
}

TEST(WebServerCoreTest, BodyOverTheLimitIsRefusedBeforeItIsRead) {
  WebServerLimits limits;
  limits.maxBodyBytes = 1 << 20;
  // Only 10 of the 2 MiB declared bytes are sent, so a 413 shows the size check uses
  // Content-Length before reading the body.
  ScriptedHarness h(echo, limits);
  RawHttpConnection c(h.port);
  c.send("POST /x HTTP/1.1\r\nContent-Length: 2097152\r\n\r\nsome of it");
  auto r = c.readResponse(5s);
  EXPECT_EQ(r.statusLine, "HTTP/1.1 413 PAYLOAD TOO LARGE");
  EXPECT_EQ(r.headers.front().first, "Access-Control-Allow-Origin");

  // The default limit (512 MiB) holds too: nothing is allocated for a declared 600 MiB.
  ScriptedHarness defaults(echo);
  // 629145600 bytes is 600 MiB, more than the default limit, so a server with default limits also
  // refuses from the header alone.
  EXPECT_EQ(rawHttp(defaults.port, "POST /x HTTP/1.1\r\nContent-Length: 629145600\r\n\r\n").status, 413);
}

TEST(WebServerCoreTest, CompletesTheBodyToContentLength) {
  ScriptedHarness h(echo);
  {
    RawHttpConnection c(h.port);
    c.send("POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabcd");
    // The pause makes the first four body bytes arrive on their own, so the server must go on
    // reading until all ten declared bytes have come.
    std::this_thread::sleep_for(50ms);  // let the first bytes arrive alone
    c.send("efghij");
    auto r = c.readResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "abcdefghij");
    EXPECT_EQ(r.header("X-Summary"), "POST /x 10 memory");
  }
  {
    RawHttpConnection c(h.port);  // the peer closes instead of sending the rest
    c.send("POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabcd");
    // Only 4 of the 10 declared bytes arrive before the write side closes, and an incomplete body
    // is answered with 400.
    c.shutdownWrite();
    EXPECT_EQ(c.readResponse().statusLine, "HTTP/1.1 400 BAD REQUEST");
  }
  {
    RawHttpConnection c(h.port);  // a lower-case name is read for completion too
    c.send("POST /x HTTP/1.1\r\ncontent-length: 10\r\n\r\nabcd");
    std::this_thread::sleep_for(50ms);
    c.send("efghij");
    EXPECT_EQ(c.readResponse().body, "abcdefghij");
  }
  // A longer body stays whole.
  EXPECT_EQ(rawHttp(h.port, "POST /x HTTP/1.1\r\nContent-Length: 2\r\n\r\nabcd").body, "abcd");
}

TEST(WebServerCoreTest, LargeBodiesGoToATemporaryFileThatIsRemovedAfterwards) {
  WebServerLimits limits;
  // memoryBodyBytes is set to 1024, so the 300 KiB body below goes to a file, and echo reports
  // "file".
  limits.memoryBodyBytes = 1024;
  ScriptedHarness h(echo, limits);
  std::string body(300 * 1024, 'z');
  // One byte differs from the rest, so a chunk written at the wrong offset would make the body
  // comparison fail.
  body[12345] = 'y';
  auto r = rawHttp(h.port, makeHttpRequest("POST", "/upload", {}, body));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("X-Summary"), "POST /upload 307200 file");
  EXPECT_EQ(r.body, body);
  // The worker may still be closing; the body file goes with the request.
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!fs::is_empty(h.tmp) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fs::is_empty(h.tmp));
}

TEST(WebServerCoreTest, QuietClientsTimeOutWithoutBlockingOthers) {
  WebServerLimits limits;
  limits.readTimeout = 300ms;
  limits.maxConnections = 4;
  ScriptedHarness h(echo, limits);
  std::vector<std::unique_ptr<RawHttpConnection>> idle;
  // Twelve idle connections send nothing, three times maxConnections, so only the read timeout
  // frees the slots for the request below.
  for (int i = 0; i < 12; ++i) idle.push_back(std::make_unique<RawHttpConnection>(h.port));
  // The thirteenth connection sends an unfinished head that never gets its blank line.
  idle.push_back(std::make_unique<RawHttpConnection>(h.port));
  idle.back()->send("GET /half");  // a head that never ends

  auto start = std::chrono::steady_clock::now();
  // This request has to wait for slots that the quiet clients free as each one times out.
  auto r = h.get("/still-answering");
  EXPECT_EQ(r.status, 200);
  // Twelve quiet clients through four slots at 300 ms each: about a second, far from "forever".
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  // The first idle connection is answered with 408 when its read timeout ends.
  auto quiet = idle.front()->readResponse(3s);
  EXPECT_EQ(quiet.statusLine, "HTTP/1.1 408 REQUEST TIMEOUT");
  EXPECT_EQ(quiet.headers.front().first, "Access-Control-Allow-Origin");
  // A head cut off mid-line is parsed as it stands when time runs out.
  EXPECT_FALSE(idle.back()->readResponse(3s).timedOut);
}

TEST(WebServerCoreTest, ClientsThatCloseEarlyRaiseNoSigpipe) {
  // A sparse 64 MiB file: far more than the socket buffers hold, so the server is mid-write.
  auto file = test::openSparseFile(64 << 20);
  ASSERT_TRUE(file);
  std::string bytes(16 << 20, 'x');

  ScriptedHarness h([&](const WebServerRequest& r) {
    if (r.path == "/file") return WebServerResponse::ok({}, WebServerFileRegion::whole(file));
    if (r.path == "/bytes") return WebServerResponse::ok({}, bytes);
    return WebServerResponse::ok();
  });
  log::ScopedRecording recording;
  for (const char* target : {"/file", "/bytes", "/file", "/bytes"}) {
    SCOPED_TRACE(target);
    RawHttpConnection c(h.port);
    c.send(makeHttpRequest("GET", target));
    // Reading 1000 bytes shows the server has started the answer before the abort resets the
    // connection.
    EXPECT_FALSE(c.readSome(1000, 5s).empty());
    c.abort();  // a reset while the server still writes
  }
  // Still alive (a SIGPIPE would have ended this process) and still serving.
  EXPECT_EQ(h.get("/ok").status, 200);
  // Polls the log for up to five seconds, since the worker logs the failed send only after it
  // notices the reset.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!recording.sink().contains("WebServer", "Unable to send status: 200 OK body: ") &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(recording.sink().contains("WebServer", "Unable to send status: 200 OK body: "));
}

TEST(WebServerCoreTest, AnUploadBeingAnsweredWhenTheServerStopsIsStillAnswered) {
  // routed tells the test the handler has started; released keeps the handler waiting until the
  // stop is under way.
  std::promise<void> routed;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ScriptedHarness h([&](const WebServerRequest&) {
    routed.set_value();
    released.wait();  // a save still writing when the stop comes
    return WebServerResponse::ok({}, "saved");
  });
  // The request runs on its own thread with a 20-second wait, because its answer comes only after
  // the handler is released.
  auto answer = std::async(std::launch::async, [&] {
    return rawHttp(h.port, makeHttpRequest("POST", "/projects/a", {{"Content-Type", "application/zip"}}, "bytes"), 20s);
  });
  routed.get_future().wait();
  // stop runs on another thread because it waits for the blocked handler, which the test thread
  // releases only after port() reads zero.
  auto stopped = std::async(std::launch::async, [&] { h.server->stop(); });
  // The stop has closed the socket and ended its run loop before it waits for the workers.
  while (h.server->port()) std::this_thread::sleep_for(1ms);
  // The handler is released only once stop is past closing the socket, so the 200 "saved" answer
  // shows that work already in progress still gets sent during a stop.
  release.set_value();
  stopped.get();
  const auto response = answer.get();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "saved");
}

TEST(WebServerCoreTest, StartsOnAFreeLoopbackPortAndRestartsOnItWhenTheSocketFails) {
  log::ScopedRecording recording;
  ScriptedHarness h(echo);
  const std::string p = std::to_string(h.port);
  // Requested port 0 means any free port, and the start line logs both the bound port and the
  // requested one.
  EXPECT_TRUE(recording.sink().contains("WebServer", "WebServer started on port: " + p + ", requested port was: 0"));
  EXPECT_EQ(h.server->port(), h.port);

  // As a failing system would: the socket stays open but accepts no more.
  const int listening = test::listeningSocketOn(h.port);
  ASSERT_GE(listening, 0);
  ASSERT_EQ(::shutdown(listening, SHUT_RDWR), 0);
  // Waits for the second start reported to the delegate, which the test expects on the same port,
  // logged with that port as the requested one.
  auto again = h.delegate->waitForStart(2);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, h.port);
  EXPECT_TRUE(recording.sink().contains("WebServer", "WebServer stopped"));
  EXPECT_TRUE(recording.sink().contains("WebServer", "WebServer started on port: " + p + ", requested port was: " + p));
  EXPECT_EQ(h.get("/after-restart").status, 200);
}

TEST(WebServerCoreTest, ListensOnTheLoopbackAddressOnly) {
  ScriptedHarness h(echo);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ASSERT_EQ(::getsockname(test::listeningSocketOn(h.port), reinterpret_cast<sockaddr*>(&bound), &length), 0);
  EXPECT_EQ(ntohl(bound.sin_addr.s_addr), 0x7F000001u);
  // A socket bound to all addresses would take 127.0.0.2 as well; ours refuses it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(h.port);
  addr.sin_addr.s_addr = htonl(0x7F000002);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST(WebServerCoreTest, FixedPortInUseFallsBackToAFreePort) {
  // The occupant listens on a free loopback port first, so a fixed-port start on that same port
  // fails.
  tcp::TCPServer occupant("127.0.0.1", 0);
  ASSERT_FALSE(occupant.listen().isFailure());
  log::ScopedRecording recording;
  WebServerHarness h;
  // Here the delegate is set and start is called by hand instead of startAndWait, so the start can
  // request the occupied port.
  h.server->setDelegate(h.delegate);
  h.server->start(occupant.port());
  // The first start the delegate sees must be on a port other than the occupant's, after a logged
  // failed attempt on the occupied one.
  auto port = h.delegate->waitForStart(1);
  ASSERT_TRUE(port);
  EXPECT_NE(*port, occupant.port());
  EXPECT_TRUE(recording.sink().contains(
      "WebServer", "WebServer Failed attempt to start web server on port " + std::to_string(occupant.port()) + ": "));
}

}  // namespace
}  // namespace kestrom
