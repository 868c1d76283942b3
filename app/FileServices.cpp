/*
 * Derives what the file panels need from bundle data and translations. `exportedFileExtensions`
 * walks the Info dictionary's exported type declarations and silently skips any node of the wrong
 * shape. `filePanelTitle` maps each panel kind to a localised title, reusing the menu item texts.
 */
#include "app/FileServices.h"

#include <string_view>

namespace kestrom::app {

namespace {

// A menu item's text as a title: without the "…" that says the item asks for more.
std::string withoutEllipsis(std::string text) {
  static constexpr std::string_view kEllipsis = "\u2026";
  // The ellipsis is one UTF-8 character of three bytes, so "Save As…" loses 3 bytes and becomes
  // "Save As". Three plain dots are not matched.
  if (std::string_view(text).ends_with(kEllipsis)) text.resize(text.size() - kEllipsis.size());
  return text;
}

}  // namespace

std::vector<std::string> exportedFileExtensions(const bundle::PropertyListValue& info) {
  std::vector<std::string> extensions;
  // A malformed dictionary yields an empty list, not an error.
  if (!info.is_object()) return extensions;
  auto declarations = info.find("UTExportedTypeDeclarations");
  if (declarations == info.end() || !declarations->is_array()) return extensions;
  for (const auto& declaration : *declarations) {
    if (!declaration.is_object()) continue;
    auto specification = declaration.find("UTTypeTagSpecification");
    if (specification == declaration.end() || !specification->is_object()) continue;
    auto tags = specification->find("public.filename-extension");
    if (tags == specification->end()) continue;
    // A single string gives one extension. In an array such as ["kst", 3, "kstx"], only "kst" and
    // "kstx" are kept. Duplicates across declarations are kept too.
    if (tags->is_string()) {
      extensions.push_back(tags->get<std::string>());
    } else if (tags->is_array()) {
      for (const auto& tag : *tags) {
        if (tag.is_string()) extensions.push_back(tag.get<std::string>());
      }
    }
  }
  return extensions;
}

std::string filePanelTitle(const L10n& l10n, DialogServices::Panel panel) {
  using Panel = DialogServices::Panel;
  switch (panel) {
    case Panel::openProject:
      return l10n.tr("menu.file.openDialog.title");
    case Panel::saveProject:
    case Panel::saveFile:
      return withoutEllipsis(l10n.tr("menu.file.save_as"));
    case Panel::moveProject:
      return withoutEllipsis(l10n.tr("menu.file.move_to"));
    case Panel::openFile:
      return withoutEllipsis(l10n.tr("menu.file.open_file"));
    // The folder panel has no translated text and falls through to the English title below.
    case Panel::selectFolder:
      break;
  }
  return "Choose Folder";
}

}  // namespace kestrom::app
