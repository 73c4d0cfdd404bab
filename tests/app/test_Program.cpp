// The program as a whole: start-up, the tray window, the commands of other
// programs, the mark transit through the deleted folder, the shutdown.
#include "AppTesting.h"

#include "app/TrayIcon.h"
#include "app/unAddString.h"
#include "app/unBuildWhiteList.h"
#include "app/unFolderScan.h"
#include "app/unInboxWatch.h"
#include "app/unMessageBrowser.h"
#include "app/unTeaching.h"
#include "engine/unSpamSig.h"
#include "integration/MailClientAutomation.h"
#include "platform/core/dynlib.h"
#include "platform/core/sysutil.h"
#include "web/unIPReject.h"
#include "web/unPreferences.h"
#include "web/unProductUpdate.h"

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>

namespace {

using apptesting::kGood;
using apptesting::kSpam;
using apptesting::ProgramTest;
using platform::kProgramKey;

class Program : public ProgramTest {
protected:
    // Moves the messages of `from` into `to`, as a mail client deletes or
    // files a message (a rename between the folders).
    void moveAsMailClient(const std::string& from, const std::string& to) {
        // Both the new and cur subfolders of the source are walked, and every message lands in the
        // target's cur under its own file name, whichever subfolder it came from.
        for (const char* sub : {"/new", "/cur"})
            for (const auto& entry : std::filesystem::directory_iterator(folder(from) + sub))
                storetesting::Rename(entry.path().string(),
                                     folder(to) + "/cur/" + entry.path().filename().string());
    }
    // Pumps the event loop until done returns true or twenty seconds pass. The result tells which,
    // so callers can ASSERT on it instead of hanging.
    bool waitFor(const std::function<bool()>& done) {
        return testing_qt::PumpUntil(done, std::chrono::seconds(20));
    }
};

// The first start writes the toolbar values, the install date and a member id. The second start,
// after the registry was altered, shows that the button captions are rewritten on every start
// while installDate, memberid and buttons keep what is stored.
TEST_F(Program, EveryStartWritesWhatTheToolbarReadsAndKeepsTheFirstStartsValues) {
    Start();
    EXPECT_EQ(setting("buttons"), "5");
    EXPECT_EQ(setting("exedir"), platform::ProgramDirectory());
    EXPECT_EQ(setting("button1Caption"), "Spam");
    EXPECT_EQ(setting("button1Command"), "41472");
    EXPECT_EQ(setting("button6Caption"), "VANTOR");
    EXPECT_EQ(setting("button6Command"), "41471");
    EXPECT_EQ(setting("installDate"), TodayString());
    EXPECT_EQ(tray().FInstallDate, TodayString());
    const std::string member = setting("memberid");
    EXPECT_EQ(member.size(), 96u);
    // find_first_not_of returning npos means the 96 characters are all upper-case letters.
    EXPECT_EQ(member.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
    EXPECT_EQ(tray().FBaseButtonCount, 5);
    // Resetting program_ ends this run, so the next Start reads the registry afresh.
    program_.reset();

    RegWriteString(kProgramKey, "installDate", "2001-02-03");
    RegWriteString(kProgramKey, "buttons", "6");
    RegWriteString(kProgramKey, "button1Caption", "changed");
    RegWriteString(kProgramKey, "scanCount", "12a3");
    RegWriteString(kProgramKey, "spamCount", "-7");
    Start();
    EXPECT_EQ(setting("installDate"), "2001-02-03");
    EXPECT_EQ(setting("memberid"), member);
    EXPECT_EQ(tray().FMemberId, member);
    EXPECT_EQ(setting("buttons"), "6");
    EXPECT_EQ(setting("button1Caption"), "Spam");
    // "12a3" reads as 123 and "-7" as -7: non-digit characters are dropped but a leading sign is
    // kept. The saved scan count takes the same value.
    EXPECT_EQ(tray().ScanCount(), 123);
    EXPECT_EQ(tray().SavedScanCount(), 123);
    EXPECT_EQ(tray().SpamCount(), -7);
    program_.reset();

    // Deleted values are made anew.
    RegWriteString(kProgramKey, "memberid", "");
    // An empty value counts as absent: a new member id and the default "5" buttons are written.
    RegWriteString(kProgramKey, "buttons", "");
    Start();
    EXPECT_NE(setting("memberid"), member);
    EXPECT_EQ(setting("buttons"), "5");
}

// Every window exists right after start, hidden, with its title, and FindWindow finds it by class
// name. The handles must rise in the order of the table, which is the order in which the windows
// are made.
TEST_F(Program, WindowsAreMadeHiddenInTheirOrderWithTheirClassesAndCaptions) {
    Start();
    struct Row {
        QWidget* window;
        const char* className;
        QString caption;
    } rows[] = {
        {windows().VtFiltrum, "TfrmVtFiltrum", "Vantor Black List"},
        {windows().MainSpam, "TfrmMainSpam", "Vantor TARNIX - Settings"},
        {windows().Preferences, "TfrmPreferences", "API preferences"},
        {windows().RejectIP, "TfrmRejectIP", QString::fromUtf8("IP cím kitíltás")},
        {windows().InboxWatch, "TfrmInboxWatch", "frmInboxWatch"},
        {windows().Teach, "TfrmTeach", "Vantor TARNIX"},
        {windows().FolderScan, "TfrmFolderScan", "Vantor TARNIX"},
        {windows().BuildWhiteList, "TfrmBuildWhiteList", "Vantor TARNIX"},
        {windows().AddString, "TfrmAddString", "Vantor - Add item"},
        {windows().MessageBrowser, "TfrmMessageBrowser", "Vantor TARNIX - Message Browser"},
        {windows().ProductUpdate, "TfrmProductUpdate", "Vantor TARNIX - Update"},
    };
    // Starting at 0 means the first handle only has to be positive.
    platform::HWND previous = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.className);
        ASSERT_NE(row.window, nullptr);
        EXPECT_FALSE(row.window->isVisible());
        EXPECT_EQ(row.window->windowTitle(), row.caption);
        const platform::HWND handle = platform::FindWindow(row.className, "");
        // Each of these widgets is a platform::Form, and its handle() must be the handle
        // FindWindow returned for its class.
        EXPECT_EQ(handle, static_cast<platform::Form*>(row.window)->handle());
        EXPECT_GT(handle, previous); // handles are given in the order of making
        previous = handle;
    }
}

TEST_F(Program, TheHookLibraryIsToldTheTrayWindowAtStartAndLetGoAtTheEnd) {
    // The log file sits beside the maildir root, not inside it, so it is not taken for a mail
    // folder.
    const std::string log = maildir_.root() + "/../hook.log";
    ::setenv("TARNIX_WEXHOLD_LOG", log.c_str(), 1);
    TProgramOptions options;
    options.HookLibrary = WEXHOLD_RECORDER;
    Start(options);
    const platform::HWND trayWindow = tray().handle();
    // At start the library gets one call, logged as 1 followed by the tray window's handle.
    // Close1Click adds a second line, "0 0".
    EXPECT_EQ(apptesting::ReadFile(log), "1 " + std::to_string(trayWindow) + "\n");
    tray().Close1Click();
    EXPECT_EQ(apptesting::ReadFile(log), "1 " + std::to_string(trayWindow) + "\n0 0\n");
    ::unsetenv("TARNIX_WEXHOLD_LOG");
}

// Menu items are compared as objectName=text, plus +image when the action has an icon. The
// separator shows as "=" because it has neither name nor text.
TEST_F(Program, TheTrayMenuHasItsItemsAndOpensTheWindows) {
    Start();
    TTrayIcon* icon = tray().TrayIcon();
    EXPECT_EQ(icon->Icon()->toolTip(), QStringLiteral("Vantor TARNIX"));
    EXPECT_FALSE(icon->Icon()->icon().isNull());
    QStringList items;
    for (QAction* action : icon->PopupMenu1()->actions())
        items << action->objectName() + "=" + action->text() +
                     (action->icon().isNull() ? QString() : QStringLiteral("+image"));
    EXPECT_EQ(items, (QStringList{"Folderscan1=&Folder scan+image", "Configure1=&Settings+image",
                                  "eaching1=Teaching+image", "=", "est1=&About", "Close1=&Close"}));
    // Configure1 opens the settings window rather than a window of its own.
    icon->Configure1->trigger();
    EXPECT_TRUE(settings().isVisible());
    icon->eaching1->trigger();
    EXPECT_TRUE(windows().Teach->isVisible());
    icon->Folderscan1->trigger();
    EXPECT_TRUE(windows().FolderScan->isVisible());
    // 0x82BC is taken and does nothing.
    EXPECT_EQ(platform::SendMessage(tray().handle(), platform::WM_TRAY_NOOP, 1, 2), 0);
    EXPECT_FALSE(tray().Closed());
}

// Each toolbar command is posted to the settings window, and its target window shows only once the
// event loop runs. That is why a Pump follows every post.
TEST_F(Program, ToolbarCommandsOpenTheirWindows) {
    Start();
    struct Row {
        platform::UINT command;
        QWidget* window;
    } rows[] = {
        {platform::WM_CMD_TEACH, windows().Teach},
        {platform::WM_CMD_FOLDER_SCAN, windows().FolderScan},
        {platform::WM_CMD_SETTINGS, windows().MainSpam},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        // The window is checked to be hidden first, so its later visibility comes from the
        // command.
        EXPECT_FALSE(row.window->isVisible());
        platform::PostMessage(settings().handle(), row.command, 0, 0);
        Pump();
        EXPECT_TRUE(row.window->isVisible());
    }
    // WM_MAKE_TOPMOST leaves the settings window shown.
    platform::PostMessage(settings().handle(), platform::WM_MAKE_TOPMOST, 0, 0);
    Pump();
    EXPECT_TRUE(settings().isVisible());
}

// While a window of the mail client's class exists, closing shows a single refusal box and keeps
// the store. Once that window is destroyed, the close goes through and releases FStorvane and
// FSpamManager.
TEST_F(Program, CloseIsRefusedWhileTheMailClientRuns) {
    Start();
    {
        // The window lives only until the closing brace. Its destruction is what lets the second
        // Close1Click succeed.
        platform::MessageWindow client("Outlook Express Browser Class", "", {});
        tray().Close1Click();
        Pump();
        EXPECT_FALSE(tray().Closed());
        ASSERT_EQ(boxes_.shown().size(), 1u);
        EXPECT_EQ(boxes_.shown()[0].text, "This application cannot be closed if Outlook Express "
                                          "is running");
        EXPECT_EQ(boxes_.shown()[0].caption, "Vantor Quillon");
        EXPECT_NE(controller().FStorvane, nullptr);
    }
    tray().Close1Click();
    EXPECT_TRUE(tray().Closed());
    EXPECT_EQ(controller().FStorvane, nullptr);
    EXPECT_EQ(controller().FSpamManager, nullptr);
    EXPECT_FALSE(controller().FSpamManager);
    // The registrations are gone: a new message reaches nobody.
    storetesting::DeliverExternally(folder("Inbox"), "late", kSpam);
    Pump();
    // The message is still in the Inbox, so no classification moved it after the shutdown.
    EXPECT_EQ(texts("Inbox").count(kSpam), 1u);
}

// What was learned and counted a moment before the end is on disk.
TEST_F(Program, TheShutdownSavesKnowledgeAndCountersOnce) {
    // Learning and classifying happen in memory only. Until CloseWhenIdle, no signature file
    // exists and scanCount is unset.
    Start();
    controller().FSpamManager->LearnSpam(kSpam);
    std::string reason;
    controller().FSpamManager->IsSpam(kGood, reason);
    // The signature is taken from the body, starting at the first "\n\n" separator.
    const std::string signature = TSpamSigniture::Signature(kSpam.substr(kSpam.find("\n\n")));
    EXPECT_FALSE(platform::FileExists("spamsig.txt"));
    EXPECT_EQ(setting("scanCount"), "<none>");
    tray().CloseWhenIdle();
    ASSERT_TRUE(tray().Closed());
    // One signature line ending in CRLF. The sender of kSpam is now in the black list. The single
    // IsSpam call counts as one scan and, since kGood was judged not spam, as no spam.
    EXPECT_EQ(apptesting::ReadFile("spamsig.txt"), signature + "\r\n");
    EXPECT_NE(apptesting::ReadFile("blacklist.txt").find("deals@spam.example"), std::string::npos);
    EXPECT_TRUE(platform::FileExists("tokenlist.txt"));
    EXPECT_EQ(setting("scanCount"), "1");
    EXPECT_EQ(setting("spamCount"), "0");
}

// With whitelistbuilt at "0", start shows the offer box once, opens the builder and stores "1".
// The next start shows no box. While the settings window is visible, a posted offer is ignored and
// the value stays "0".
TEST_F(Program, TheWhiteListOfferIsMadeOnceWhileTheWindowIsHidden) {
    RegWriteString(kProgramKey, "whitelistbuilt", "0");
    Start();
    EXPECT_EQ(boxTexts(), std::vector<std::string>{"TARNIX will read your Sent Items folder to "
                                                   "build \r\na white list, and to learn NON Spam "
                                                   "characteristics!"});
    EXPECT_EQ(boxes_.shown()[0].flags, platform::MB_OK | platform::MB_ICONINFORMATION);
    EXPECT_TRUE(windows().BuildWhiteList->isVisible());
    EXPECT_EQ(setting("whitelistbuilt"), "1");
    program_.reset();
    Start();
    // boxes_ keeps the boxes of both runs, so a size of 1 means the second start showed none.
    EXPECT_EQ(boxes_.shown().size(), 1u);
    // Not while the settings window is visible, even when due.
    RegWriteString(kProgramKey, "whitelistbuilt", "0");
    settings().show();
    platform::PostMessage(settings().handle(), platform::WM_WHITELIST_OFFER, 0, 0);
    Pump();
    EXPECT_EQ(boxes_.shown().size(), 1u);
    EXPECT_EQ(setting("whitelistbuilt"), "0");
}

TEST_F(Program, MarksTeachTheMessageThatArrivesInTheDeletedFolder) {
    Start();
    TSpamManager& manager = *controller().FSpamManager;
    // A window of the test told of the same arrivals, after the program's
    // (it registered later): once it has heard of one, the program has too.
    std::size_t arrivals = 0;
    platform::MessageWindow deletedWindow{
        "TestDeleted", "", [&](platform::UINT message, platform::WPARAM, platform::LPARAM) {
            // Only WM_NEWMSGS notices are counted; the comparison adds 0 or 1.
            arrivals += message == platform::WM_NEWMSGS;
            return platform::LRESULT{0};
        }};
    controller().FStorvane->RegisterNotification(controller().FDeletedFolder,
                                                 deletedWindow.handle());
    // Waits until the test window has heard of `count` arrivals, then pumps once more so the
    // program's own handling of the same notice has run.
    auto heardOf = [&](std::size_t count) {
        bool heard = waitFor([&] { return arrivals >= count; });
        Pump();
        return heard;
    };
    // "Spam": the next arrival in the deleted folder is taught and filed in "Spam".
    storetesting::DeliverExternally(folder("Inbox"), "one", kSpam);
    // A ScanCount of 1 means the program has already classified the new Inbox message before the
    // mark is posted.
    ASSERT_TRUE(waitFor([&] { return tray().ScanCount() == 1; }));
    platform::PostMessage(settings().handle(), platform::WM_CMD_SPAM, 0, 0);
    Pump();
    // The mark waits in FPendingSpam until the next arrival in the deleted folder consumes it.
    EXPECT_EQ(controller().FPendingSpam, 1);
    moveAsMailClient("Inbox", "Deleted Items");
    ASSERT_TRUE(heardOf(1));
    ASSERT_TRUE(waitFor([&] { return texts("Spam").count(kSpam) == 1; }));
    // The arrival consumed the mark: nothing is pending, one spam signature is learned and the
    // message was filed in Spam.
    EXPECT_EQ(controller().FPendingSpam, 0);
    EXPECT_EQ(manager.SpamSignatureCount(), 1);

    // A deletion without a mark stays in the deleted folder, untaught.
    storetesting::DeliverExternally(folder("Deleted Items"), "plain", kGood);
    // This arrival finds no pending mark, so it is neither taught nor moved.
    ASSERT_TRUE(heardOf(2));
    EXPECT_EQ(texts("Deleted Items").count(kGood), 1u);
    EXPECT_EQ(manager.GoodSignatureCount(), 0);

    // "Not spam" and "Spam" pending: the first arrival is taken as spam.
    // The message that goes to "Spam" and straight back arrives anew.
    controller().MarkNotSpam();
    controller().MarkSpam();
    // The first move takes the untaught message out of the deleted folder. The second brings both
    // messages in Spam into it, giving arrivals three and four.
    moveAsMailClient("Deleted Items", "Spam");
    moveAsMailClient("Spam", "Deleted Items"); // both messages arrive, one after the other
    ASSERT_TRUE(heardOf(4));
    EXPECT_EQ(controller().FPendingSpam + controller().FPendingNotSpam, 0);
    // The sum of 2 includes the spam signature learned earlier in this test.
    EXPECT_EQ(manager.SpamSignatureCount() + manager.GoodSignatureCount(), 2);
    // "Not spam" brought one back to the Inbox, where it was classified again.
    ASSERT_TRUE(waitFor([&] { return texts("Inbox").size() == 1; }));
    EXPECT_EQ(texts("Spam").size(), 1u);
    EXPECT_EQ(boxTexts(), std::vector<std::string>{});
    // The registration must end before deletedWindow is destroyed at the end of the test.
    controller().FStorvane->UnRegisterNotification(controller().FDeletedFolder,
                                                   deletedWindow.handle());
}

// The toolbar add-in reports the properties dialog; only a waiting flow takes it.
TEST_F(Program, TheDialogReportReachesAWaitingFlowOnly) {
    // With no GPropertiesEvent set, the report for window 77 is dropped and GPropertiesWnd stays
    // 0.
    Start();
    platform::PostMessage(settings().handle(), platform::WM_DIALOG_OPENED, 77, 0);
    Pump();
    EXPECT_EQ(GPropertiesWnd, 0u);
    auto event = std::make_shared<TWaitEvent>();
    {
        // The event is installed under GDialogReportLock, the same lock the report handling uses.
        std::lock_guard<std::mutex> guard(GDialogReportLock);
        GPropertiesEvent = event;
    }
    platform::PostMessage(settings().handle(), platform::WM_DIALOG_OPENED, 78, 0);
    Pump();
    // A zero timeout only checks whether the event is already set, without blocking.
    EXPECT_TRUE(event->Wait(std::chrono::milliseconds(0)));
    EXPECT_EQ(GPropertiesWnd, 78u);
    // Resets the report globals so later tests start with no waiting flow.
    ClearDialogReports();
}

// With FStorvane reset, the pending spam mark cannot be carried out. One error box appears, and
// the mark is dropped instead of being kept for the next arrival.
TEST_F(Program, AMarkThatFailsIsReportedOnceAndNotKept) {
    Start();
    controller().MarkSpam();
    controller().FStorvane.reset();
    // DeletedMessageArrived is called directly with message ids; no store notice is involved.
    controller().DeletedMessageArrived(5);
    EXPECT_EQ(boxTexts(), std::vector<std::string>{"Error: cannot find spam folder"});
    EXPECT_EQ(controller().FPendingSpam, 0);
    controller().DeletedMessageArrived(6); // no mark left: nothing happens
    EXPECT_EQ(boxes_.shown().size(), 1u);
}

// Over 250 ticks, HeartbeatTick returns true on exactly one, the hundredth.
TEST_F(Program, TheHeartbeatAsksForTheUpdateCheckOnceAtTick100) {
    Start();
    std::vector<int> due;
    for (int tick = 1; tick <= 250; ++tick)
        if (controller().HeartbeatTick())
            due.push_back(tick);
    EXPECT_EQ(due, std::vector<int>{100});
    // A tick saves through the posted save and keeps the timer going.
    controller().FSpamManager->LearnSpam(kSpam);
    // Each tick is followed by a Pump so the save it posts is delivered. spamsig.txt then exists
    // without any shutdown.
    settings().tHeartBeatTimer();
    Pump();
    settings().tHeartBeatTimer();
    Pump();
    EXPECT_TRUE(platform::FileExists("spamsig.txt"));
    EXPECT_TRUE(settings().findChild<QTimer*>("tHeartBeat")->isActive());
}

// A folder that cannot be opened leaves its handle 0; the program runs on.
TEST_F(Program, RunsOnWithoutAFolderThatCannotBeOpened) {
    // A plain file with the folder's maildir name takes the folder's place, so opening that folder
    // fails.
    std::filesystem::create_directories(maildir_.root());
    storetesting::WriteFile(maildir_.root() + "/.Spam (filtered)", "not a folder");
    Start();
    // Only the filtered folder's handle is 0; the Inbox still opened.
    EXPECT_EQ(controller().FFilteredFolder, 0u);
    EXPECT_NE(controller().FInboxFolder, 0u);
    controller().FSpamManager->LearnSpam(kSpam);
    // The learned spam is counted as spam yet stays in the Inbox, because its target folder could
    // not be opened.
    storetesting::DeliverExternally(folder("Inbox"), "spam", kSpam);
    ASSERT_TRUE(waitFor([&] { return tray().SpamCount() == 1; }));
    EXPECT_EQ(texts("Inbox").count(kSpam), 1u);
}

// Without the store library every handle stays 0 and nothing is shown.
TEST_F(Program, RunsWithoutTheStoreLibrary) {
    // The factory points TStorvane at libraries that do not exist, so loading fails.
    TProgramOptions options;
    options.MakeStore = [] {
        return std::make_unique<TStorvane>("libstorvane-missing.so", "/nonexistent/libstorvane.so");
    };
    Start(options);
    EXPECT_FALSE(controller().FStorvane->Loaded());
    // All four folder handles stay 0, and no box tells the user.
    for (std::uint32_t folder : {controller().FDeletedFolder, controller().FSpamFolder,
                                 controller().FFilteredFolder, controller().FInboxFolder})
        EXPECT_EQ(folder, 0u);
    EXPECT_EQ(boxTexts(), std::vector<std::string>{});
    // A mark still counts and, without a mail client, deletes nothing.
    platform::PostMessage(settings().handle(), platform::WM_CMD_NOT_SPAM, 0, 0);
    Pump();
    EXPECT_EQ(controller().FPendingNotSpam, 1);
}

} // namespace
