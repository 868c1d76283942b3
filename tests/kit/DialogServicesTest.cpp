// The kit's dialog services over scripted dialogs: what each panel is asked to offer, and every
// outcome of the save, open and move-destination services (chosen, cancelled, failed). The file
// work runs on a queue of its own, drained here by hand, so the tests see that it never runs on
// the main queue.

#include "KestromKit/kit/DialogServices.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "KestromKit/base/Constants.h"
#include "platform/files/AtomicFile.h"
#include "platform/dispatch/ManualQueue.h"
#include "platform/shell/FakeDialogs.h"
#include "tests/support/TempFolder.h"

namespace kestrom {
namespace {

namespace fs = std::filesystem;
using Kind = shell::FileDialogRequest::Kind;
using Panel = DialogServices::Panel;

// The scripted panels' titles: the number of what each is for.
std::string titleOf(Panel panel) { return "panel " + std::to_string(static_cast<int>(panel)); }

// A fixture that installs a manual main queue and hands the services a second manual queue for
// file work, so each test chooses when either queue runs and can see which work waits on which.
// Every panel request goes to the scripted dialogs, which record it.
class DialogServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The queue is installed before the services exist, so each answer they post lands in main_
    // and waits there until a test runs it.
    dispatch::installMainQueue(main_);
    onMain_ = std::make_unique<dispatch::ManualQueue::Presence>(*main_);  // the test plays the main thread
    // Every test writes its files into this folder, so a folder that could not be made stops the
    // test here.
    ASSERT_FALSE(folder_.empty());
  }
  // The teardown runs in the reverse order of SetUp: the test stops counting as the main thread
  // before the queue is taken out.
  void TearDown() override {
    onMain_.reset();
    dispatch::installMainQueue(nullptr);
  }
  // The file is written in binary mode so the bytes stay exactly as given, and any earlier content
  // is replaced.
  void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
  /// Runs the main queue and the file queue until both are empty.
  void drain() {
    // runPending returns how many tasks it ran, and the loop ends only after a round in which
    // neither queue ran anything. A file task that posts its answer to main is therefore caught:
    // round one runs 1 on files, round two runs 1 on main, and round three runs 0 + 0 and stops.
    while (main_->runPending() + files_->runPending() > 0) {
    }
  }

  std::shared_ptr<dispatch::ManualQueue> main_ = std::make_shared<dispatch::ManualQueue>("main");
  // This is held from SetUp to TearDown.
  std::unique_ptr<dispatch::ManualQueue::Presence> onMain_;
  // It is passed as the services' file queue, so moves and reads stay queued until a test runs
  // this queue by hand.
  std::shared_ptr<dispatch::ManualQueue> files_ = std::make_shared<dispatch::ManualQueue>("DialogServices");
  // Answers queued with answerNext are used in request order. A request that finds no answer left
  // ends as cancelled, as the tests' "cancelled" calls show.
  std::shared_ptr<shell::FakeDialogs> dialogs_ = std::make_shared<shell::FakeDialogs>();
  // It is returned afresh on each call, so a request that names no types is offered this list.
  std::vector<std::string> exported_{"kpr", "kpz"};
  // Each call to share adds its item list here.
  std::vector<std::vector<fs::path>> shared_;
  // This member is declared after dialogs_, exported_, shared_ and files_, so those members are
  // already built when it copies or captures them. Moving it above them would hand it members that
  // have not been built yet.
  DialogServices services_{{.dialogs = dialogs_,
                            .bluetoothAlert = [] { return shell::AlertRequest{"Off", "Turn it on", "OK"}; },
                            .panelTitle = titleOf,
                            .exportedFileExtensions = [this] { return exported_; },
                            .share = [this](std::vector<fs::path> items) { shared_.push_back(std::move(items)); },
                            .fileQueue = files_}};
  // It must stay declared above folder_, because folder_ is a reference to this member's path.
  test::TempFolder temp_{"kestrom-dialogs"};
  const fs::path& folder_ = temp_.path();
};

TEST_F(DialogServicesTest, PanelsOfferWhatTheirCaseAsksForAndAnswerAfterTheSheet) {
  std::vector<DialogResult> results;
  auto keep = [&](DialogResult result) { results.push_back(std::move(result)); };
  // Only the first of the five requests gets a path. The other four find no scripted answer and
  // end as cancelled.
  dialogs_->answerNext(folder_ / "a.kpr");
  services_.presentDialog({KestromDialogType::Open{}}, keep);
  services_.presentDialog({KestromDialogType::Open{std::vector<std::string>{"py"}}}, keep);
  services_.presentDialog({KestromDialogType::Save{"Robot.kpr", std::nullopt}}, keep);
  services_.presentDialog({KestromDialogType::SelectFolder{folder_}}, keep);
  services_.selectMoveDestination(keep);
  EXPECT_TRUE(results.empty()) << "answers come through the main queue, as a sheet's";
  // A single run is enough here, because none of these panels does any work on the file queue.
  main_->runPending();

  // The requests are recorded in the order the services made them, which is also the order of the
  // calls above.
  const auto& asked = dialogs_->fileRequests;
  ASSERT_EQ(asked.size(), 5u);
  EXPECT_EQ(asked[0].kind, Kind::open);
  EXPECT_EQ(asked[0].allowedExtensions, exported_) << "no types named: the bundle's, in order";
  EXPECT_EQ(asked[1].allowedExtensions, std::vector<std::string>{"py"});
  EXPECT_EQ(asked[2].kind, Kind::save);
  EXPECT_EQ(asked[2].suggestedName, "Robot.kpr");
  EXPECT_EQ(asked[2].allowedExtensions, exported_);
  EXPECT_EQ(asked[3].kind, Kind::selectFolder);
  EXPECT_EQ(asked[3].initialFolder, folder_);
  EXPECT_EQ(asked[4].kind, Kind::move);

  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[0], DialogResult(folder_ / "a.kpr"));
  // Every panel after the first one ends in the error string "userCancelled".
  for (std::size_t i = 1; i < results.size(); ++i) {
    ASSERT_FALSE(results[i]);
    EXPECT_EQ(results[i].error(), "userCancelled");
  }
}

TEST_F(DialogServicesTest, PanelsAreTitledAndOpenInTheProjectFolderOrWhereTheFileServicesLastChoseAFile) {
  services_.setProjectFolder([this] { return folder_ / "Projects"; });
  auto ignore = [](auto) {};
  services_.presentDialog({KestromDialogType::Open{}}, ignore);
  services_.selectMoveDestination(ignore);
  services_.presentDialog({KestromDialogType::SelectFolder{folder_}}, ignore);
  // Nothing is scripted for this save, so it is cancelled.
  services_.saveFile(folder_ / "upload.kpr", ignore);  // cancelled: the next opens where this one did
  drain();
  dialogs_->answerNext(folder_ / "Exports/notes.py");
  services_.openFile({"py"}, ignore);
  drain();
  services_.saveFile(folder_ / "upload.kpr", ignore);
  drain();

  // Trace of the expected folders. The project and move panels open in Projects, and the folder
  // panel opens in the folder it was given. The first save opens in the documents folder because
  // no file has been chosen yet. openFile does the same, because the cancelled save chose nothing.
  // Once openFile chose Exports/notes.py, the last save opens in Exports, the folder of that file.
  const std::pair<Panel, fs::path> expected[] = {
      {Panel::openProject, folder_ / "Projects"},      {Panel::moveProject, folder_ / "Projects"},
      {Panel::selectFolder, folder_},                  {Panel::saveFile, Constants::documentsFolder()},
      {Panel::openFile, Constants::documentsFolder()}, {Panel::saveFile, folder_ / "Exports"}};
  ASSERT_EQ(dialogs_->fileRequests.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    // The index is printed so that a failure shows which request differed.
    EXPECT_EQ(dialogs_->fileRequests[i].title, titleOf(expected[i].first)) << i;
    EXPECT_EQ(dialogs_->fileRequests[i].initialFolder, expected[i].second) << i;
  }
}

TEST_F(DialogServicesTest, TheSaveServiceMovesTheFileWhereTheUserChoseReplacingWhatWasThere) {
  std::vector<Expected<void, SaveError>> results;
  auto keep = [&](Expected<void, SaveError> result) { results.push_back(result); };
  write(folder_ / "upload.kpr", "new");
  write(folder_ / "chosen.kpr", "old");
  dialogs_->answerNext(folder_ / "chosen.kpr");
  services_.saveFile(folder_ / "upload.kpr", keep);
  services_.saveFile(folder_ / "upload.kpr", keep);  // cancelled
  // This folder does not exist, so the move to it fails on the file queue.
  dialogs_->answerNext(folder_ / "no-such-folder/x.kpr");
  write(folder_ / "again.kpr", "again");
  services_.saveFile(folder_ / "again.kpr", keep);  // the move fails
  // Only the main queue runs here, which answers the cancelled save alone. The other two saves
  // still wait on files_.
  main_->runPending();
  EXPECT_EQ(AtomicFile::read(folder_ / "chosen.kpr").value_or(""), "old") << "nothing moves on the main queue";
  EXPECT_EQ(results.size(), 1u) << "only the cancelled save is answered before the file queue ran";
  // The file queue runs first, because each finished move posts its answer to the main queue, and
  // the next line delivers those answers.
  files_->runPending();
  main_->runPending();

  // The suggested name and the allowed type come from the source file's own name, not from
  // exported_.
  EXPECT_EQ(dialogs_->fileRequests.at(0).suggestedName, "upload.kpr");
  EXPECT_EQ(dialogs_->fileRequests.at(0).allowedExtensions, std::vector<std::string>{"kpr"});
  ASSERT_EQ(results.size(), 3u);
  // The cancelled save comes first, because it was answered before any file work ran.
  ASSERT_FALSE(results[0]);
  EXPECT_EQ(results[0].error(), SaveError::userCancelled);
  EXPECT_TRUE(results[1]);
  EXPECT_EQ(AtomicFile::read(folder_ / "chosen.kpr").value_or(""), "new");
  ASSERT_FALSE(results[2]);
  EXPECT_EQ(results[2].error(), SaveError::moveError);
  EXPECT_TRUE(fs::exists(folder_ / "again.kpr")) << "a failed move leaves the source in place";
}

TEST_F(DialogServicesTest, TheOpenServiceReadsTheChosenTextOrSaysWhyNot) {
  std::vector<Expected<OpenedFile, LoadError>> results;
  auto keep = [&](Expected<OpenedFile, LoadError> result) { results.push_back(std::move(result)); };
  write(folder_ / "main.py", "print('hi')\n");
  // The test expects these three bytes to be refused as text, which it checks below as readError.
  write(folder_ / "binary.py", std::string("\xff\xfe\x00", 3));
  // The two answers go to the first two openFile calls in turn. The third call finds none and is
  // cancelled.
  dialogs_->answerNext(folder_ / "main.py");
  dialogs_->answerNext(folder_ / "binary.py");
  services_.openFile({"py"}, keep);
  // An empty type list means the panel offers exported_ instead, as checked below.
  services_.openFile({}, keep);
  services_.openFile({}, keep);  // cancelled
  main_->runPending();
  ASSERT_EQ(results.size(), 1u) << "nothing is read on the main queue";
  drain();

  EXPECT_EQ(dialogs_->fileRequests.at(0).allowedExtensions, std::vector<std::string>{"py"});
  EXPECT_EQ(dialogs_->fileRequests.at(1).allowedExtensions, exported_);
  ASSERT_EQ(results.size(), 3u);
  // The cancelled open is first, because the two reads waited for the file queue.
  EXPECT_EQ(results[0].error(), LoadError::userCancelled);
  ASSERT_TRUE(results[1]);
  EXPECT_EQ(results[1]->url, folder_ / "main.py");
  EXPECT_EQ(results[1]->text, "print('hi')\n");
  EXPECT_EQ(results[2].error(), LoadError::readError);
}

TEST_F(DialogServicesTest, TheAlertShowsItsTextsAndTheShareGoesToThePicker) {
  bool retried = false;
  // The retry callback runs once the alert has been shown on the main queue.
  services_.showAlert(KestromAlert::bluetoothNeeded, [&] { retried = true; });
  main_->runPending();
  ASSERT_EQ(dialogs_->alerts.size(), 1u);
  EXPECT_EQ(dialogs_->alerts[0].message, "Off");
  EXPECT_EQ(dialogs_->alerts[0].informative, "Turn it on");
  EXPECT_EQ(dialogs_->alerts[0].button, "OK");
  EXPECT_TRUE(retried);

  // The share is handed over at once, without waiting for either queue.
  services_.share({"/p/a.kpr"});
  EXPECT_EQ(shared_, std::vector<std::vector<fs::path>>{{"/p/a.kpr"}});
}

TEST_F(DialogServicesTest, ASavedNameTypedWithoutTheExtensionGetsIt) {
  std::vector<Expected<void, SaveError>> results;
  auto keep = [&](Expected<void, SaveError> result) { results.push_back(result); };
  write(folder_ / "upload.kpr", "one");
  // The user typed a name with no extension.
  dialogs_->answerNext(folder_ / "MyRobot");
  services_.saveFile(folder_ / "upload.kpr", keep);
  drain();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0]);
  EXPECT_EQ(AtomicFile::read(folder_ / "MyRobot.kpr").value_or(""), "one");
  EXPECT_FALSE(fs::exists(folder_ / "MyRobot"));

  // The project panel's choice gets the type it allows as well; other panels keep any name.
  std::vector<DialogResult> chosen;
  auto take = [&](DialogResult result) { chosen.push_back(std::move(result)); };
  // There are three answers for three panels: one Save that allows only kpr, one Save that falls
  // back to exported_ (kpr and kpz), and one Open.
  dialogs_->answerNext(folder_ / "Second");
  dialogs_->answerNext(folder_ / "Third.KPZ");
  dialogs_->answerNext(folder_ / "notes");
  services_.presentDialog({KestromDialogType::Save{"Robot.kpr", std::vector<std::string>{"kpr"}}}, take);
  services_.presentDialog({KestromDialogType::Save{"Robot.kpr", std::nullopt}}, take);
  services_.presentDialog({KestromDialogType::Open{}}, take);
  drain();
  ASSERT_EQ(chosen.size(), 3u);
  EXPECT_EQ(chosen[0], DialogResult(folder_ / "Second.kpr"));
  EXPECT_EQ(chosen[1], DialogResult(folder_ / "Third.KPZ")) << "any allowed type, in any letter case";
  EXPECT_EQ(chosen[2], DialogResult(folder_ / "notes"));
}

TEST_F(DialogServicesTest, ACompletedNameThatIsTakenGoesBackToThePanelBeforeAnythingIsReplaced) {
  std::vector<Expected<void, SaveError>> results;
  auto keep = [&](Expected<void, SaveError> result) { results.push_back(result); };
  write(folder_ / "upload.kpr", "new");
  write(folder_ / "MyRobot.kpr", "the one the user keeps");
  dialogs_->answerNext(folder_ / "MyRobot");
  // The completed name MyRobot.kpr is already taken, so the panel is asked again, and this answer
  // cancels it.
  dialogs_->answerNext(std::nullopt);  // asked again with the completed name, the user cancels
  services_.saveFile(folder_ / "upload.kpr", keep);
  drain();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0]);
  EXPECT_EQ(AtomicFile::read(folder_ / "MyRobot.kpr").value_or(""), "the one the user keeps");
  ASSERT_EQ(dialogs_->fileRequests.size(), 2u);
  // The second request suggests the completed name in the same folder, so the user can confirm or
  // change it.
  EXPECT_EQ(dialogs_->fileRequests[1].suggestedName, std::optional<std::string>("MyRobot.kpr"));
  EXPECT_EQ(dialogs_->fileRequests[1].initialFolder, std::optional<fs::path>(folder_));

  // Chosen by its full name in the panel (which asked about replacing it), it is replaced.
  results.clear();
  // Once completed, this name is taken, so the panel is asked again. The second answer gives the
  // full name and replaces the file.
  dialogs_->answerNext(folder_ / "MyRobot");
  dialogs_->answerNext(folder_ / "MyRobot.kpr");
  services_.saveFile(folder_ / "upload.kpr", keep);
  drain();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0]);
  EXPECT_EQ(AtomicFile::read(folder_ / "MyRobot.kpr").value_or(""), "new");
}

TEST(DialogServicesExtension, AppendsTheFirstAllowedExtensionOnlyWhenNoneIsThere) {
  const std::vector<std::string> kpr{"kpr", "kpz"};
  EXPECT_EQ(withAllowedExtension("/d/MyRobot", kpr), "/d/MyRobot.kpr");
  EXPECT_EQ(withAllowedExtension("/d/MyRobot.kpr", kpr), "/d/MyRobot.kpr");
  EXPECT_EQ(withAllowedExtension("/d/MyRobot.kpz", kpr), "/d/MyRobot.kpz");
  // "Robot" is not an allowed extension, so one is added. "/d/kpr" and "/d/.kpr" have no extension
  // in std::filesystem terms, so they get one too.
  EXPECT_EQ(withAllowedExtension("/d/My.Robot", kpr), "/d/My.Robot.kpr");
  EXPECT_EQ(withAllowedExtension("/d/kpr", kpr), "/d/kpr.kpr");
  EXPECT_EQ(withAllowedExtension("/d/.kpr", kpr), "/d/.kpr.kpr");
  // With no allowed extensions, the path is left as it is.
  EXPECT_EQ(withAllowedExtension("/d/MyRobot", {}), "/d/MyRobot");
}

// Services built with empty options have no dialogs. Open and save still answer, as cancelled,
// through the main queue. The alert's retry is never called, and the share does nothing.
TEST(DialogServicesWithoutDialogs, EveryPanelEndsAsCancelledThroughTheMainQueue) {
  auto main = std::make_shared<dispatch::ManualQueue>("main");
  dispatch::installMainQueue(main);
  {
    dispatch::ManualQueue::Presence onMain(*main);
    DialogServices services({});
    std::vector<std::string> answers;
    services.presentDialog({KestromDialogType::Open{}}, [&](DialogResult r) { answers.push_back(r.error()); });
    // rawValue turns SaveError::userCancelled into its name, so both answers can be compared as
    // strings.
    services.saveFile("/nowhere/a.kpr", [&](Expected<void, SaveError> r) { answers.emplace_back(rawValue(r.error())); });
    services.showAlert(KestromAlert::bluetoothNeeded, [&] { answers.push_back("retry"); });
    services.share({"/p/a.kpr"});
    EXPECT_TRUE(answers.empty());
    main->runPending();
    EXPECT_EQ(answers, (std::vector<std::string>{"userCancelled", "userCancelled"}));
  }
  // This is taken out only after the Presence above has ended with its scope.
  dispatch::installMainQueue(nullptr);
}

}  // namespace
}  // namespace kestrom
