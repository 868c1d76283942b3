/*
 * Exercises the free functions of FileServices in temporary folders and against the sample bundle.
 * moveReplacing must replace an existing file, fail without losing either file, and cross file
 * systems without leaving a copy behind. readUtf8Text must refuse bytes that are not UTF-8.
 * exportedFileExtensions must walk an Info dictionary's type declarations leniently,
 * filePanelTitle must pick each panel's localised title, and pathExtension must return the last
 * extension.
 */
#include "app/FileServices.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/bundle/Bundle.h"
#include "tests/app/TestBundle.h"

namespace kestrom::app {
namespace {

namespace fs = std::filesystem;
using testing::TempBundle;

// Reads the whole file byte for byte; binary mode keeps line endings unchanged.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(MoveReplacingTest, MovesAndReplacesAnExistingFile) {
  TempBundle folder;
  folder.write("tmp/upload.kpr", "new project");
  folder.write("chosen/project.kpr", "old project");
  // The destination already exists and is replaced; afterwards the source must be gone, as after a
  // rename.
  ASSERT_TRUE(moveReplacing(folder.path() / "tmp/upload.kpr", folder.path() / "chosen/project.kpr"));
  EXPECT_EQ(readFile(folder.path() / "chosen/project.kpr"), "new project");
  EXPECT_FALSE(fs::exists(folder.path() / "tmp/upload.kpr"));

  folder.write("tmp/second.kpr", "second");
  // Second move: the destination did not exist yet.
  ASSERT_TRUE(moveReplacing(folder.path() / "tmp/second.kpr", folder.path() / "chosen/fresh.kpr"));
  EXPECT_EQ(readFile(folder.path() / "chosen/fresh.kpr"), "second");
}

TEST(MoveReplacingTest, AFailedMoveKeepsTheEarlierFile) {
  TempBundle folder;
  folder.write("chosen/project.kpr", "old project");
  // Missing source.
  auto missing = moveReplacing(folder.path() / "tmp/none.kpr", folder.path() / "chosen/project.kpr");
  ASSERT_FALSE(missing);
  // A missing source gives SaveError::moveError and leaves the destination's contents untouched.
  EXPECT_EQ(missing.error(), SaveError::moveError);
  EXPECT_EQ(readFile(folder.path() / "chosen/project.kpr"), "old project");
  // Destination folder that does not exist.
  folder.write("tmp/upload.kpr", "new");
  // Moving into a folder that does not exist fails without touching the source, so the file
  // survives.
  EXPECT_FALSE(moveReplacing(folder.path() / "tmp/upload.kpr", folder.path() / "nowhere/project.kpr"));
  EXPECT_EQ(readFile(folder.path() / "tmp/upload.kpr"), "new");
  // A folder in the way.
  fs::create_directories(folder.path() / "chosen/folder.kpr/inside");
  // A non-empty folder at the destination is not replaced; the folder and its contents stay.
  EXPECT_FALSE(moveReplacing(folder.path() / "tmp/upload.kpr", folder.path() / "chosen/folder.kpr"));
  EXPECT_TRUE(fs::exists(folder.path() / "chosen/folder.kpr/inside"));
}

TEST(MoveReplacingTest, CrossesFileSystemsByCopyingBesideTheDestination) {
  // /dev/shm is a different file system from /tmp on most machines; skip when it is not.
  TempBundle folder;
  fs::path shm = "/dev/shm";
  if (!fs::is_directory(shm)) GTEST_SKIP() << "no /dev/shm";
  // The process id keeps parallel runs from sharing one file.
  fs::path source = shm / ("kestrom-move-" + std::to_string(::getpid()) + ".kpr");
  { std::ofstream(source) << "across"; }
  folder.write("chosen/project.kpr", "old");
  auto moved = moveReplacing(source, folder.path() / "chosen/project.kpr");
  std::error_code ec;
  // The source is removed before the assertions, because a failing ASSERT leaves the test early
  // and would leave the file in /dev/shm.
  fs::remove(source, ec);
  ASSERT_TRUE(moved);
  EXPECT_EQ(readFile(folder.path() / "chosen/project.kpr"), "across");
  // Exactly one entry must remain in chosen: the copy written beside the destination on the way
  // must not be left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path() / "chosen"), fs::directory_iterator()), 1);
}

TEST(ReadUtf8TextTest, ReadsTextAndRefusesOtherBytes) {
  TempBundle folder;
  // Non-ASCII UTF-8 text must come back byte for byte.
  folder.write("good.py", "print('grüß')\n");
  // Bytes that are not UTF-8 make the read fail with LoadError::readError rather than come back
  // altered.
  folder.write("bad.py", std::string("\xFF\xFE bytes"));
  EXPECT_EQ(readUtf8Text(folder.path() / "good.py"), std::string("print('grüß')\n"));
  auto bad = readUtf8Text(folder.path() / "bad.py");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), LoadError::readError);
  // A missing file also fails; its error value is not checked.
  EXPECT_FALSE(readUtf8Text(folder.path() / "missing.py"));
}

TEST(ExportedFileExtensionsTest, CollectsTheDeclaredExtensionsInOrder) {
  // The declarations cover an array of extensions, one with no tag specification, one with only a
  // MIME type, and a single string extension; only the first and last contribute, in declaration
  // order.
  auto info = nlohmann::ordered_json::parse(R"({
    "UTExportedTypeDeclarations": [
      {"UTTypeTagSpecification": {"public.filename-extension": ["kpr", "kpr2"]}},
      {"UTTypeIdentifier": "no.specification"},
      {"UTTypeTagSpecification": {"public.mime-type": "x/y"}},
      {"UTTypeTagSpecification": {"public.filename-extension": "single"}}
    ]})");
  EXPECT_EQ(exportedFileExtensions(info), (std::vector<std::string>{"kpr", "kpr2", "single"}));
  // A dictionary without the declarations key, or with a value that is not an array, gives an
  // empty list rather than an error.
  EXPECT_TRUE(exportedFileExtensions(nlohmann::ordered_json::object()).empty());
  EXPECT_TRUE(exportedFileExtensions(nlohmann::ordered_json::parse(R"({"UTExportedTypeDeclarations": 3})")).empty());

  bundle::Bundle sample(testing::sampleBundle());
  EXPECT_EQ(exportedFileExtensions(sample.infoDictionary()), (std::vector<std::string>{"kpr"}));
}

TEST(FilePanelTitleTest, TitlesEachPanelWithTheBundlesTextForWhatItDoes) {
  using Panel = DialogServices::Panel;
  bundle::Bundle sample(testing::sampleBundle());
  const auto english = L10n::load(sample, {"en"});
  const auto german = L10n::load(sample, {"de"});
  // Titles come from the bundle's localised text for the languages passed to L10n::load.
  EXPECT_EQ(filePanelTitle(english, Panel::openProject), "Open Project");
  EXPECT_EQ(filePanelTitle(english, Panel::saveFile), "Save As") << "the menu item's text without its \u2026";
  EXPECT_EQ(filePanelTitle(german, Panel::moveProject), "Bewegen nach");
  EXPECT_EQ(filePanelTitle(german, Panel::openFile), "Datei \u00F6ffnen");
  // With German chosen, the folder panel's expected title is still the English one.
  EXPECT_EQ(filePanelTitle(german, Panel::selectFolder), "Choose Folder");
}

TEST(PathExtensionTest, IsTheLastExtensionWithoutItsDot) {
  // Only the text after the last dot counts: "archive.tar.gz" gives "gz", and a name without a dot
  // gives an empty string.
  EXPECT_EQ(pathExtension("/a/b/project.kpr"), "kpr");
  EXPECT_EQ(pathExtension("/a/b/archive.tar.gz"), "gz");
  EXPECT_EQ(pathExtension("/a/b/README"), "");
}

}  // namespace
}  // namespace kestrom::app
