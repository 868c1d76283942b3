/*
 * Turns the kit's dialog requests into shell file panels and alerts and maps each answer back into
 * the result its caller expects. presentDialog and the save and open services each build a
 * FileDialogRequest and pass it through runFileDialog, which titles it and sends save requests
 * through runSavePanel so the chosen name gains an allowed extension. The save and open services
 * go through runFileServicePanel, which shares one remembered folder between them. They then move
 * or read the file on the file queue and hop back to the main queue to complete. With no Dialogs
 * every panel completes as cancelled.
 */
#include "KestromKit/kit/DialogServices.h"

#include <type_traits>
#include <variant>

#include "platform/AsciiCase.h"
#include "KestromKit/base/Constants.h"
#include "KestromKit/host/FileServices.h"
#include "platform/dispatch/QueueCheck.h"

namespace kestrom {

namespace {

using shell::FileDialogRequest;

// What the page is told when a panel was dismissed.
std::string cancelled() { return std::string(rawValue(SaveError::userCancelled)); }

}  // namespace

std::filesystem::path withAllowedExtension(const std::filesystem::path& chosen,
                                           const std::vector<std::string>& extensions) {
  // No extensions, or a path without a file name, leaves the choice as it is.
  if (extensions.empty() || chosen.filename().empty()) return chosen;
  const std::string name = chosen.filename().string();
  for (const auto& extension : extensions) {
    // The loop returns at the first empty entry, so an empty extension anywhere in the list
    // accepts any name.
    if (extension.empty()) return chosen;  // any name is allowed
    // The name must be longer than the dot plus the extension, so at least one character comes
    // before the dot. With "robot.kpr" and "kpr", the size is 9 > 4 and name[5] is '.', so it is
    // kept. With ".kpr" the size is 4, so it falls through and becomes ".kpr.kpr".
    if (name.size() > extension.size() + 1 && name[name.size() - extension.size() - 1] == '.' &&
        equalsIgnoringCase(std::string_view(name).substr(name.size() - extension.size()), extension))
      return chosen;
  }
  // Only the first extension is appended, joined with a dot: "/home/a/MyRobot" with {"kpr", "zip"}
  // gives "/home/a/MyRobot.kpr".
  auto named = chosen;
  named.replace_filename(name + "." + extensions.front());
  return named;
}

DialogServices::DialogServices(Options options) : options_(std::move(options)) {
  // A serial queue runs the queued moves and reads one at a time, in the order they were queued.
  if (!options_.fileQueue) options_.fileQueue = dispatch::makeSerialQueue("DialogServices");
}

std::vector<std::string> DialogServices::exported() const {
  // No callback means no types: open and save requests that name none then carry an empty list.
  return options_.exportedFileExtensions ? options_.exportedFileExtensions() : std::vector<std::string>{};
}

namespace {

// Runs a save panel until its answer carries one of the allowed extensions. A typed name without
// one gets the first appended; when a file of that name is already there, the panel comes back
// with the completed name, so the panel's own question about replacing it is asked before anything
// is replaced.
void runSavePanel(std::shared_ptr<shell::Dialogs> dialogs, FileDialogRequest request,
                  std::function<void(std::optional<std::filesystem::path>)> completion) {
  // The raw pointer is taken before the lambda's capture moves `dialogs` away. The capture keeps
  // the Dialogs alive until the panel answers.
  auto* panel = dialogs.get();
  panel->runFileDialog(request, [dialogs = std::move(dialogs), request,
                                 completion = std::move(completion)](std::optional<std::filesystem::path> chosen) mutable {
    if (chosen) {
      auto named = withAllowedExtension(*chosen, request.allowedExtensions);
      std::error_code code;
      // The panel only asked about replacing the name the user typed, not the completed one. Any
      // status other than not_found reruns the panel, including a dangling symlink or an error
      // reading the status.
      if (named != *chosen && std::filesystem::symlink_status(named, code).type() != std::filesystem::file_type::not_found) {
        // The rerun suggests the completed name in its folder, so the user confirms or changes it
        // there.
        request.suggestedName = named.filename().string();
        request.initialFolder = named.parent_path();
        runSavePanel(std::move(dialogs), std::move(request), std::move(completion));
        return;
      }
      // An unchanged name, or a completed one that does not exist yet, becomes the answer.
      chosen = std::move(named);
    }
    // A cancel (nullopt) passes straight through.
    completion(std::move(chosen));
  });
}

}  // namespace

void DialogServices::runFileDialog(Panel panel, FileDialogRequest request, std::function<void(Chosen)> completion) {
  KESTROM_ASSERT_ON_MAIN_QUEUE();
  if (!options_.dialogs) {
    // Even without panels the answer comes later on the main queue, never inside this call.
    dispatch::mainQueue()->async([completion = std::move(completion)] { completion(std::nullopt); });
    return;
  }
  // The configured title overwrites any title the request carried.
  if (options_.panelTitle) request.title = options_.panelTitle(panel);
  // A name typed without the extension still gets it: the panel allows only these types, and the
  // open panel, which filters on them, would otherwise hide the saved file.
  if (request.kind == FileDialogRequest::Kind::save) {
    runSavePanel(options_.dialogs, std::move(request), std::move(completion));
    return;
  }
  // Open, folder and move requests go to the Dialogs unchanged.
  options_.dialogs->runFileDialog(request, std::move(completion));
}

void DialogServices::runFileServicePanel(Panel panel, FileDialogRequest request,
                                         std::function<void(Chosen)> completion) {
  // This overrides any folder the request named. The first use falls back to the documents folder.
  request.initialFolder = fileFolder_->empty() ? Constants::documentsFolder() : *fileFolder_;
  // The lambda captures the shared folder rather than `this`, so the update still lands if this
  // object is gone. A cancel leaves the folder as it was.
  runFileDialog(panel, std::move(request), [folder = fileFolder_, completion = std::move(completion)](Chosen chosen) {
    if (chosen) *folder = chosen->parent_path();
    completion(std::move(chosen));
  });
}

void DialogServices::presentDialog(KestromDialogType type, std::function<void(DialogResult)> completion) {
  FileDialogRequest request;
  // Only the move alternative leaves this default in place.
  Panel panel = Panel::moveProject;
  std::visit(
      [&](const auto& kind) {
        using T = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<T, KestromDialogType::Open>) {
          panel = Panel::openProject;
          request.kind = FileDialogRequest::Kind::open;
          // A list the caller gives, even an empty one, wins over the exported types.
          request.allowedExtensions = kind.documentTypes ? *kind.documentTypes : exported();
        } else if constexpr (std::is_same_v<T, KestromDialogType::Save>) {
          panel = Panel::saveProject;
          request.kind = FileDialogRequest::Kind::save;
          request.allowedExtensions = kind.allowedTypes ? *kind.allowedTypes : exported();
          request.suggestedName = kind.name;
        } else if constexpr (std::is_same_v<T, KestromDialogType::SelectFolder>) {
          panel = Panel::selectFolder;
          request.kind = FileDialogRequest::Kind::selectFolder;
          request.initialFolder = kind.initialFolder;
        } else {
          // Every other alternative of the variant is treated as a move.
          request.kind = FileDialogRequest::Kind::move;
        }
      },
      type.kind);
  // The folder dialog opens where its caller says; the project panels in the project folder.
  if (panel != Panel::selectFolder && projectFolder_) {
    // Every panel but the folder panel opens in the project folder, read afresh each time. An
    // empty folder leaves the request's own folder.
    if (auto folder = projectFolder_(); !folder.empty()) request.initialFolder = std::move(folder);
  }
  runFileDialog(panel, std::move(request), [completion = std::move(completion)](Chosen chosen) {
    if (chosen) {
      // A relative choice is resolved against the process's current directory.
      completion(std::filesystem::absolute(*chosen));
    } else {
      // Every dialog kind reports a cancel as SaveError::userCancelled's raw string.
      completion(makeUnexpected(cancelled()));
    }
  });
}

void DialogServices::selectMoveDestination(std::function<void(DialogResult)> completion) {
  presentDialog({KestromDialogType::Move{}}, std::move(completion));
}

void DialogServices::share(std::vector<std::filesystem::path> items) {
  KESTROM_ASSERT_ON_MAIN_QUEUE();
  // Without a share callback the items are dropped.
  if (options_.share) options_.share(std::move(items));
}

void DialogServices::showAlert(KestromAlert, std::function<void()> retry) {
  KESTROM_ASSERT_ON_MAIN_QUEUE();
  // Without Dialogs, `retry` is never called.
  if (!options_.dialogs) return;
  // The alert's own contents are not used: the texts come from bluetoothAlert, or are a default
  // AlertRequest when it is unset.
  shell::AlertRequest alert = options_.bluetoothAlert ? options_.bluetoothAlert() : shell::AlertRequest{};
  options_.dialogs->showAlert(alert, std::move(retry));
}

void DialogServices::saveFile(std::filesystem::path source, std::function<void(Expected<void, SaveError>)> completion) {
  FileDialogRequest request;
  request.kind = FileDialogRequest::Kind::save;
  request.suggestedName = source.filename().string();
  // The source's extension, when it has one, becomes the only allowed type, so a name typed
  // without it still gets it.
  if (auto extension = pathExtension(source); !extension.empty()) request.allowedExtensions = {extension};
  runFileServicePanel(Panel::saveFile, std::move(request),
                      [files = options_.fileQueue, source, completion = std::move(completion)](Chosen chosen) mutable {
    if (!chosen) {
      completion(makeUnexpected(SaveError::userCancelled));
      return;
    }
    files->async([source = std::move(source), destination = std::move(*chosen), completion = std::move(completion)]() mutable {
      // The move runs on the file queue; its result is carried back to the main queue for the
      // completion.
      auto moved = moveReplacing(source, destination);
      dispatch::mainQueue()->async([moved, completion = std::move(completion)] { completion(moved); });
    });
  });
}

void DialogServices::openFile(std::vector<std::string> allowedTypes,
                              std::function<void(Expected<OpenedFile, LoadError>)> completion) {
  FileDialogRequest request;
  request.kind = FileDialogRequest::Kind::open;
  // No requested types means the exported ones.
  request.allowedExtensions = allowedTypes.empty() ? exported() : std::move(allowedTypes);
  runFileServicePanel(Panel::openFile, std::move(request),
                      [files = options_.fileQueue, completion = std::move(completion)](Chosen chosen) mutable {
    if (!chosen) {
      completion(makeUnexpected(LoadError::userCancelled));
      return;
    }
    files->async([file = std::move(*chosen), completion = std::move(completion)]() mutable {
      // The result stays readError unless readUtf8Text yields text.
      Expected<OpenedFile, LoadError> opened = makeUnexpected(LoadError::readError);
      if (auto text = readUtf8Text(file)) opened = OpenedFile{file, std::move(*text)};
      dispatch::mainQueue()->async(
          [opened = std::move(opened), completion = std::move(completion)]() mutable { completion(std::move(opened)); });
    });
  });
}

}  // namespace kestrom
