// The application's file dialogs as a user meets them under openbox: each window titled for what
// it does, the project dialogs opening in the project folder, the save route's dialog in the
// documents folder and then in the folder last saved in. Where a dialog opened shows in what a
// name typed without a folder becomes.

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "tests/gui/AppWindowFixture.h"
#include "tests/support/TempFolder.h"

namespace kestrom::gui_testing {
namespace {

TEST_F(AppWindowTest, EachFileDialogIsTitledAndOpensWhereTheUserKeepsItsFiles) {
  ::alarm(120);  // eight dialogs
  TestBundle bundle(fs::path(KESTROM_TEST_PAGES) / "dialogs/index.js");
  TempHome home;
  const fs::path documents = home.path() / "Documents";
  const fs::path projects = documents / "Kestrom Projects";
  fs::create_directories(projects);
  std::ofstream(projects / "notes.kpr") << "no project\n";
  test::TempFolder saved("kestrom-saved");
  ASSERT_FALSE(saved.path().empty());
  App app(home, {"--verbose"}, bundle.path());
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(waitUntil(std::chrono::seconds(40), [&] { return fileLogHas(home, kJSInfo + "channel open"); }))
      << app.output();

  // Waits for the dialog titled `title` to take the focus, types `keys` into it, then waits until
  // `answered`; false when either never came.
  auto answer = [&](const std::string& title, const std::function<void()>& keys,
                    const std::function<bool()>& answered) {
    std::optional<Window> dialog;
    if (!waitUntil(std::chrono::seconds(20), [&] {
          dialog = screen_.activeWindow();
          return dialog && screen_.title(*dialog) == title;
        })) {
      ADD_FAILURE() << "no dialog \"" << title << "\" among " << ::testing::PrintToString(screen_.titles());
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the dialog settles its folder and name
    keys();
    if (waitUntil(std::chrono::seconds(20), answered)) return true;
    ADD_FAILURE() << "\"" << title << "\" not answered\n" << readFile(home.fileLog()) << app.output();
    return false;
  };
  // Types `text` into the focused field (over what it holds when `replacing`), then Return.
  auto typed = [&](const std::string& text, bool replacing = false) {
    return [&, text, replacing] {
      if (replacing) screen_.type({XK_Control_L, XK_a});
      screen_.typeText(text);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      screen_.type({XK_Return});
    };
  };
  auto pressed = [&](KeySym key) { return [&, key] { screen_.type({key}); }; };
  // Control+L opens the open dialog's location field, where a bare name is one in its folder.
  auto located = [&](const std::string& name) {
    return [&, name] {
      screen_.type({XK_Control_L, XK_l});
      typed(name)();
    };
  };
  auto logged = [&](const std::string& what) { return [&, what] { return fileLogHas(home, kJSInfo + what); }; };

  ASSERT_TRUE(answer("Save As", typed("Robot"), logged("projects/saveAs " + (projects / "Robot.kpr").string())));
  ASSERT_TRUE(answer("Move To", pressed(XK_Escape), logged("projects/move userCancelled")));
  ASSERT_TRUE(answer("Choose Folder", pressed(XK_Escape), logged("device/selectFolder none")));
  ASSERT_TRUE(answer("Save As", pressed(XK_Return), logged("saveAs MyRobot.kpr 200")));
  EXPECT_EQ(readFile(documents / "MyRobot.kpr"), "MyRobot.kpr bytes");
  ASSERT_TRUE(answer("Save As", typed((saved.path() / "Second").string(), true), logged("saveAs Second.kpr 200")));
  ASSERT_TRUE(answer("Save As", pressed(XK_Return), logged("saveAs Third.kpr 200")));
  EXPECT_EQ(readFile(saved.path() / "Third.kpr"), "Third.kpr bytes") << "where the one before was saved";
  ASSERT_TRUE(answer("Open File", pressed(XK_Escape), logged("load 500")));
  ASSERT_TRUE(answer("Open Project", located("notes.kpr"), [&] {
    return app.output().find("Unable to open project " + (projects / "notes.kpr").string()) != std::string::npos;
  }));

  closeWindowAndExpectExit(app);
}

}  // namespace
}  // namespace kestrom::gui_testing
