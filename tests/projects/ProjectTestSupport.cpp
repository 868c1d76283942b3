/*
 * Builds the fixtures the project tests share: project archives written in a scratch folder and
 * returned as bytes, readers that pull "main.py", "manifest.json" or a served file's bytes back
 * out, a recorder of the frames sent to the page, and a handler fixture rooted in its own folder
 * under the run's temporary home. main creates that home with mkdtemp, points HOME and the XDG
 * variables at it before any test runs, and removes it at the end. Each fixture installs its
 * manual queue as the main queue before it builds the handler, and uninstalls the queue before it
 * deletes its folder.
 */
#include "tests/projects/ProjectTestSupport.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>

#include <gtest/gtest.h>

#include "KestromKit/base/Constants.h"
#include "KestromKit/rpc/RPCMessage.h"
#include "platform/archive/Archive.h"

namespace kestrom::test {

namespace fs = std::filesystem;

namespace {
// The static path stays empty until main assigns it, and home() returns a const view of the same
// object, so a call made before main sets it sees an empty path.
fs::path& homeFolder() {
  static fs::path folder;
  return folder;
}
}  // namespace

const fs::path& home() { return homeFolder(); }

std::string archiveBytes(const std::vector<archive::NewEntry>& entries) {
  // The archive goes to a file in a scratch folder and is read back, so the caller gets bytes and
  // the folder vanishes on return; a failed write records a test failure but the function still
  // returns what readFile yields.
  TempFolder scratch;
  const auto file = scratch / "p.zip";
  if (!archive::writeArchive(file, entries)) ADD_FAILURE() << "cannot build a project archive";
  return readFile(file);
}

std::string projectBytes(const std::string& id, const std::string& name, const std::string& content, bool withIcon) {
  // nlohmann's default object keeps keys sorted, so the manifest reads like
  // {"id":"a","name":"A","type":"python"}.
  const std::string manifest = nlohmann::json{{"id", id}, {"name", name}, {"type", "python"}}.dump();
  const std::string icon = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
  std::vector<archive::NewEntry> entries{{"manifest.json", manifest}, {"main.py", content}};
  if (withIcon) entries.push_back({"icon.svg", icon});
  return archiveBytes(entries);
}

// Uses libzip directly instead of the archive layer, so each zero entry can come from a file
// source and be set to deflate.
std::string projectWithZeros(const std::string& id, const std::vector<std::pair<std::string, std::uint64_t>>& zeros) {
  TempFolder scratch;
  const auto file = scratch / "p.zip";
  int failure = 0;
  zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &failure);
  if (!archive) {
    ADD_FAILURE() << "cannot build a project archive";
    return {};
  }
  const std::string manifest = nlohmann::json{{"id", id}, {"name", id}, {"type", "python"}}.dump();
  // With freep 0 the buffer source refers to manifest's bytes; they are only read at zip_close,
  // which runs while manifest is still alive.
  zip_file_add(archive, "manifest.json", zip_source_buffer(archive, manifest.data(), manifest.size(), 0), 0);
  for (std::size_t i = 0; i < zeros.size(); ++i) {
    const auto source = scratch / std::to_string(i);  // sparse: no room, no memory
    const int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(zeros[i].second)) != 0) ADD_FAILURE() << "cannot make " << source;
    ::close(fd);
    const auto added = zip_file_add(archive, zeros[i].first.c_str(), zip_source_file(archive, source.c_str(), 0, -1), 0);
    // zip_file_add returns the new entry's index or -1; the index then selects deflate at level 1
    // for that entry.
    if (added < 0 || zip_set_file_compression(archive, static_cast<zip_uint64_t>(added), ZIP_CM_DEFLATE, 1) != 0)
      ADD_FAILURE() << "cannot add " << zeros[i].first;
  }
  // No data is read or compressed until zip_close, so this is where every sparse file is actually
  // deflated into the archive.
  if (zip_close(archive) != 0) ADD_FAILURE() << "cannot write a project archive";
  return readFile(file);
}

void writeProject(const fs::path& path, const std::string& id, const std::string& name, const std::string& content) {
  fs::create_directories(path.parent_path());
  writeFile(path, projectBytes(id, name, content));
}

std::string projectContent(const fs::path& path) {
  // The read is capped at 1 << 20 bytes (1 MiB); when readEntry yields nothing the result is an
  // empty string.
  auto content = archive::readEntry(path, "main.py", 1 << 20);
  return content ? *content : std::string();
}

std::string fileText(const WebServerOpenFile& file) {
  // The buffer is sized from file.size() and filled with pread from offset 0, so the descriptor's
  // own position neither matters nor moves; an error or early end stops the loop, and resize keeps
  // only the bytes read.
  std::string bytes(static_cast<std::size_t>(file.size()), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::pread(file.fd(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

std::string bodyText(const EntryBody& body) { return body.file ? fileText(*body.file) : body.bytes; }

nlohmann::json manifestOf(const fs::path& path) {
  auto manifest = archive::readEntry(path, "manifest.json", 1 << 20);
  // With no callback and exceptions off, malformed JSON gives a discarded value instead of
  // throwing; an unreadable entry gives null.
  return manifest ? nlohmann::json::parse(*manifest, nullptr, false) : nlohmann::json();
}

void RecordingInterface::send(RPC::Response response) { send(RPCMessage(std::move(response))); }

void RecordingInterface::send(RPCMessage message) {
  // The frame is built before the lock, which only guards the append, so concurrent senders each
  // add one whole frame; a message with no frame is dropped.
  auto frame = RPC::messageFrame(message);
  std::lock_guard lock(mutex_);
  if (frame) frames_.push_back(nlohmann::json::parse(*frame));
}

std::vector<nlohmann::json> RecordingInterface::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

HandlerFixture::HandlerFixture() {
  // The static atomic counter gives every fixture a distinct root, case-0, case-1 and so on, even
  // when fixtures are built on several threads.
  static std::atomic<int> counter{0};
  root = home() / ("case-" + std::to_string(counter++));
  folder = root / "Projects";
  indexFile = root / "availableProjects.json";
  fs::create_directories(folder);
  // The queue is installed and its Presence taken before makeHandler, so the handler and library
  // are built with the test thread as main.
  dispatch::installMainQueue(main);
  onMain = std::make_unique<dispatch::ManualQueue::Presence>(*main);
  handler = makeHandler();
  library = handler->library();
  library->changeProjectFolder(folder, false);
}

std::shared_ptr<ProjectsHandler> HandlerFixture::makeHandler() {
  // Each call replaces store with a fresh one loaded from the same index file, so a second handler
  // sees what the first one saved.
  store = std::make_shared<ProjectInfoStore>(indexFile);
  store->load();
  return std::make_shared<ProjectsHandler>(page, "Projects", kExtension, store, false, defaults,
                                           std::make_shared<ids::FakeIdGenerator>());
}

HandlerFixture::~HandlerFixture() {
  // The Presence is dropped before the queue is uninstalled; remove_all takes an error_code so a
  // failed delete cannot throw from the destructor.
  onMain.reset();
  dispatch::installMainQueue(nullptr);
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

nlohmann::json HandlerFixture::indexJSON() const { return nlohmann::json::parse(readFile(indexFile), nullptr, false); }

fs::path HandlerFixture::fileOf(const std::string& id) const {
  // The lookup runs synchronously on the store's own queue; an unknown id gives an empty path, and
  // a tilde expands against the temporary HOME.
  auto reference = store->queue()->syncValue([&] { return store->reference(id); });
  return reference ? Constants::expandTildePath(reference->filePath) : fs::path();
}

}  // namespace kestrom::test

int main(int argc, char** argv) {
  // Everything the host derives from the user's folders must land in this run's own home.
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrom-projects-home-XXXXXX").string();
  // mkdtemp replaces the six X's in place; when it fails, the run exits with 2 before any test.
  if (!::mkdtemp(pattern.data())) return 2;
  kestrom::test::homeFolder() = pattern;
  ::setenv("HOME", pattern.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (pattern + "/.local/share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (pattern + "/.config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (pattern + "/.cache").c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
  std::error_code ignored;
  // Removes the whole temporary home, including any fixture roots left behind.
  std::filesystem::remove_all(pattern, ignored);
  return result;
}
