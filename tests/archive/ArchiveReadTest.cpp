// Reading entries of real ZIP files: what is found, what is missing, and what is refused.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/archive/Archive.h"
#include "tests/archive/ArchiveTestSupport.h"

namespace kestrom::archive {
namespace {

using test::TempFolder;

// 1 << 20 is 1,048,576 bytes, a limit that the ordinary reads stay under.
constexpr std::uint64_t kLimit = 1 << 20;

TEST(ArchiveReadTest, ReadsEntriesWrittenByAnotherProgram) {
  TempFolder folder;
  const auto file = folder / "Robot.kproj";
  const std::string manifest = R"({"id":"abc","name":"Robot"})";
  // 200,000 bytes; as data/big.bin this is later read with exactly its own size as the limit.
  const std::string big(200000, 'x');  // deflates to a few hundred bytes
  test::writeDeflatedArchive(file, {{"manifest.json", manifest}, {"empty.txt", ""}, {"data/big.bin", big}});

  EXPECT_EQ(readEntry(file, "manifest.json", kLimit).value(), manifest);
  auto empty = readEntry(file, "empty.txt", kLimit);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(*empty, "");  // empty, not missing
  // A limit equal to the entry's size succeeds, so the limit is inclusive.
  EXPECT_EQ(readEntry(file, "data/big.bin", big.size()).value(), big);  // exactly at the limit

  // listEntries keeps the archive's order and reports uncompressed sizes.
  auto listed = listEntries(file).value();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].name, "manifest.json");
  EXPECT_EQ(listed[0].size, manifest.size());
  EXPECT_EQ(listed[2].name, "data/big.bin");
  EXPECT_EQ(listed[2].size, big.size());

  // Names compare exactly.
  for (const char* absent : {"Manifest.json", "manifest", "data", "", "/manifest.json"}) {
    SCOPED_TRACE(absent);
    auto read = readEntry(file, absent, kLimit);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, ArchiveErrorCode::noSuchEntry);
    EXPECT_NE(read.error().message.find(file.string()), std::string::npos);
  }
}

TEST(ArchiveReadTest, TellsAMissingFileFromOneThatIsNotAZip) {
  TempFolder folder;
  test::writeFile(folder / "text.kproj", "this is not an archive, just a line of text\n");
  test::writeFile(folder / "empty.kproj", "");
  // The ZIP local-header signature followed only by zeros: the file starts like an archive but
  // holds no end-of-central-directory record, and still counts as notAZip.
  test::writeFile(folder / "truncated.kproj", std::string("PK\x03\x04", 4) + std::string(100, '\0'));
  std::filesystem::create_directory(folder / "folder.kproj");

  struct Case {
    const char* name;
    ArchiveErrorCode expected;
  };
  // A folder counts as notAZip, and a path whose parent folder is missing counts as missingFile,
  // like any absent file; listEntries must report the same code as readEntry.
  for (const auto& [name, expected] : {Case{"text.kproj", ArchiveErrorCode::notAZip},
                                       Case{"empty.kproj", ArchiveErrorCode::notAZip},
                                       Case{"truncated.kproj", ArchiveErrorCode::notAZip},
                                       Case{"folder.kproj", ArchiveErrorCode::notAZip},
                                       Case{"absent.kproj", ArchiveErrorCode::missingFile},
                                       Case{"absent/inner.kproj", ArchiveErrorCode::missingFile}}) {
    SCOPED_TRACE(name);
    auto read = readEntry(folder / name, "manifest.json", kLimit);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, expected) << read.error().message;
    EXPECT_FALSE(read.error().message.empty());
    auto listed = listEntries(folder / name);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().code, expected);
  }
}

TEST(ArchiveReadTest, TellsAnUnreadableFileFromAMissingOne) {
  TempFolder folder;  // only its owner may enter it
  const auto file = folder / "private.kproj";
  test::writeDeflatedArchive(file, {{"manifest.json", "{}"}});
  ::chmod(file.c_str(), 0);
  EXPECT_TRUE(test::passesWithoutRoot([&] {
    auto read = readEntry(file, "manifest.json", kLimit);
    auto replaced = replaceEntry(file, "manifest.json", "[]", IfMissing::fail);
    return !read && read.error().code == ArchiveErrorCode::unreadableFile && !replaced &&
           replaced.error().code == ArchiveErrorCode::unreadableFile;
  }));
}

TEST(ArchiveReadTest, RefusesEntriesBeyondTheLimitWithoutHoldingThem) {
  TempFolder folder;
  const auto file = folder / "bomb.kproj";
  // 4 << 20 is 4,194,304 bytes, far above the 65,536-byte limit used next.
  const std::string zeros(4 << 20, '\0');  // 4 MiB that deflate to a few kilobytes
  test::writeDeflatedArchive(file, {{"manifest.json", "{}"}, {"zeros.bin", zeros}});

  auto honest = readEntry(file, "zeros.bin", 64 * 1024);
  ASSERT_FALSE(honest);
  EXPECT_EQ(honest.error().code, ArchiveErrorCode::entryTooLarge);

  // A directory that claims almost 4 GiB is refused on the claim alone.
  test::patchCentralField(file, "zeros.bin", 24, 0xFFFFFFF0u);
  auto huge = readEntry(file, "zeros.bin", kLimit);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().code, ArchiveErrorCode::entryTooLarge) << huge.error().message;

  // One that understates the size is cut off at the limit once the data runs past it.
  test::patchCentralField(file, "zeros.bin", 24, 10);
  auto understated = readEntry(file, "zeros.bin", kLimit);
  ASSERT_FALSE(understated);
  EXPECT_EQ(understated.error().code, ArchiveErrorCode::entryTooLarge) << understated.error().message;

  // After both patches the other entry still reads normally.
  EXPECT_EQ(readEntry(file, "manifest.json", kLimit).value(), "{}");
}

TEST(ArchiveReadTest, ReportsADamagedEntry) {
  TempFolder folder;
  const auto file = folder / "damaged.kproj";
  test::writeDeflatedArchive(file, {{"manifest.json", R"({"id":"a","name":"b"})"}, {"icon.svg", "<svg/>"}});
  test::patchCentralField(file, "manifest.json", 16, 0x12345678);  // wrong checksum

  auto read = readEntry(file, "manifest.json", kLimit);
  ASSERT_FALSE(read);
  // A checksum mismatch is reported as damagedEntry rather than as a fault of the whole file.
  EXPECT_EQ(read.error().code, ArchiveErrorCode::damagedEntry) << read.error().message;
  // The undamaged entry still reads, so damage is reported per entry.
  EXPECT_EQ(readEntry(file, "icon.svg", kLimit).value(), "<svg/>");
}

TEST(ArchiveReadTest, AnEntryWhoseDataRunsPastTheFileIsDamagedAndALongNameIsCut) {
  TempFolder folder;
  const std::string longName(60000, 'n');
  test::writeDeflatedArchive(folder / "odd.kproj", {{"manifest.json", "{}"}, {longName, "data"}});
  auto bytes = test::readFile(folder / "odd.kproj");
  // The first match of the name is in the 30-byte local header, whose extra-field length sits in
  // bytes 28–29, little-endian; setting byte 29 to 0xFF makes that length at least 65,280, which
  // runs past the end of the roughly 120 KB file.
  bytes[bytes.find(longName) - 30 + 29] = '\xff';  // the local header's extra field runs past the end
  test::writeFile(folder / "odd.kproj", bytes);
  auto read = readEntry(folder / "odd.kproj", longName, kLimit);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, ArchiveErrorCode::damagedEntry) << read.error().message;  // not the disk's fault
  // The 60,000-byte name is shortened in the message, which ends it with an ellipsis and the
  // name's byte count, keeping the whole message under 400 bytes.
  EXPECT_LT(read.error().message.size(), 400u);
  EXPECT_NE(read.error().message.find("\u2026 (60000 bytes)\""), std::string::npos);
}

}  // namespace
}  // namespace kestrom::archive
