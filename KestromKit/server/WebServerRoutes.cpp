/*
 * Decides what each request of the local HTTP server means and answers it. `ruleFor` maps a method
 * and path to one rule, the first match winning, and `route` dispatches on it. Most rules hand off
 * to the content, projects, session and defaults services. The two file routes parse a multipart
 * or query body and then block their worker in `waitForFileDialog` until the file delegate's
 * completion has filled a shared `ReplyBox`. `stop` sets the flag that those waits poll, so no
 * worker stays blocked past it or past the timeout.
 */
#include "KestromKit/server/WebServerRoutes.h"

#include <stdlib.h>

#include <atomic>
#include <mutex>

#include "KestromKit/server/ContentServing.h"
#include "KestromKit/server/ContentTypes.h"
#include "KestromKit/server/MultipartParser.h"
#include "KestromKit/base/PathCheck.h"
#include "KestromKit/server/ProjectRequestHandler.h"
#include "KestromKit/server/SessionSecret.h"
#include "KestromKit/base/URLText.h"
#include "KestromKit/base/Utf8.h"
#include "KestromKit/server/WebServerRequestParser.h"
#include "KestromKit/base/SplitText.h"
#include "KestromKit/server/WebServerFileDelegate.h"
#include "KestromKit/model/Coding.h"
#include "KestromKit/model/PostRecords.h"
#include "platform/files/AtomicFile.h"
#include "KestromKit/base/Constants.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/Queue.h"

namespace kestrom {
namespace fs = std::filesystem;

namespace {

const log::Logger& logger() { return Constants::log().webServer; }

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The answer of a file route, written by the dialog's completion on the main queue and read by the
// waiting worker; a lock because a worker that gave up waiting may read while it is written.
class ReplyBox {
 public:
  // Replaces whatever was stored; a completion that reports failure never calls this, so the
  // default 500 stands.
  void set(WebServerResponse response) {
    std::lock_guard lock(mutex_);
    value_ = std::move(response);
  }
  WebServerResponse get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  // The answer when the dialog completes without success.
  WebServerResponse value_ = WebServerResponse::serverError();
};

// Leaves the group once: when called, or when the last copy of the completion holding it is
// dropped uncalled (a delegate that has gone away), so the waiting worker is never stranded.
class LeaveOnce {
 public:
  explicit LeaveOnce(dispatch::Group group) : group_(std::move(group)) {}
  ~LeaveOnce() { leave(); }
  LeaveOnce(const LeaveOnce&) = delete;
  LeaveOnce& operator=(const LeaveOnce&) = delete;
  // The atomic exchange lets only the first caller leave: the explicit call from the completion
  // and the later destructor never leave the group twice.
  void leave() {
    if (!left_.exchange(true)) group_.leave();
  }

 private:
  dispatch::Group group_;
  std::atomic<bool> left_{false};
};

fs::path temporaryFolder(const WebServerServices& services) {
  // An empty configured folder falls back to the kit's temporary path.
  return services.temporaryFolder.empty() ? fs::path(Constants::path().tmp) : services.temporaryFolder;
}

}  // namespace

std::optional<std::string> cookieOf(const std::map<std::string, std::string>& headers) {
  // Header names are matched in any letter case, so "Cookie" and "cookie" both count even though
  // the map keeps them as separate keys.
  auto values = headerValuesIgnoringCase(headers, "Cookie");
  if (values.empty()) return std::nullopt;
  std::string joined;
  // Joins with "; " only between values: "a=1" and "b=2" give "a=1; b=2".
  for (const auto& value : values) joined += (joined.empty() ? "" : "; ") + value;
  return joined;
}

enum class WebServerRoutes::Rule {
  sentryEnabled, debug, projects, contentUpload, contentManifest, byteRange, subtitles, saveAs, load, staticFile
};

WebServerRoutes::WebServerRoutes(const WebServerServices& services, std::chrono::milliseconds fileDialogTimeout)
    : services_(services), fileDialogTimeout_(fileDialogTimeout) {}

WebServerRoutes::Rule WebServerRoutes::ruleFor(WebServerRequestMethod method, const std::string& path,
                                               const std::vector<std::string>& parts) {
  const bool get = method == WebServerRequestMethod::get || method == WebServerRequestMethod::head;
  const bool post = method == WebServerRequestMethod::post;
  // Order matters. A POST to "/content/tmp/a.mp4" is an upload, because that rule comes before the
  // ".mp4" one, while a GET of the same path is a byte-range read.
  if (post && path == "/v1/sentryEnabled") return Rule::sentryEnabled;
  if (path == "/debug") return Rule::debug;
  // Needs a second path part beyond "projects"; a bare "/projects/" falls through to the later
  // rules.
  if (startsWith(path, "/projects/") && parts.size() >= 2) return Rule::projects;
  if (startsWith(path, "/content/tmp/") && post) return Rule::contentUpload;
  // With the parts content, pkg and manifest.json, `route` serves the manifest of pkg (parts[1]).
  if (startsWith(path, "/content") && parts.size() == 3 && parts[2] == "manifest.json") return Rule::contentManifest;
  // The prefix "/content" also matches any path that merely begins with those letters.
  if (startsWith(path, "/content") && endsWith(path, ".mp4")) return Rule::byteRange;
  if (startsWith(path, "/subtitles")) return Rule::subtitles;
  if (startsWith(path, "/files/saveAs") && post) return Rule::saveAs;
  if (startsWith(path, "/files/load") && get) return Rule::load;
  return Rule::staticFile;
}

bool WebServerRoutes::servesStaticFile(const WebServerRequestHead& head) {
  return ruleFor(head.method, head.path, head.pathParts) == Rule::staticFile;
}

WebServerResponse WebServerRoutes::route(const WebServerRequest& request) const {
  const auto& parts = request.pathParts;
  // Empty when there is no content service; the byte-range, subtitle and static routes then
  // resolve against an empty root.
  const fs::path contentPath = services_.content ? services_.content->contentPath() : fs::path();
  switch (ruleFor(request.method, request.path, parts)) {
    case Rule::sentryEnabled: return handleSentryEnabledPost(request);
    case Rule::debug: return handleDebug(request);
    // Without a projects service a projects path answers 404 rather than falling through to static
    // files.
    case Rule::projects: return services_.projects ? services_.projects->handle(request) : WebServerResponse::notFound();
    case Rule::contentUpload: return uploadContentFile(request);
    case Rule::contentManifest:
      if (!services_.content) return WebServerResponse::notFound();
      return serveContentManifest(request, parts[1], *services_.content, request.defaultLanguage);
    case Rule::byteRange: return serveByteRange(request, contentPath);
    case Rule::subtitles: return serveSubtitles(request, contentPath);
    case Rule::saveAs: return handleFilesSaveAs(request);
    case Rule::load: return handleFilesLoad(request);
    case Rule::staticFile: break;
  }
  return serveStaticFile(request, contentPath);
}

WebServerResponse WebServerRoutes::handleDebug(const WebServerRequest& request) const {
  std::string location = services_.debugRedirectURL ? services_.debugRedirectURL() : std::string{};
  // With no session service there is nothing to check, and with a valid cookie the browser is
  // already in: both go straight to the redirect.
  if (!services_.session || services_.session->admits(cookieOf(request.headers)))
    return WebServerResponse::redirect(std::move(location));
  auto code = request.urlComponents.queryValue("code");
  // A HEAD (a link checker, a browser's prefetch) hears where a GET would go, but gets no cookie
  // and spends nothing: the GET that follows still gets in.
  if (request.method == WebServerRequestMethod::head)
    return code && services_.session->wouldRedeemDebugCode(*code) ? WebServerResponse::redirect(std::move(location))
                                                                   : WebServerResponse::forbidden();
  // Unlike `wouldRedeemDebugCode` above, this call consumes the code, so a GET that reaches the
  // cookie below spends it.
  if (!code || !services_.session->redeemDebugCode(*code)) return WebServerResponse::forbidden();
  // The code is spent: no other browser gets in this way.
  return WebServerResponse::redirect(
      std::move(location), {{"Set-Cookie", services_.session->cookie() + "; Path=/; HttpOnly; SameSite=Strict"}});
}

WebServerResponse WebServerRoutes::handleSentryEnabledPost(const WebServerRequest& request) const {
  // A body that does not decode as the V1 record answers 400 before the defaults are touched.
  auto body = decodeText<HTTPPostSentryEnabledBodyV1>(request.body.view());
  if (!body) return WebServerResponse::badRequest();
  // An answer of success while the switch did not stick would leave the page believing it.
  if (!services_.userDefaults || !services_.userDefaults->setBool(Constants::kSentryEnabledKey, body->enabled)) {
    // Reached both when there is no defaults service and when the store refuses the value.
    logger().error("Unable to store %s", std::string(Constants::kSentryEnabledKey));
    return WebServerResponse::serverError();
  }
  return WebServerResponse::ok();
}

WebServerResponse WebServerRoutes::uploadContentFile(const WebServerRequest& request) const {
  const auto& parts = request.pathParts;
  // Needs at least content, tmp and one more part; a shorter path or a missing content service
  // answers 500.
  if (parts.size() < 3 || !services_.content) return WebServerResponse::serverError();
  std::string relative;
  // Joins the parts after "tmp": for the parts content, tmp, abc, x.json this gives "abc/x.json",
  // placed in abc's temporary area under the content folder.
  for (std::size_t i = 2; i < parts.size(); ++i) relative += (i > 2 ? "/" : "") + parts[i];
  auto target = resolveUnder(services_.content->contentPath(), relative);
  // `resolveUnder` yields nothing for a relative path it will not place under the content folder,
  // and that answers 500.
  if (!target) return WebServerResponse::serverError();

  const std::string* contentType = request.header("Content-Type");
  auto boundary = contentType ? multipartBoundary(*contentType) : std::nullopt;
  if (!boundary) return WebServerResponse::serverError();

  // Everything is parsed and checked before the disk changes: a bad upload leaves the old file.
  std::string_view body = request.body.view();
  auto slices = locateMultipart(body, *boundary);
  // Too many parts answers 413; any other parse error answers 500 below.
  if (!slices && slices.error() == MultipartParserError::tooManyParts) {
    logger().error("Unable to save file: %s", "The multipart data has too many parts.");
    return WebServerResponse::payloadTooLarge();
  }
  if (!slices) {
    logger().error("Unable to save file: %s", "The multipart data is malformed.");
    return WebServerResponse::serverError();
  }
  const MultipartSlice* file = nullptr;
  for (const auto& slice : *slices) {
    auto disposition = slice.headers.find("Content-Disposition");
    // A prefix match on the disposition: the first part whose name begins with "file" is taken,
    // and any later ones are ignored.
    if (disposition != slice.headers.end() && startsWith(disposition->second, "form-data; name=\"file")) {
      file = &slice;
      break;
    }
  }
  if (!file) return WebServerResponse::serverError();

  std::error_code ec;
  // Errors are ignored here; if the folder could not be made, the write below fails and reports
  // it.
  fs::create_directories(target->parent_path(), ec);
  // Written beside the target and renamed over it: the old file stays until the new one is whole.
  auto written = AtomicFile::write(*target, body.substr(file->offset, file->length));
  if (!written) {
    logger().error("Unable to save file: %s", written.error().message());
    return WebServerResponse::serverError();
  }
  // The saved bytes are the part's slice of the request body; nothing is decoded.
  return WebServerResponse::ok({{"Connection", "close"}});
}

WebServerResponse WebServerRoutes::handleFilesSaveAs(const WebServerRequest& request) const {
  const std::string* contentType = request.header("Content-Type");
  auto boundary = contentType ? multipartBoundary(*contentType) : std::nullopt;
  if (!boundary) return WebServerResponse::serverError();
  std::string_view body = request.body.view();
  auto slices = locateMultipart(body, *boundary);
  // The same multipart parsing as the upload: too many parts answers 413, other errors 500.
  if (!slices && slices.error() == MultipartParserError::tooManyParts) return WebServerResponse::payloadTooLarge();
  if (!slices) return WebServerResponse::serverError();
  auto name = multipartPart("name", *slices);
  auto file = multipartPart("file", *slices);
  if (!name || !file) return WebServerResponse::serverError();
  // The name part's bytes are the file name, which must be valid UTF-8 and a single path
  // component.
  std::string_view nameText = body.substr(name->offset, name->length);
  if (!isValidUtf8(nameText)) return WebServerResponse::serverError();
  // The page names the file; it may not name a folder outside ours.
  auto fileName = checkPathComponent(nameText);
  if (!fileName) return WebServerResponse::serverError();
  if (!services_.files) return WebServerResponse::serverError();

  // A folder of its own, so two saves of one name do not meet. The copy exists only for the
  // dialog: the folder goes once the dialog is done, whatever its outcome (also when the
  // completion is dropped uncalled).
  std::string pattern = (temporaryFolder(services_) / "saveAs-XXXXXX").string();
  // `mkdtemp` replaces the "XXXXXX" in `pattern` in place with a unique suffix, so `pattern` then
  // names the new folder.
  if (!::mkdtemp(pattern.data())) return WebServerResponse::serverError();
  // The deleter removes the folder when the last owner goes: this function, or the completion,
  // which holds a copy even if it is dropped uncalled.
  auto copy = std::shared_ptr<const fs::path>(new fs::path(pattern), [](const fs::path* folder) {
    std::error_code ignored;
    fs::remove_all(*folder, ignored);
    delete folder;
  });
  fs::path temporary = *copy / *fileName;
  // A failed write answers 500 and returns, and dropping `copy` then removes the folder.
  if (!AtomicFile::write(temporary, body.substr(file->offset, file->length))) return WebServerResponse::serverError();

  auto box = std::make_shared<ReplyBox>();
  bool answered = waitForFileDialog([&](std::function<void()> done) {
    // The completion runs on the main queue; it sets 200 only on success and removes the folder on
    // every outcome before releasing the wait.
    services_.files->saveFileForWebServer(temporary, [box, done, copy](Expected<void, SaveError> result) {
      if (result) box->set(WebServerResponse::ok());
      std::error_code ignored;
      fs::remove_all(*copy, ignored);
      done();
    });
  });
  // The box is read only when the completion ran; a timeout or stop answers 500 whatever the
  // dialog does later.
  return answered ? box->get() : WebServerResponse::serverError();
}

WebServerResponse WebServerRoutes::handleFilesLoad(const WebServerRequest& request) const {
  auto query = request.urlComponents.query();
  if (!query) return WebServerResponse::notFound();
  // Expects a single "key=value": a query "types=json,txt" gives the pieces types and json,txt,
  // and so the file types json and txt.
  auto pieces = splitDroppingEmpty(*query, "=");
  // Anything else, such as "a=b=c" or a value `isURLText` rejects, answers 404.
  if (pieces.size() != 2 || !isURLText(pieces[1])) return WebServerResponse::notFound();
  std::vector<std::string> fileTypes;
  for (auto type : splitDroppingEmpty(pieces[1], ",")) fileTypes.emplace_back(type);
  if (!services_.files) return WebServerResponse::serverError();

  auto box = std::make_shared<ReplyBox>();
  bool answered = waitForFileDialog([&](std::function<void()> done) {
    services_.files->openFileForWebServer(fileTypes, [box, done](Expected<OpenedFile, LoadError> result) {
      if (result) {
        Json json = Json::object();
        json["file"] = result->url.string();
        json["content"] = result->text;
        // The reply is a JSON object with "file" (the chosen path) and "content" (its text), typed
        // by the file's name.
        box->set(WebServerResponse::ok({{"Content-Type", contentTypeForFileName(result->url.string())}},
                                       dumpJson(json)));
      }
      done();
    });
  });
  return answered ? box->get() : WebServerResponse::serverError();
}

bool WebServerRoutes::waitForFileDialog(const std::function<void(std::function<void()> done)>& ask) const {
  // The dialog completes on the main queue: waiting there for it would never end.
  if (dispatch::mainQueue()->isCurrent()) {
    logger().fault("A file route ran on the main queue; refused");
    return false;
  }
  dispatch::Group group;
  // Entered once here and left once by `LeaveOnce`, either through `done` or when the completion
  // is destroyed.
  group.enter();
  {
    auto once = std::make_shared<LeaveOnce>(group);
    // `ask` runs synchronously, so references it captured from the caller's frame are still live.
    ask([once] { once->leave(); });
  }  // from here only the completion keeps `once`
  const auto deadline = std::chrono::steady_clock::now() + fileDialogTimeout_;
  // Polls every 100 ms so that `stop` or the deadline is noticed within about that long. With a
  // timeout of 60000 ms, that is at most about 600 waits.
  while (!group.waitFor(std::chrono::milliseconds(100))) {
    if (stopping_ || std::chrono::steady_clock::now() >= deadline) {
      logger().error("Gave up waiting for a file dialog");
      return false;
    }
  }
  return true;
}

}  // namespace kestrom
