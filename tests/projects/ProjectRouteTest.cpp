// The "/projects/" HTTP route: which request gets which answer.

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "KestromKit/server/WebServer.h"
#include "tests/support/RawHttp.h"

#include "KestromKit/storage/ProjectRoute.h"
#include "platform/log/FakeLogSink.h"
#include "tests/projects/ProjectTestSupport.h"

namespace kestrom::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Joins the parts with a leading slash each, so {"projects", "a"} gives "/projects/a" and
// {"projects"} gives "/projects".
WebServerRequest request(WebServerRequestMethod method, std::vector<std::string> parts) {
  WebServerRequest r;
  r.method = method;
  r.pathParts = std::move(parts);
  for (const auto& part : r.pathParts) r.path += "/" + part;
  return r;
}

// One multipart part. An empty type leaves out the part's Content-Type header.
struct Field {
  std::string disposition;
  std::string type;
  std::string data;
};

// Builds a POST to /projects/<id> whose parts each open with "--boundary" and whose body closes
// with "--boundary--". A non-empty contentType replaces the generated header, so tests can send a
// header that disagrees with the body.
WebServerRequest upload(const std::string& id, const std::string& boundary, const std::vector<Field>& fields,
                        const std::string& contentType = "") {
  auto r = request(WebServerRequestMethod::post, {"projects", id});
  std::string body;
  for (const auto& field : fields) {
    body += "--" + boundary + "\r\nContent-Disposition: " + field.disposition + "\r\n";
    if (!field.type.empty()) body += "Content-Type: " + field.type + "\r\n";
    body += "\r\n" + field.data + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  r.headers["Content-Type"] = contentType.empty() ? "multipart/form-data; boundary=" + boundary : contentType;
  r.body = WebServerBody(body);
  return r;
}

// The file part is typed application/zip unless told otherwise; the upload at 327 shows another
// type is refused.
Field zipPart(const std::string& bytes, const std::string& type = "application/zip") {
  return {R"(form-data; name="file"; filename="blob")", type, bytes};
}
Field namePart(const std::string& name) { return {R"(form-data; name="name")", "", name}; }
Field pathPart(const std::string& path) { return {R"(form-data; name="path")", "", path}; }

TEST(ProjectRoute, HandsOutProjectsAndEntries) {
  HandlerFixture f;
  ProjectRouteHandler route(f.handler);
  const auto bytes = projectBytes("a", "A", "code");
  ASSERT_TRUE(f.library->saveProject("a", "A", bytes));

  // The manifest entry is answered for POST as well as GET, as JSON parsed from the archive.
  for (auto method : {WebServerRequestMethod::get, WebServerRequestMethod::post}) {
    auto entry = route.handle(request(method, {"projects", "a", "manifest.json"}));
    ASSERT_EQ(entry.statusCode(), 200);
    EXPECT_EQ(entry.headerValue("Content-Type"), "application/json");
    EXPECT_EQ(json::parse(entry.body())["id"], "a");
  }
  EXPECT_EQ(route.handle(request(WebServerRequestMethod::get, {"projects", "a", "missing.png"})).statusCode(), 404);
  // The whole project is answered for GET, OPTIONS and an unknown method. It is streamed from the
  // project file rather than copied into the body.
  for (auto method : {WebServerRequestMethod::get, WebServerRequestMethod::options, WebServerRequestMethod::unknown}) {
    auto whole = route.handle(request(method, {"projects", "a"}));
    ASSERT_EQ(whole.statusCode(), 200);
    EXPECT_EQ(whole.headerValue("Content-Type"), "application/zip");
    ASSERT_TRUE(whole.file()) << "streamed from the project file";
    EXPECT_EQ(fileText(*whole.file()->file), bytes);
  }
  // Path parts beyond the project id that name no entry still yield the whole archive.
  auto deeper = route.handle(request(WebServerRequestMethod::get, {"projects", "a", "x", "y"}));
  ASSERT_TRUE(deeper.file());
  EXPECT_EQ(fileText(*deeper.file()->file), bytes);
  EXPECT_EQ(route.handle(request(WebServerRequestMethod::get, {"projects", "unknown"})).statusCode(), 404);
  EXPECT_EQ(route.handle(request(WebServerRequestMethod::get, {"projects"})).statusCode(), 404);

  // An entry past the held size is answered from a file, whole.
  std::string large;
  // Fills at least 3 MiB with varied digits, so the entry is past the size held in memory and must
  // come back from a file.
  for (std::uint32_t i = 0; large.size() < (3u << 20); ++i) large += std::to_string(i * 2654435761u) + ",";
  ASSERT_TRUE(f.library->saveProject("b", "B", projectBytes("b", "B", large)));
  auto entry = route.handle(request(WebServerRequestMethod::get, {"projects", "b", "main.py"}));
  ASSERT_EQ(entry.statusCode(), 200);
  ASSERT_TRUE(entry.file());
  // bodyLength reports the full entry size even though the body is a file.
  EXPECT_EQ(entry.bodyLength(), large.size());
  EXPECT_EQ(fileText(*entry.file()->file), large);
}

TEST(ProjectRoute, SavesUploadsAndRefusesWhatItCannotRead) {
  HandlerFixture f;
  ProjectRouteHandler route(f.handler);
  const auto bytes = projectBytes("u", "Upload");
  const std::string boundary = "----WebKitFormBoundary7MA4YWxk";

  auto saved = route.handle(upload("u", boundary, {namePart("Upload"), zipPart(bytes)}));
  ASSERT_EQ(saved.statusCode(), 200);
  EXPECT_TRUE(saved.body().empty());
  // The file is named after the name part ("Upload"), not the id ("u").
  EXPECT_EQ(readFile(f.folder / "Upload.kpr"), bytes);

  // The boundary is the last piece after "=", empty pieces dropped.
  auto oddBoundary = upload("v", "----tok", {namePart("V"), zipPart(bytes)}, "multipart/form-data; boundary=----tok=");
  EXPECT_EQ(route.handle(oddBoundary).statusCode(), 200);

  EXPECT_EQ(route.handle(upload("w", "abc", {namePart("W"), zipPart(bytes)})).statusCode(), 500) << "no leading dashes";
  auto noType = upload("w", boundary, {namePart("W"), zipPart(bytes)});
  noType.headers.clear();
  // With the Content-Type header cleared, no boundary can be found and the upload is refused.
  EXPECT_EQ(route.handle(noType).statusCode(), 500);
  EXPECT_EQ(route.handle(upload("w", boundary, {namePart("W"), zipPart(bytes, "application/octet-stream")})).statusCode(), 500);
  // The uploads at 328 and 329 are refused for a missing name part and for a name that is not
  // valid UTF-8.
  EXPECT_EQ(route.handle(upload("w", boundary, {zipPart(bytes)})).statusCode(), 500);
  EXPECT_EQ(route.handle(upload("w", boundary, {namePart("bad\xff"), zipPart(bytes)})).statusCode(), 500);
  auto broken = upload("w", boundary, {namePart("W"), zipPart(bytes)});
  broken.body = WebServerBody("not multipart at all");
  EXPECT_EQ(route.handle(broken).statusCode(), 500);
  // None of the refused uploads left a W.kpr behind.
  EXPECT_FALSE(fs::exists(f.folder / "W.kpr"));

  // Save-as: only onto a path the host handed out or an indexed project's file.
  const auto other = (f.folder / "Upload.kpr").string();
  // Saving v onto u's file replaces u. The answer names the project that dropped out of the index.
  auto over = route.handle(upload("v", boundary, {namePart("V"), pathPart(other), zipPart(bytes)}));
  ASSERT_EQ(over.statusCode(), 200);
  EXPECT_EQ(json::parse(over.body()), json::parse(R"({"deletedProjectId":"u"})"));
  const auto stray = (f.root / "stray.kpr").string();
  // A path in the test root that was never handed out, and a system path, are both refused and
  // nothing is written. After allowSaveAsPath, the same stray path is accepted.
  EXPECT_EQ(route.handle(upload("v", boundary, {namePart("V"), pathPart(stray), zipPart(bytes)})).statusCode(), 500);
  EXPECT_EQ(route.handle(upload("v", boundary, {namePart("V"), pathPart("/etc/passwd"), zipPart(bytes)})).statusCode(), 500);
  EXPECT_FALSE(fs::exists(stray));
  f.library->allowSaveAsPath(stray);
  auto allowed = route.handle(upload("v", boundary, {namePart("V"), pathPart(stray), zipPart(bytes)}));
  EXPECT_EQ(allowed.statusCode(), 200);
  EXPECT_TRUE(allowed.body().empty());
  EXPECT_TRUE(unzipTestPasses(stray));
}

TEST(ProjectRoute, RefusesASaveWhoseEntriesCouldNotBeReadBackAndKeepsTheProject) {
  HandlerFixture f;
  ProjectRouteHandler route(f.handler);
  const std::string boundary = "----WebKitFormBoundary7MA4YWxk";
  ASSERT_TRUE(f.library->saveProject("a", "A", projectBytes("a", "A", "old")));
  const auto file = f.fileOf("a");
  const auto kept = readFile(file);
  const auto index = f.indexJSON();
  f.library->allowSaveAsPath(f.folder / "Other.kpr");

  // An entry that inflates past the largest the host answers: 413, for a save in place, under a
  // new name, or at a chosen path; bytes that are no ZIP archive: 400.
  const auto tooLarge = projectWithZeros("a", {{"big.bin", ProjectLibrary::kMaxEntryBytes + 1}});
  // Each bad payload is tried as a save in place, under a new name and at an allowed path, all
  // expecting the same status.
  for (const auto& [bytes, status] : {std::pair{tooLarge, 413}, std::pair{std::string("PK not a zip"), 400}}) {
    EXPECT_EQ(route.handle(upload("a", boundary, {namePart("A"), zipPart(bytes)})).statusCode(), status);
    EXPECT_EQ(route.handle(upload("a", boundary, {namePart("B"), zipPart(bytes)})).statusCode(), status);
    auto other = upload("a", boundary, {namePart("A"), pathPart((f.folder / "Other.kpr").string()), zipPart(bytes)});
    EXPECT_EQ(route.handle(other).statusCode(), status);
  }
  // After the refusals the project file, the index and the folder's contents are exactly as
  // before.
  EXPECT_EQ(readFile(file), kept);
  EXPECT_EQ(f.indexJSON(), index);
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(f.folder)) names.push_back(item.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"A.kpr"}) << "nothing new, nothing left behind";

  // Such an entry in a file from elsewhere is there, only not answered: never 404.
  writeFile(file, tooLarge);
  // An entry that exists but cannot be answered gives 500, while an absent one gives 404.
  EXPECT_EQ(route.handle(request(WebServerRequestMethod::get, {"projects", "a", "big.bin"})).statusCode(), 500);
  EXPECT_EQ(route.handle(request(WebServerRequestMethod::get, {"projects", "a", "none.bin"})).statusCode(), 404);
}

TEST(ProjectRoute, AnIconLargerThanThePreviewIsSavedAndPreviewedAsThePlaceholder) {
  HandlerFixture f;
  ProjectRouteHandler route(f.handler);
  // The icon is 1 MiB past kMaxIconBytes.
  const auto bytes = projectWithZeros("i", {{"icon.svg", ProjectLibrary::kMaxIconBytes + (1 << 20)}});
  const auto save = upload("i", "----b", {namePart("Icon"), zipPart(bytes)});
  ASSERT_EQ(route.handle(save).statusCode(), 200) << "new";
  // Saving the same id twice still leaves one project.
  ASSERT_EQ(route.handle(save).statusCode(), 200) << "saved again";
  ASSERT_EQ(f.library->requestAllProjects().size(), 1u);
  EXPECT_EQ(fileText(*route.handle(request(WebServerRequestMethod::get, {"projects", "i"})).file()->file), bytes);
  // The oversized icon is answered with the library's empty SVG, while the whole archive keeps the
  // real bytes.
  EXPECT_EQ(route.handle(request(WebServerRequestMethod::get, {"projects", "i", "icon.svg"})).body(), f.library->emptySVG());
}

TEST(ProjectRoute, AnEntryThatDoesNotComeBackWholeIsAnErrorNotMissing) {
  HandlerFixture f;
  ProjectRouteHandler route(f.handler);
  // A 60000-byte entry name, used to check that log lines cut it.
  const std::string longName(60000, 'n');
  auto bytes = archiveBytes({{"manifest.json", R"({"id":"d","name":"D"})"}, {longName, "checksum"}, {"main.py", "?"}});
  bytes[bytes.find("checksum")] ^= 1;  // no longer the bytes its checksum was taken of
  writeFile(f.root / "D.kpr", bytes);
  // Offset 10 of a ZIP central directory record is the compression method.
  archive::test::patchCentralField(f.root / "D.kpr", "main.py", 10, 77);  // a method nobody knows
  // The file is opened as found, without its entries being checked.
  ASSERT_TRUE(f.library->openProjectURL(f.root / "D.kpr"));

  log::ScopedRecording recording;
  // A checksum mismatch and an unknown method both give 500, never 404. The log names the file and
  // the entry.
  for (const auto& entry : {std::string("main.py"), longName})
    EXPECT_EQ(route.handle(request(WebServerRequestMethod::get, {"projects", "d", entry})).statusCode(), 500);
  EXPECT_TRUE(recording.sink().contains("WebServer", "damagedEntry(" + (f.root / "D.kpr").string() + ", main.py)"));
  EXPECT_EQ(route.handle(request(WebServerRequestMethod::get, {"projects", "d", "none.bin"})).statusCode(), 404);
  EXPECT_EQ(route.handle(request(WebServerRequestMethod::get, {"projects", "d"})).statusCode(), 200);
  // Sent back as it is, it is refused; the long name is cut in every line.
  EXPECT_EQ(route.handle(upload("d", "----b", {namePart("D"), zipPart(readFile(f.root / "D.kpr"))})).statusCode(), 400);
  // Every log line stays under 1024 bytes; the long name appears cut with its length.
  for (const auto& record : recording.sink().records()) EXPECT_LT(record.message.size(), 1024u);
  EXPECT_TRUE(recording.sink().contains("WebServer", "\u2026 (60000 bytes)"));
}

TEST(ProjectRoute, WithoutADescriptorLeftTheAnswerIsForAMoment) {
  HandlerFixture f;
  ProjectRouteHandler route(f.handler);
  // A 2 MiB main.py, large enough that answering it takes a file of its own.
  ASSERT_TRUE(f.library->saveProject("a", "A", projectBytes("a", "A", std::string(2 << 20, 'x'))));
  const auto kept = readFile(f.fileOf("a"));
  const auto save = upload("a", "----b", {namePart("A"), zipPart(projectBytes("a", "A", "new"))});
  const auto entry = request(WebServerRequestMethod::get, {"projects", "a", "main.py"});
  const auto whole = request(WebServerRequestMethod::get, {"projects", "a"});
  // Each way taken once with descriptors to spare (a refused save among them), so that UBSan has
  // met the types on it.
  ASSERT_EQ(route.handle(entry).statusCode(), 200);
  ASSERT_EQ(route.handle(whole).statusCode(), 200);
  ASSERT_EQ(route.handle(upload("a", "----b", {namePart("A"), zipPart("PK")})).statusCode(), 400);
  // None to write the new file or open the project; then one, and none to read the new file back
  // or to hold the large entry in.
  for (int spare : {0, 1}) {
    SpareDescriptors limited(spare);
    EXPECT_EQ(route.handle(save).statusCode(), 503) << spare;
    EXPECT_EQ(route.handle(entry).statusCode(), 503) << spare;
    EXPECT_EQ(route.handle(whole).statusCode(), spare == 0 ? 503 : 200);
  }
  // The refused saves left the project file untouched, and the save succeeds once descriptors are
  // back.
  EXPECT_EQ(readFile(f.fileOf("a")), kept);
  EXPECT_EQ(route.handle(save).statusCode(), 200);
}

}  // namespace
}  // namespace kestrom::test

namespace kestrom::test {
namespace {

/// A server running the project route on a loopback port, with nothing else behind it.
struct ProjectServer {
  // Port 0 lets the server pick one. Construction polls for the port every millisecond for up to
  // about five seconds, and leaves port at 0 if none appears, which each test checks.
  explicit ProjectServer(std::shared_ptr<ProjectsHandler> handler) {
    WebServerServices services;
    services.projects = std::make_shared<ProjectRouteHandler>(std::move(handler));
    services.temporaryFolder = scratch.path();
    server = std::make_unique<WebServer>(std::move(services), false);
    server->start(0);
    for (int i = 0; i < 5000 && !server->port(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    port = static_cast<std::uint16_t>(server->port().value_or(0));
  }
  // stop runs in the destructor body, before any member is destroyed. scratch, declared first, is
  // destroyed last, so the temporary folder outlives the server.
  ~ProjectServer() { server->stop(); }
  TempFolder scratch;
  std::unique_ptr<WebServer> server;
  std::uint16_t port = 0;
};

// Writes the name part first, then the file part typed application/zip, then the closing boundary.
std::string multipartBody(const std::string& boundary, const std::string& name, const std::string& bytes) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\n" + name + "\r\n--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"blob\"\r\nContent-Type: application/zip\r\n\r\n" +
         bytes + "\r\n--" + boundary + "--\r\n";
}

/// The status of the answer to a GET of `target`, and how many body bytes came before the
/// server closed (read a little at a time, kept nowhere).
std::pair<int, std::uint64_t> statusAndLength(std::uint16_t port, const std::string& target) {
  RawHttpConnection connection(port);
  connection.send(makeHttpRequest("GET", target));
  std::string head;
  std::uint64_t received = 0;
  // Reads up to 64 KiB at a time with a 30-second wait, until a read comes back empty. Only text
  // up to the blank line after the headers is kept, so a large body is counted but never stored.
  for (std::string chunk; !(chunk = connection.readSome(64 << 10, std::chrono::seconds(30))).empty();) {
    if (head.find("\r\n\r\n") == std::string::npos) head += chunk;
    received += chunk.size();
  }
  const auto end = head.find("\r\n\r\n");
  // The body length is everything received past the header and its 4-byte "\r\n\r\n" terminator,
  // or 0 if no full header arrived.
  return {parseRawHttpResponse(head).status, end == std::string::npos ? 0 : received - end - 4};
}

TEST(ProjectRouteOverHTTP, AnEntryReadWholeGivesItsShareOfTheSpoolBudgetBack) {
  HandlerFixture f;
  // kBig is 200 MiB and kNext is 100 MiB.
  constexpr std::uint64_t kBig = 200ull << 20, kNext = 100ull << 20;
  // The first entry fits the spool budget alone but the two together do not. The second request
  // can only succeed if the first gave its share back.
  static_assert(kBig <= EntrySpool::kBudgetBytes && kBig + kNext > EntrySpool::kBudgetBytes);
  writeFile(f.folder / "Z.kpr", projectWithZeros("z", {{"big.bin", kBig}, {"next.bin", kNext}}));
  ASSERT_TRUE(f.library->openProjectURL(f.folder / "Z.kpr"));
  ProjectServer server(f.handler);
  ASSERT_NE(server.port, 0);
  // The server closes once the answer is written; the next request comes only then.
  EXPECT_EQ(statusAndLength(server.port, "/projects/z/big.bin"), std::pair(200, kBig));
  EXPECT_EQ(statusAndLength(server.port, "/projects/z/next.bin"), std::pair(200, kNext));
}

TEST(ProjectRouteOverHTTP, LargeConcurrentUploadsArriveWholeAndComeBack) {
  HandlerFixture f;
  ProjectServer server(f.handler);
  ASSERT_NE(server.port, 0);
  const std::string boundary = "----KestromBoundary42";
  // Larger than the server keeps in memory: the upload is spooled to a file and parsed in place.
  std::string big(3 << 20, '\0');
  // Fills 3 MiB with varied bytes from a multiplicative hash of the index.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);

  std::vector<std::thread> threads;
  std::vector<RawHttpResponse> answers(4);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      const std::string id = "h" + std::to_string(i);
      // All four uploads share the name "Same Name". They must still end up as four distinct
      // files, as checked at 528.
      const auto body = multipartBody(boundary, "Same Name", projectBytes(id, "Same Name", big + id));
      answers[i] = rawHttp(server.port, makeHttpRequest("POST", "/projects/" + id,
                                                        {{"Content-Type", "multipart/form-data; boundary=" + boundary}}, body),
                           std::chrono::seconds(60));
    });
  for (auto& t : threads) t.join();
  std::set<fs::path> files;
  for (int i = 0; i < 4; ++i) {
    const std::string id = "h" + std::to_string(i);
    ASSERT_EQ(answers[i].status, 200) << answers[i].statusLine;
    files.insert(f.fileOf(id));
    EXPECT_TRUE(unzipTestPasses(f.fileOf(id)));
    auto back = rawHttp(server.port, makeHttpRequest("GET", "/projects/" + id + "/main.py"), std::chrono::seconds(60));
    ASSERT_EQ(back.status, 200);
    // Each entry comes back byte for byte, including its own id suffix.
    EXPECT_EQ(back.body, big + id);
  }
  EXPECT_EQ(files.size(), 4u);
  EXPECT_EQ(rawHttp(server.port, makeHttpRequest("GET", "/projects/nobody")).status, 404);
}

}  // namespace
}  // namespace kestrom::test
