/*
 * Checks convertSrtToWebVtt, which turns SubRip text into WebVTT or returns nullopt. The output
 * starts with "WEBVTT\n\n", the comma in each timestamp becomes a period, every line end becomes
 * one LF, and each cue ends with a blank line. The tables cover line-end styles, a byte-order
 * mark, white space around the file, escaping in cue text, blocks that are not cues, and input
 * that is not UTF-8.
 */
#include "KestromKit/server/SrtToWebVtt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrom {
namespace {

// One table row: a label for SCOPED_TRACE, the SubRip input and the exact expected WebVTT.
struct SrtCase {
  std::string name;
  std::string srt;
  std::string vtt;
};

TEST(SrtToWebVttTest, ConvertsCuesKeepingEveryTextLine) {
  // "four text lines" has no final line end and still gets the closing blank line; "no identifier"
  // cues stay without one; input that is empty or only white space yields the bare header.
  const std::vector<SrtCase> table{
      {"CR LF cue", "1\r\n00:00:01,000 --> 00:00:02,500\r\nHello\r\n",
       "WEBVTT\n\n1\n00:00:01.000 --> 00:00:02.500\nHello\n\n"},
      {"two text lines", "1\n00:00:01,000 --> 00:00:02,000\nfirst line\nsecond line\n",
       "WEBVTT\n\n1\n00:00:01.000 --> 00:00:02.000\nfirst line\nsecond line\n\n"},
      {"four text lines", "7\n00:01:00,000 --> 00:01:02,000\na\nb\nc\nd",
       "WEBVTT\n\n7\n00:01:00.000 --> 00:01:02.000\na\nb\nc\nd\n\n"},
      {"no identifier", "00:00:01,000 --> 00:00:02,000\ntext\n\n00:00:03,000 --> 00:00:04,000\nmore",
       "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\ntext\n\n00:00:03.000 --> 00:00:04.000\nmore\n\n"},
      {"byte-order mark", "\xEF\xBB\xBF"
                          "1\r\n00:00:01,000 --> 00:00:02,000\r\nHi\r\n",
       "WEBVTT\n\n1\n00:00:01.000 --> 00:00:02.000\nHi\n\n"},
      {"white space around the file", " \t\n\n1\n00:00:01,000 --> 00:00:02,000\nHi\n\n\n \xC2\xA0",
       "WEBVTT\n\n1\n00:00:01.000 --> 00:00:02.000\nHi\n\n"},
      {"three line feeds between cues", "1\n00:00:01,000 --> 00:00:02,000\na\n\n\n2\n00:00:03,000 --> 00:00:04,000\nb",
       "WEBVTT\n\n1\n00:00:01.000 --> 00:00:02.000\na\n\n2\n00:00:03.000 --> 00:00:04.000\nb\n\n"},
      {"many blank lines", "1\n00:00:01,000 --> 00:00:02,000\na\n\n\n\n\n\n2\n00:00:03,000 --> 00:00:04,000\nb",
       "WEBVTT\n\n1\n00:00:01.000 --> 00:00:02.000\na\n\n2\n00:00:03.000 --> 00:00:04.000\nb\n\n"},
      {"UTF-8 text", "1\n00:00:01,000 --> 00:00:02,000\nGrüße 🙂",
       "WEBVTT\n\n1\n00:00:01.000 --> 00:00:02.000\nGrüße 🙂\n\n"},
      {"empty file", "", "WEBVTT\n\n"},
      {"only white space", "\r\n\r\n  \n", "WEBVTT\n\n"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(convertSrtToWebVtt(c.srt), c.vtt);
  }
}

TEST(SrtToWebVttTest, KeepsCuesWithLoneCarriageReturnsPositionsOrArrowsInTheirText) {
  // WebVTT does not allow "-->" in cue text, so an arrow in the text becomes "--&gt;"; position
  // fields after the end time are dropped, and both a lone CR and CR CR LF count as one line
  // break.
  const std::vector<SrtCase> table{
      {"lone CR line ends", "1\r00:00:01,000 --> 00:00:02,000\rHello\r\r2\r00:00:03,000 --> 00:00:04,000\rWorld\r",
       "WEBVTT\n\n1\n00:00:01.000 --> 00:00:02.000\nHello\n\n2\n00:00:03.000 --> 00:00:04.000\nWorld\n\n"},
      {"position after the end time", "1\n00:00:05,000 --> 00:00:06,000 X1:40 X2:600 Y1:20 Y2:50\nPlaced\n",
       "WEBVTT\n\n1\n00:00:05.000 --> 00:00:06.000\nPlaced\n\n"},
      {"CR CR LF, line ends converted twice, one break each",
       "1\r\r\n00:00:01,000 --> 00:00:02,000\r\r\nHello\r\r\n\r\r\n",
       "WEBVTT\n\n1\n00:00:01.000 --> 00:00:02.000\nHello\n\n"},
      {"arrow in the text", "1\n00:00:01,000 --> 00:00:02,000\nA --> B\n-->\n",
       "WEBVTT\n\n1\n00:00:01.000 --> 00:00:02.000\nA --&gt; B\n--&gt;\n\n"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(convertSrtToWebVtt(c.srt), c.vtt);
  }
}

TEST(SrtToWebVttTest, WritesAmpersandsAndLessThanSignsOfTheTextAsReferencesUnlessTheyBeginOne) {
  // Each line is wrapped in the same one-cue frame. A '<' is kept only when it opens or closes i,
  // b, u or font in any case, with a font tag's attributes ending before any "-->"; an '&' is kept
  // only when it starts a complete reference, so "&not" (no semicolon) and "&#;" (no digits)
  // become "&amp;…". A '>' is escaped only as part of "-->".
  const std::vector<std::pair<std::string, std::string>> lines{
      {"1 < 2 and 3 > 2", "1 &lt; 2 and 3 > 2"},
      {"x<y z", "x&lt;y z"},
      {"end <", "end &lt;"},
      {"<c>y</c> <i >z", "&lt;c>y&lt;/c> &lt;i >z"},
      {"<i>x</i> <B>y</B> <u>z</u>", "<i>x</i> <B>y</B> <u>z</u>"},
      {"<font color=\"red\">x</font> <FONT\tface=\"A&B\">y</FONT>", "<font color=\"red\">x</font> <FONT\tface=\"A&amp;B\">y</FONT>"},
      {"<font color=-->z", "&lt;font color=--&gt;z"},
      {"a & b", "a &amp; b"},
      {"AT&T &not &#; &#x; &1;", "AT&amp;T &amp;not &amp;#; &amp;#x; &amp;1;"},
      {"&amp; &#169; &#x1F642; &lt;b&gt; --&gt;", "&amp; &#169; &#x1F642; &lt;b&gt; --&gt;"},
      {"<<-->>", "&lt;&lt;--&gt;>"},
  };
  for (const auto& [srt, vtt] : lines) {
    SCOPED_TRACE(srt);
    EXPECT_EQ(convertSrtToWebVtt("1\n00:00:01,000 --> 00:00:02,000\n" + srt + "\n"),
              "WEBVTT\n\n1\n00:00:01.000 --> 00:00:02.000\n" + vtt + "\n\n");
  }
}

TEST(SrtToWebVttTest, KeepsTheCueOfAnIdentifierHoldingAnArrowWithoutTheIdentifier) {
  // The first line holds "-->", so it cannot serve as a WebVTT identifier; the cue is kept with
  // the identifier left out.
  EXPECT_EQ(convertSrtToWebVtt("1 --> 2\n00:00:01,000 --> 00:00:02,000\nkept\n\n2\n00:00:03,000 --> 00:00:04,000\nnext"),
            "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nkept\n\n2\n00:00:03.000 --> 00:00:04.000\nnext\n\n");
}

TEST(SrtToWebVttTest, DropsBlocksThatAreNotCuesAndKeepsTheRest) {
  const std::string good = "9\n00:00:09,000 --> 00:00:10,000\nkept\n";
  const std::string kept = "9\n00:00:09.000 --> 00:00:10.000\nkept\n\n";
  // Each bad block is followed by a blank line and one good cue, so the output must hold only that
  // cue.
  const std::vector<std::pair<std::string, std::string>> blocks{
      {"identifier and timing without text", "1\n00:00:01,000 --> 00:00:02,000"},
      {"timing alone", "00:00:01,000 --> 00:00:02,000"},
      {"one word", "hello"},
      {"timing without hours", "1\n00:01,000 --> 00:02,000\ntext"},
      {"timing without arrow", "1\n00:00:01,000 - 00:00:02,000\ntext"},
      {"timing on the third line", "1\nx\n00:00:01,000 --> 00:00:02,000\ntext"},
      {"reversed times", "1\n00:00:05,000 --> 00:00:01,000\ntext"},  // kept: not ours to judge
      {"lone arrow", "-->"},
      {"colons only", "::::\n::::"},
  };
  for (const auto& [name, block] : blocks) {
    SCOPED_TRACE(name);
    auto vtt = convertSrtToWebVtt(block + "\n\n" + good);
    ASSERT_TRUE(vtt);
    // Reversed times still form a well-shaped cue, so the converter passes it through and this row
    // expects both cues.
    if (name == "reversed times") {
      EXPECT_EQ(*vtt, "WEBVTT\n\n1\n00:00:05.000 --> 00:00:01.000\ntext\n\n" + kept);
    } else {
      EXPECT_EQ(*vtt, "WEBVTT\n\n" + kept);
    }
  }
}

TEST(SrtToWebVttTest, RefusesTextThatIsNotUtf8) {
  // Bytes that are not valid UTF-8 anywhere, in cue text or as the whole input, make the converter
  // return nullopt instead of partial output.
  EXPECT_EQ(convertSrtToWebVtt("1\n00:00:01,000 --> 00:00:02,000\n\xff\xfe"), std::nullopt);
  EXPECT_EQ(convertSrtToWebVtt("\xC0\x80"), std::nullopt);  // overlong NUL
  EXPECT_EQ(convertSrtToWebVtt("\xED\xA0\x80"), std::nullopt);  // surrogate
}

}  // namespace
}  // namespace kestrom
