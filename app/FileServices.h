#pragma once
// The project file extensions the bundle declares, for the panels that name none, and the panels'
// titles. The file work of the save and open services (moveReplacing, readUtf8Text) lives with the
// kit's host services. Any thread; no state.

#include <filesystem>
#include <string>
#include <vector>

#include "KestromKit/host/FileServices.h"
#include "KestromKit/kit/DialogServices.h"
#include "app/L10n.h"
#include "platform/bundle/PropertyList.h"

namespace kestrom::app {

/// The filename extensions of "UTExportedTypeDeclarations" in `info`, in declaration order:
/// each entry's "UTTypeTagSpecification" and its "public.filename-extension" list (or single
/// string); entries without them are skipped.
std::vector<std::string> exportedFileExtensions(const bundle::PropertyListValue& info);

/// The title of `panel`'s window: the text of the menu item that does the same, without its "…"
/// ("Save As", "Move To", "Open File"; the open project panel has a text of its own); the folder
/// panel, which no item opens, is "Choose Folder".
std::string filePanelTitle(const L10n& l10n, DialogServices::Panel panel);

}  // namespace kestrom::app
