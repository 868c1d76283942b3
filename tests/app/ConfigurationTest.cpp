/*
 * Checks Configuration::load against the sample bundle and against throwaway bundles that hold
 * only appconfig.json and variant.plist. A successful load exposes the three launch-screen colour
 * components, the minimum content size, and the application configuration text exactly as stored.
 * A failed load yields an error string, and each failure case searches it for the name of the
 * missing file, the missing key, or the kind of fault.
 */
#include "app/Configuration.h"

#include <gtest/gtest.h>

#include "KestromKit/model/ConfigRecords.h"
#include "tests/app/TestBundle.h"

namespace kestrom::app {
namespace {

using testing::plist;
using testing::TempBundle;

// A variant with all three colours, blue above 1, and an extra key; loads using it show that the
// extra key is skipped and that 1.5 is kept without clamping.
const std::string kVariant = plist(
    "<dict><key>launchScreenColorRed</key><real>0.25</real>"
    "<key>launchScreenColorGreen</key><real>0.5</real>"
    "<key>launchScreenColorBlue</key><real>1.5</real>"
    "<key>somethingElse</key><string>ignored</string></dict>");

TEST(ConfigurationTest, LoadsTheSampleBundle) {
  bundle::Bundle sample(testing::sampleBundle());
  auto configuration = Configuration::load(sample);
  ASSERT_TRUE(configuration) << configuration.error();
  EXPECT_DOUBLE_EQ(configuration->variant.launchScreenColorRed, 0.2);
  EXPECT_DOUBLE_EQ(configuration->variant.launchScreenColorGreen, 0.4);
  EXPECT_DOUBLE_EQ(configuration->variant.launchScreenColorBlue, 0.8);
  // A temporary bundle holding only the two files yields the same 1024 by 768, so this size does
  // not depend on their contents.
  EXPECT_EQ(configuration->minimumContentSize, (Size{1024, 768}));

  // The sample configuration is one the kit accepts.
  auto decoded = decodeText<PartialIAppConfig>(configuration->applicationConfigurationString);
  ASSERT_TRUE(decoded) << decoded.error().description();
  EXPECT_EQ(decoded->availableLanguages, (std::vector<std::string>{"en-US", "de-DE"}));
  EXPECT_EQ(decoded->macos.fileAssociation.ext, "kpr");

  // Info dictionary lookups go through the same Bundle; BuiltForAppstore must read as false.
  EXPECT_EQ(sample.infoString("CFBundleDisplayName"), "Kestrom");
  EXPECT_EQ(sample.infoBool("BuiltForAppstore"), false);
}

TEST(ConfigurationTest, KeepsTheApplicationConfigurationByteForByte) {
  TempBundle bundle;
  // Leading spaces, CRLF, a tab, uneven spacing and trailing blank lines: any trimming or
  // re-serialising would change the string and fail the comparison below.
  const std::string text = "  {\"appId\" : \"x\",\r\n\t\"odd\":  [1,2] }\n\n";
  bundle.write("variant/content/appconfig/appconfig.json", text);
  bundle.write("variant.plist", kVariant);
  auto configuration = Configuration::load(bundle::Bundle(bundle.path()));
  ASSERT_TRUE(configuration) << configuration.error();
  EXPECT_EQ(configuration->applicationConfigurationString, text);
  EXPECT_DOUBLE_EQ(configuration->variant.launchScreenColorBlue, 1.5);  // used unchanged
  EXPECT_EQ(configuration->minimumContentSize, (Size{1024, 768}));
}

TEST(ConfigurationTest, FailsWhenTheBundleOrAResourceIsMissingOrTheVariantIsIncomplete) {
  struct Case {
    const char* name;
    bool writeAppConfig;
    std::string variant;  // empty: no variant.plist
    std::string expected;
  };
  // Each case names a substring its error must contain: the missing file's name, the missing key,
  // the parse failure, or the key whose value has the wrong type.
  const Case cases[] = {
      {"no application configuration", false, kVariant, "appconfig.json"},
      {"no variant", true, "", "variant.plist"},
      {"variant without blue", true,
       plist("<dict><key>launchScreenColorRed</key><real>0</real>"
             "<key>launchScreenColorGreen</key><real>0</real></dict>"),
       "launchScreenColorBlue"},
      {"variant that is not a property list", true, "not a plist at all", "not a property list"},
      {"variant with a string colour", true,
       plist("<dict><key>launchScreenColorRed</key><string>red</string>"
             "<key>launchScreenColorGreen</key><real>0</real><key>launchScreenColorBlue</key><real>0</real></dict>"),
       "launchScreenColorRed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempBundle bundle;
    // "{}" is the smallest appconfig.json; the integer test below shows that a load accepts it.
    if (c.writeAppConfig) bundle.write("variant/content/appconfig/appconfig.json", "{}");
    if (!c.variant.empty()) bundle.write("variant.plist", c.variant);
    auto configuration = Configuration::load(bundle::Bundle(bundle.path()));
    ASSERT_FALSE(configuration);
    EXPECT_NE(configuration.error().find(c.expected), std::string::npos) << configuration.error();
  }
  TempBundle parent;
  // A bundle folder that does not exist fails with this exact message, which carries the full
  // path.
  auto configuration = Configuration::load(bundle::Bundle(parent.path() / "missing"));
  ASSERT_FALSE(configuration);
  EXPECT_EQ(configuration.error(), "no bundle folder at " + (parent.path() / "missing").string());
}

// Integer values are accepted where reals are expected: green written as the integer 1 comes back
// as 1.0.
TEST(ConfigurationTest, IntegerColourComponentsReadAsNumbers) {
  TempBundle bundle;
  bundle.write("variant/content/appconfig/appconfig.json", "{}");
  bundle.write("variant.plist", plist("<dict><key>launchScreenColorRed</key><integer>0</integer>"
                                      "<key>launchScreenColorGreen</key><integer>1</integer>"
                                      "<key>launchScreenColorBlue</key><real>0</real></dict>"));
  auto configuration = Configuration::load(bundle::Bundle(bundle.path()));
  ASSERT_TRUE(configuration) << configuration.error();
  EXPECT_EQ(configuration->variant.launchScreenColorGreen, 1.0);
}

}  // namespace
}  // namespace kestrom::app
