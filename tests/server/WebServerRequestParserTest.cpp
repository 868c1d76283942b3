/*
 * Exercises the request-head helpers directly on byte strings, without sockets. parseRequestHead
 * turns a head into a method, a once-decoded path with its parts, query items, a header map and a
 * body offset, or gives nothing for any head it cannot use. findHeadEnd locates where the head
 * ends, and can resume a search after more bytes are appended. declaredContentLength and
 * headerValuesIgnoringCase read the parsed header map.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "KestromKit/server/WebServerRequestParser.h"

namespace kestrom {
namespace {

using namespace std::string_view_literals;

TEST(WebServerRequestParserTest, RootTargetBecomesTheIndexPage) {
  auto head = parseRequestHead("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->method, WebServerRequestMethod::get);
  // The root target "/" is served as /index.html, and pathParts holds that path's segments without
  // the leading slash.
  EXPECT_EQ(head->path, "/index.html");
  EXPECT_EQ(head->pathParts, std::vector<std::string>{"index.html"});
  EXPECT_EQ(head->headers.at("Host"), "localhost");
}

TEST(WebServerRequestParserTest, QueryItemsAndPathPartsComeFromTheTarget) {
  auto head = parseRequestHead("GET /content/a/manifest.json?x=1&y=a%20b&flag HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->path, "/content/a/manifest.json");
  EXPECT_EQ(head->pathParts, (std::vector<std::string>{"content", "a", "manifest.json"}));
  // Query values are percent-decoded ("a%20b" gives "a b"), and an item with no "=" has a name but
  // no value.
  EXPECT_EQ(head->urlComponents.queryValue("x"), "1");
  EXPECT_EQ(head->urlComponents.queryValue("y"), "a b");
  auto items = head->urlComponents.queryItems();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[2].name, "flag");
  EXPECT_FALSE(items[2].value);
  EXPECT_EQ(head->urlComponents.query(), "x=1&y=a b&flag");

  auto plain = parseRequestHead("GET /a HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(plain);
  // A target without "?" has no query at all, which differs from an empty one.
  EXPECT_FALSE(plain->urlComponents.query());
}

TEST(WebServerRequestParserTest, MethodWordIsCaseSensitive) {
  // Only the exact upper-case words are known; "get" and "PUT" are still valid tokens, so they
  // parse as unknown, and rawValue then gives "UNKNOWN".
  const std::pair<const char*, WebServerRequestMethod> cases[] = {
      {"GET", WebServerRequestMethod::get},       {"POST", WebServerRequestMethod::post},
      {"OPTIONS", WebServerRequestMethod::options}, {"get", WebServerRequestMethod::unknown},
      {"HEAD", WebServerRequestMethod::head},      {"PUT", WebServerRequestMethod::unknown},
  };
  for (const auto& [word, method] : cases) {
    SCOPED_TRACE(word);
    auto head = parseRequestHead(std::string(word) + " /x HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->method, method);
    EXPECT_EQ(rawValue(head->method), method == WebServerRequestMethod::unknown ? "UNKNOWN" : word);
  }
}

TEST(WebServerRequestParserTest, UnusableHeadsGiveNoRequest) {
  const char* cases[] = {
      "",
      "GET",
      "GET /\r\n\r\n",                   // first line of nine characters
      "GET/ HTTP/1.1\r\n\r\n",           // no blank between method and target
      "GET /a b HTTP/1.1\r\n\r\n",       // a blank in the target
      "GET /%zz HTTP/1.1\r\n\r\n",       // a broken escape
      "GET /%ff HTTP/1.1\r\n\r\n",       // a path that decodes to no UTF-8
      "GET /<x> HTTP/1.1\r\n\r\n",       // characters a URL may not carry
      "GET https://evil/ HTTP/1.1\r\n\r\n",  // a scheme we do not serve
      "GET http:///x HTTP/1.1\r\n\r\n",      // an absolute form without an authority
      "GET /a#b#c HTTP/1.1\r\n\r\n",
      "GET /x HTTP/1.1\r\nX-A: 1\r\nno colon here\r\n\r\n",
  };
  for (const char* bytes : cases) {
    SCOPED_TRACE(bytes);
    EXPECT_FALSE(parseRequestHead(bytes));
  }
  // NUL is UTF-8, but no token character: a method with it (or any control character) is malformed.
  EXPECT_FALSE(parseRequestHead(std::string_view("GE\0 /x HTTP/1.1\r\n\r\n", 19)));
  EXPECT_FALSE(parseRequestHead("FOO\x01 /x HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(parseRequestHead("G\tT /x HTTP/1.1\r\n\r\n"));
  // A token the server does not know is a request all the same, of an unknown method.
  auto unknown = parseRequestHead("FOO /x HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->method, WebServerRequestMethod::unknown);
  // "-" and "!" are token characters, so this unfamiliar method still gives a request.
  EXPECT_TRUE(parseRequestHead("M-SEARCH! /x HTTP/1.1\r\n\r\n"));
}

TEST(WebServerRequestParserTest, HeadersKeepNamesTrimValuesAndLetTheLaterWin) {
  // The map is keyed by the exact name: "X-A" and "x-a" are separate entries, the later "X-A"
  // replaces the earlier one, values lose surrounding spaces and tabs, and only the first colon
  // splits name from value.
  auto head = parseRequestHead(
      "GET /x HTTP/1.1\r\nX-A: \t one \t\r\nX-B:two:three\r\nX-A: later\r\nx-a: lower\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->headers.size(), 3u);
  EXPECT_EQ(head->headers.at("X-A"), "later");
  EXPECT_EQ(head->headers.at("x-a"), "lower");
  EXPECT_EQ(head->headers.at("X-B"), "two:three");
  // Matching the name in any letter case finds both the "X-A" and "x-a" entries.
  EXPECT_EQ(headerValuesIgnoringCase(head->headers, "X-A").size(), 2u);
}

TEST(WebServerRequestParserTest, HeadWithoutBlankLineLosesItsLastFourBytes) {
  // With no CR LF CR LF the parser drops the last four bytes, so "abcdefgh" gives "abcd", and
  // bodyOffset is the full size, leaving an empty body.
  std::string bytes = "GET /x HTTP/1.1\r\nX-A: abcdefgh";
  auto head = parseRequestHead(bytes);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->headers.at("X-A"), "abcd");
  EXPECT_EQ(head->bodyOffset, bytes.size());  // so the body is empty
}

TEST(WebServerRequestParserTest, BodyStartsAfterTheBlankLine) {
  std::string bytes = "POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabcd";
  auto head = parseRequestHead(bytes);
  ASSERT_TRUE(head);
  // bodyOffset points just past the blank line, so the four bytes sent are the body even though
  // ten are declared.
  EXPECT_EQ(std::string_view(bytes).substr(head->bodyOffset), "abcd");
  EXPECT_EQ(declaredContentLength(head->headers), 10);
}

TEST(WebServerRequestParserTest, HeaderNamesAreTokensAndValuesKeepTheirBytes) {
  auto head = parseRequestHead("GET /x HTTP/1.1\r\nX-Bytes: \xff\xfe\r\nHost: evil.example\xff\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->headers.at("X-Bytes"), "\xff\xfe");
  EXPECT_EQ(head->headers.at("Host"), "evil.example\xff");
  // Names must be tokens, so a space or tab before the colon, an empty name, a folded continuation
  // line or a non-ASCII byte are refused; the request line must come first; and CR, NUL or DEL
  // inside a value are refused.
  const std::string_view refused[] = {
      "GET /x HTTP/1.1\r\nHost : evil.example\r\n\r\n",
      "GET /x HTTP/1.1\r\nOrigin\t: http://evil.example\r\n\r\n",
      "GET /x HTTP/1.1\r\n: x\r\n\r\n",
      "GET /x HTTP/1.1\r\n X-A: folded\r\n\r\n",
      "GET /x HTTP/1.1\r\nX-\xff: 1\r\n\r\n",
      "GET /x HTTP/1.\xff\r\n\r\n",
      "\xff\r\nGET /x HTTP/1.1\r\n\r\n",  // no line is skipped to find the request line
      "GET /x HTTP/1.1\r\nX-A: a\rb\r\n\r\n",
      "GET /x HTTP/1.1\r\nX-A: a\0b\r\n\r\n"sv,
      "GET /x HTTP/1.1\r\nX-A: a\x7f\r\n\r\n",
  };
  for (auto bytes : refused) {
    SCOPED_TRACE(bytes);
    EXPECT_FALSE(parseRequestHead(bytes));
  }
}

TEST(WebServerRequestParserTest, ALineFeedWithoutItsCarriageReturnEndsTheHeadUnusable) {
  // The result is the offset of whichever comes first, a bare LF or the CR LF CR LF marker: 15 is
  // the bare LF after the 15-character request line, 24 is the bare LF after "Host: a", and in the
  // last case 15 is the marker's first CR, so the body's LF is never reached.
  EXPECT_EQ(findHeadEnd("GET /x HTTP/1.1\nHost: a\n\n"), 15u);
  EXPECT_EQ(findHeadEnd("GET /x HTTP/1.1\r\nHost: a\n\r\n\r\n"), 24u);
  EXPECT_EQ(findHeadEnd("\nGET"), 0u);
  EXPECT_EQ(findHeadEnd("GET /x HTTP/1.1\r\n\r\nbody\n"), 15u) << "the body is not the head";
  for (const char* bytes : {"GET /x HTTP/1.1\nHost: a\n\n", "GET /x HTTP/1.1\r\nX-A: 1\n\r\n",
                            "GET /x HTTP/1.1\r\nX-A: 1\r\n\n", "GET /x HTTP/1.1\r\nX-A: 1\n"}) {
    SCOPED_TRACE(bytes);
    EXPECT_FALSE(parseRequestHead(bytes));
  }
  // LFs after the blank line belong to the body, so this head is still usable.
  EXPECT_TRUE(parseRequestHead("POST /x HTTP/1.1\r\nContent-Length: 2\r\n\r\n\n\n"));
}

TEST(WebServerRequestParserTest, PathIsDecodedButNotJudged) {
  // Traversal is the path checker's business; the parser only decodes once.
  auto head = parseRequestHead("GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(head);
  // Each escape is decoded once: "%2e" becomes ".", and "%252e" below becomes only "%2e".
  EXPECT_EQ(head->path, "/../../etc/passwd");
  auto doubled = parseRequestHead("GET /%252e HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(doubled);
  EXPECT_EQ(doubled->path, "/%2e");
}

TEST(WebServerRequestParserTest, ContentLengthIsReadInAnyLetterCase) {
  // A leading sign is allowed and a negative value is returned as it stands; exponents, empty
  // text, trailing letters and values past INT64_MAX give nothing.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"10", 10}, {"+5", 5}, {"-3", -3}, {"0", 0}, {"1e3", std::nullopt}, {"", std::nullopt},
      {"12abc", std::nullopt}, {"99999999999999999999", std::nullopt}, {"9223372036854775807", INT64_MAX},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(declaredContentLength({{"Content-Length", text}}), expected);
  }
  EXPECT_EQ(declaredContentLength({{"content-length", "10"}}), 10);
  EXPECT_EQ(declaredContentLength({{"CONTENT-LENGTH", "7"}}), 7);
}

TEST(WebServerRequestParserTest, ASecondHostOriginOrContentLengthMakesTheHeadUnusable) {
  // A second Host, Origin or Content-Length, in any letter case, makes the head unusable, even
  // when both copies agree.
  const char* heads[] = {
      "GET / HTTP/1.1\r\nHost: evil\r\nHost: localhost:1\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: localhost:1\r\nHOST: localhost:1\r\n\r\n",
      "GET / HTTP/1.1\r\nOrigin: http://a\r\norigin: http://b\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 1\r\n\r\nx",
  };
  for (const char* head : heads) {
    SCOPED_TRACE(head);
    EXPECT_FALSE(parseRequestHead(head));
  }
  auto single = parseRequestHead("GET / HTTP/1.1\r\nhost: localhost:1\r\norigin: http://a\r\nX-A: 1\r\nX-A: 2\r\n\r\n");
  ASSERT_TRUE(single);
  EXPECT_EQ(single->headers.at("X-A"), "2");  // other names: the later line wins, as before
}

TEST(WebServerRequestParserTest, FindsTheHeadEndFromWhereAnAppendResumes) {
  // The head ends in "\r\n\r" with no final LF, so the marker is not complete yet.
  std::string bytes = "GET / HTTP/1.1\r\n\r";
  EXPECT_FALSE(findHeadEnd(bytes));
  bytes += "\nbody";
  // Resuming 8 bytes before the end of the 22 bytes starts the search at offset 14, exactly where
  // the marker begins, so a marker split across two appends is still found.
  EXPECT_EQ(findHeadEnd(bytes, bytes.size() - 8), 14u);
}

}  // namespace
}  // namespace kestrom
