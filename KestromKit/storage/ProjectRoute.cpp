/*
 * Answers the project route over HTTP: a request with three path parts gets one entry of the
 * project's archive, any other POST saves the uploaded project, and the rest get the whole archive
 * streamed. `handle` picks the case from the path length and method. `upload` locates the
 * multipart pieces inside the body without copying them, takes the ZIP part, the name and the
 * optional save-as path, and calls `saveProject` or `saveProjectAs`. Library failures become HTTP
 * statuses in `entryFailure` and `saveFailure`.
 */
#include "KestromKit/storage/ProjectRoute.h"

#include "KestromKit/base/Constants.h"
#include "KestromKit/base/Utf8.h"
#include "KestromKit/server/ContentTypes.h"
#include "KestromKit/server/MultipartParser.h"

namespace kestrom {

namespace {

// The pointer points into `part.headers`, so it is valid only as long as that part is.
const std::string* partHeader(const MultipartSlice& part, const char* name) {
  auto found = part.headers.find(name);
  return found == part.headers.end() ? nullptr : &found->second;
}

/// The first part whose Content-Disposition begins with `form-data; name="<field>` (a prefix
/// test: a longer field name of the same beginning matches too).
const MultipartSlice* fieldPart(const std::vector<MultipartSlice>& parts, std::string_view field) {
  const std::string prefix = "form-data; name=\"" + std::string(field);
  for (const auto& part : parts)
    if (const auto* disposition = partHeader(part, "Content-Disposition"); disposition && disposition->starts_with(prefix))
      return &part;
  return nullptr;
}

/// The last non-empty piece of the Content-Type value split at "=", when it begins with "--".
std::optional<std::string> boundaryOf(const std::string& contentType) {
  // Splits at each "=" and keeps the last non-empty piece: "multipart/form-data; boundary=--xyz"
  // gives "multipart/form-data; boundary" and then "--xyz", so "--xyz" is returned. A trailing "="
  // adds only an empty piece, which is skipped. The loop ends once `start` passes the end of the
  // string.
  std::string last;
  std::size_t start = 0;
  while (start <= contentType.size()) {
    auto end = contentType.find('=', start);
    if (end == std::string::npos) end = contentType.size();
    if (end > start) last = contentType.substr(start, end - start);
    start = end + 1;
  }
  if (!last.starts_with("--")) return std::nullopt;
  return last;
}

/// The answer to an entry that could not be read: missing (404), there and not answered (500,
/// logged), or not for a moment (503).
WebServerResponse entryFailure(const ProjectsHandlerError& failure) {
  switch (failure.kind) {
    case ProjectsHandlerError::Kind::spoolFull:
    case ProjectsHandlerError::Kind::noDescriptors:
      return WebServerResponse::serviceUnavailable();
    case ProjectsHandlerError::Kind::entryTooLarge:
    case ProjectsHandlerError::Kind::damagedEntry:
    case ProjectsHandlerError::Kind::fileSystem:
      // Only these three are logged; the 503 cases are expected to pass, and the rest answer 404
      // without a log line.
      Constants::log().webServer.error("Unable to answer a project entry: %s", failure.description());
      return WebServerResponse::serverError();
    default:
      return WebServerResponse::notFound();
  }
}

/// The answer to a save that failed, logged: the page's data refused (no readable ZIP archive
/// 400, an entry larger than the host answers 413), no descriptor left for a moment (503) or
/// anything else (500).
WebServerResponse saveFailure(const ProjectsHandlerError& failure) {
  Constants::log().webServer.error("Unable to save project: %s", failure.description());
  switch (failure.kind) {
    case ProjectsHandlerError::Kind::unableToOpenZip:
      return WebServerResponse::badRequest();
    case ProjectsHandlerError::Kind::entryTooLarge:
      return WebServerResponse::payloadTooLarge();
    case ProjectsHandlerError::Kind::noDescriptors:
      return WebServerResponse::serviceUnavailable();
    default:
      return WebServerResponse::serverError();
  }
}

}  // namespace

WebServerResponse ProjectRouteHandler::handle(const WebServerRequest& request) {
  const auto& parts = request.pathParts;
  // `parts[1]` is the project id, so at least two path parts are needed. `upload` relies on this
  // check when it reads `pathParts[1]`.
  if (parts.size() < 2) return WebServerResponse::notFound();
  const std::string& id = parts[1];
  if (parts.size() == 3) {
    // With three parts the entry is answered whatever the method, so a POST with an entry name
    // never reaches `upload`.
    auto entry = library_->loadProjectEntry(id, parts[2]);
    if (!entry) return entryFailure(entry.error());
    WebServerHeaders headers{{"Content-Type", contentTypeForFileName(parts[2])}};
    // An entry spilled to the spool file is streamed from that file; a smaller one is sent from
    // the bytes held in memory.
    if (entry->file) return WebServerResponse::ok(std::move(headers), WebServerFileRegion::whole(std::move(entry->file)));
    return WebServerResponse::ok(std::move(headers), std::move(entry->bytes));
  }
  if (request.method == WebServerRequestMethod::post) return upload(request);
  auto project = library_->loadProject(id);
  // Running out of descriptors is temporary, so it answers 503. Every other failure, including an
  // unknown id, answers 404.
  if (!project && project.error().kind == ProjectsHandlerError::Kind::noDescriptors)
    return WebServerResponse::serviceUnavailable();
  if (!project) return WebServerResponse::notFound();
  return WebServerResponse::ok({{"Content-Type", "application/zip"}}, WebServerFileRegion::whole(std::move(*project)));
}

WebServerResponse ProjectRouteHandler::upload(const WebServerRequest& request) {
  const auto& log = Constants::log().webServer;
  const std::string* contentType = request.header("Content-Type");
  if (!contentType) return WebServerResponse::serverError();
  auto boundary = boundaryOf(*contentType);
  // A missing Content-Type, or one without a "--" boundary, answers 500 and nothing is parsed.
  if (!boundary) return WebServerResponse::serverError();

  // Located, not copied: a large upload is written out of the (possibly mapped) body directly.
  const std::string_view body = request.body.view();
  // The returned parts carry offsets and lengths into `body`, so `body` has to outlive them.
  auto parts = locateMultipart(body, *boundary);
  if (!parts) {
    log.error("Unable to save project: %s", "The multipart body could not be read");
    return WebServerResponse::serverError();
  }
  std::optional<std::string> path;
  if (const auto* part = fieldPart(*parts, "path")) {
    auto text = body.substr(part->offset, part->length);
    // A path that is not valid UTF-8 is dropped, so the upload falls back to an in-place
    // `saveProject` rather than failing.
    if (isValidUtf8(text)) path = std::string(text);
  }
  const MultipartSlice* zip = nullptr;
  // The first part whose Content-Type is exactly "application/zip" holds the archive. Any other
  // parts of that type are ignored.
  for (const auto& part : *parts)
    if (const auto* type = partHeader(part, "Content-Type"); type && *type == "application/zip") {
      zip = &part;
      break;
    }
  if (!zip) return WebServerResponse::serverError();
  const auto* namePart = fieldPart(*parts, "name");
  if (!namePart) return WebServerResponse::serverError();
  const auto nameText = body.substr(namePart->offset, namePart->length);
  if (!isValidUtf8(nameText)) return WebServerResponse::serverError();
  const std::string name(nameText);
  const std::string& id = request.pathParts[1];
  const auto data = body.substr(zip->offset, zip->length);

  if (!path) {
    if (auto saved = library_->saveProject(id, name, data); !saved) return saveFailure(saved.error());
    return WebServerResponse::ok({{"Connection", "close"}});
  }
  auto saved = library_->saveProjectAs(id, name, data, *path);
  if (!saved) return saveFailure(saved.error());
  // An empty optional means no other project's file was overwritten. Otherwise the reply names
  // that project, whose index entry is already gone, as `deletedProjectId`.
  if (!*saved) return WebServerResponse::ok({{"Connection", "close"}});
  Json reply = Json::object();
  reply["deletedProjectId"] = **saved;
  return WebServerResponse::ok({{"Connection", "close"}}, dumpJson(reply));
}

}  // namespace kestrom
