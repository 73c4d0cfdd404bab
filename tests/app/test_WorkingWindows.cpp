// The working windows through their controls, found by their names, in a
// whole program over a real store: teaching, folder scan, white list
// builder and message browser, with their jobs on worker threads.
#include "AppTesting.h"

#include "app/TrayIcon.h"
#include "app/WorkingForm.h"
#include "app/unBuildWhiteList.h"
#include "app/unFolderScan.h"
#include "app/unMessageBrowser.h"
#include "app/unTeaching.h"
#include "engine/unSpamSig.h"
#include "platform/ui/hintballoon.h"
#include "tests/tarnix_child.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <filesystem>
#include <ostream>

// Readable failures.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace {

namespace fs = std::filesystem;
using apptesting::kGood;
using apptesting::kSpam;
using apptesting::Message;
using testing_qt::PumpUntil;

const std::string kBroken =
    "From: x@y.example\nSubject: broken\nContent-Type: multipart/mixed; boundary=b\n\n"
    "--b\nContent-Type: text/plain\n\nhello\n--b\nContent-Type: text/plain\n\n"
    "begin 644 bad.bin\n#86)c\nend\n--b--\n";

std::string good(int n) {
    static const char* words[] = {"garden", "river", "lunch", "concert", "library", "bicycle"};
    return Message("Anna <anna@friends.example>", "note " + std::to_string(n),
                   std::string("A note about the ") + words[n % 6] + " and the " +
                       words[(n + 2) % 6] + ", number " + std::to_string(n));
}

std::string spam(int n) {
    static const char* words[] = {"pills", "casino", "loans", "watches", "prizes"};
    return Message("Deals <deals@spam.example>", "offer " + std::to_string(n),
                   std::string("Cheap ") + words[n % 5] + " and free " + words[(n + 1) % 5] +
                       ", offer " + std::to_string(n));
}

// Records every balloon a component shows.
struct Balloons {
    explicit Balloons(THintBalloon* balloon) {
        QObject::connect(balloon, &THintBalloon::Shown, balloon,
                         [this](const QString& title, const QString& text) {
                             shown.push_back(title + ": " + text);
                         });
    }
    QStringList shown;
};

class WorkingWindows : public apptesting::ProgramTest {
protected:
    // Delivers a message into a top-level folder, made when missing; the
    // names give the order of arrival.
    void deliver(const std::string& name, const std::string& text) {
        const std::string dir = folder(name);
        for (const char* sub : {"/new", "/cur", "/tmp"})
            fs::create_directories(dir + sub);
        char file[32];
        std::snprintf(file, sizeof file, "%06d.test", ++delivered_);
        storetesting::DeliverExternally(dir, file, text);
    }
    template <typename T>
    T* control(QWidget* form, const char* name) {
        T* found = form->findChild<T*>(QLatin1String(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    // Waits until the window's jobs have returned and their end messages are handled.
    template <typename Form>
    void waitForJobs(Form* form) {
        ASSERT_TRUE(PumpUntil([form] { return form->RunningJobs() == 0; }));
        Pump();
    }

    int delivered_ = 0;
};

// ---------------------------------------------------------------------------
// Teaching

class TeachingWindow : public WorkingWindows {
protected:
    TfrmTeach& teach() { return *windows().Teach; }
    void choose(const QString& notSpam, const QString& spam) {
        teach().cbNotSpam->setEditText(notSpam);
        teach().cbSpam->setEditText(spam);
    }
};

TEST_F(TeachingWindow, OpensWithItsPromptsAndStartOnlyForTwoDifferentFolders) {
    deliver("Good", good(1));
    deliver("Junk", spam(1));
    Start();
    tray().eaching1Click(); // the tray menu's Teaching
    ASSERT_TRUE(teach().isVisible());
    EXPECT_EQ(teach().windowTitle(), "Vantor TARNIX");
    EXPECT_EQ(teach().FNotSpamPrompt, "- Select folder of good messages - ");
    EXPECT_EQ(teach().FSpamPrompt, "- Select folder containing SPAM -");
    EXPECT_EQ(teach().cbNotSpam->currentText(), teach().FNotSpamPrompt);
    EXPECT_EQ(teach().lInfo->text(), "Click start to begin!");
    EXPECT_EQ(teach().StatusText(0), "Select folders!");
    EXPECT_EQ(teach().bCancel->text(), "&Cancel");
    EXPECT_FALSE(teach().bStart->isEnabled());
    EXPECT_FALSE(teach().bStop->isEnabled());
    EXPECT_GE(teach().cbSpam->findText("Junk"), 0);
    struct Row {
        const char* notSpam;
        const char* spam;
        bool startable;
    } rows[] = {
        {"Good", "Good", false}, // one folder for both
        {"Good", "- Select folder containing SPAM -", false},
        {"Good", "Nowhere", false}, // not a folder of the store
        {"good", "JUNK", true},     // letter case ignored by the store's look-up
        {"Good", "Junk", true},
    };
    for (const Row& row : rows) {
        choose(row.notSpam, row.spam);
        EXPECT_EQ(teach().bStart->isEnabled(), row.startable) << row.notSpam << " " << row.spam;
        EXPECT_FALSE(teach().bStop->isEnabled());
    }
}

// The knowledge the window teaches is exactly what the front end teaches
// from the same two folders.
TEST_F(TeachingWindow, TeachesWhatTarnixTeachFromTheSameFoldersByteForByte) {
    for (int i = 0; i < 12; ++i)
        deliver("Good", good(i));
    for (int i = 0; i < 9; ++i)
        deliver("Junk", spam(i));
    Start();
    Balloons balloons(teach().ALHintBalloonControl1);
    settings().show();
    settings().Button1->click(); // the settings window's Teaching button
    choose("Good", "Junk");
    teach().bStart->click();
    EXPECT_FALSE(teach().bStart->isEnabled());
    EXPECT_TRUE(teach().bStop->isEnabled());
    waitForJobs(&teach());
    EXPECT_EQ(balloons.shown, QStringList{"Results: Teaching finished successfully! "});
    EXPECT_TRUE(teach().ALHintBalloonControl1->IsShowing());
    EXPECT_EQ(teach().bCancel->text(), "&Ok");
    EXPECT_EQ(teach().lInfo->text(), "");
    EXPECT_EQ(teach().StatusText(0), "Processing: 100%");
    EXPECT_EQ(teach().StatusText(1), "SPAM Messages");
    EXPECT_EQ(control<QProgressBar>(&teach(), "ProgressBar1")->value(), 9);
    teach().bCancel->click(); // the balloon goes with the window
    EXPECT_FALSE(teach().ALHintBalloonControl1->IsShowing());
    ASSERT_TRUE(controller().FSpamManager->FlushKnowledge());

    storetesting::TempDir front;
    tarnixtest::TarnixChild child({"-C", front.path(), "teach", folder("Good"), folder("Junk")});
    ASSERT_EQ(child.finish().status, 0);
    for (const char* file : {"spamsig.txt", "notspamsig.txt", "tokenlist.txt",
                             "tokenlist.txt.lst.txt", "blacklist.txt", "whitelist.txt"}) {
        SCOPED_TRACE(file);
        ASSERT_TRUE(fs::exists(front.path() + "/" + file));
        EXPECT_EQ(apptesting::ReadFile(file), apptesting::ReadFile(front.path() + "/" + file));
    }
}

// Stop while the good folder is taught: its message in hand is finished,
// the folder is pruned, the spam folder is never begun, and the end is
// still told. The box for the broken message holds the worker while Stop
// is pressed, so the stop comes at a known message.
TEST_F(TeachingWindow, StopDuringTheFirstPassEndsItAndSkipsTheSecond) {
    deliver("Good", good(1));
    deliver("Good", kBroken);
    deliver("Good", good(2));
    deliver("Good", good(3));
    deliver("Junk", spam(1));
    Start();
    std::vector<std::string> boxes;
    platform::InstallMessageBoxPresenter(
        [&](const std::string& text, const std::string&, unsigned) {
            boxes.push_back(text);
            teach().bStop->click();
            return platform::IDOK;
        });
    Balloons balloons(teach().ALHintBalloonControl1);
    tray().eaching1Click();
    choose("Good", "Junk");
    teach().bStart->click();
    waitForJobs(&teach());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].rfind("Cannot understand message with Id: ", 0), 0u);
    EXPECT_EQ(controller().FSpamManager->GoodSignatureCount(), 1);
    EXPECT_EQ(controller().FSpamManager->SpamSignatureCount(), 0);
    EXPECT_EQ(teach().StatusText(1), "NOT SPAM Messages");
    EXPECT_EQ(control<QProgressBar>(&teach(), "ProgressBar1")->value(), 2);
    EXPECT_EQ(balloons.shown, QStringList{"Results: Teaching finished successfully! "});
    EXPECT_TRUE(teach().bStart->isEnabled());
    EXPECT_FALSE(teach().bStop->isEnabled());
    // The batch is over: what was taught is saved.
    ASSERT_TRUE(controller().FSpamManager->FlushKnowledge());
    EXPECT_TRUE(fs::exists("notspamsig.txt"));
}

// Cancel hides the window; the run goes on, and its end shows nothing.
TEST_F(TeachingWindow, AHiddenWindowShowsNoResult) {
    for (int i = 0; i < 5; ++i)
        deliver("Good", good(i));
    deliver("Junk", spam(1));
    Start();
    Balloons balloons(teach().ALHintBalloonControl1);
    teach().show();
    choose("Good", "Junk");
    teach().bStart->click();
    teach().bCancel->click();
    EXPECT_FALSE(teach().isVisible());
    waitForJobs(&teach());
    EXPECT_TRUE(balloons.shown.isEmpty());
    EXPECT_EQ(controller().FSpamManager->GoodSignatureCount(), 5);
    EXPECT_EQ(controller().FSpamManager->SpamSignatureCount(), 1);
}

// ---------------------------------------------------------------------------
// Folder scan

class FolderScanWindow : public WorkingWindows {
protected:
    void SetUp() override {
        WorkingWindows::SetUp();
        for (int i = 0; i < 10; ++i)
            deliver("Scanned", i % 3 == 1 ? spam(i) : good(i)); // 1, 4, 7 are spam
        Start();
        controller().FSpamManager->LearnSpam(kSpam); // black-lists the spam's sender
        controller().FSpamManager->LearnNotSpam(kGood);
        balloons_ = std::make_unique<Balloons>(scan().ALHintBalloonControl1);
        tray().Folderscan1Click(); // the tray menu's Folder scan
    }
    TfrmFolderScan& scan() { return *windows().FolderScan; }
    void run(const QString& name) {
        scan().cbFolders->setEditText(name);
        ASSERT_TRUE(scan().bStart->isEnabled());
        scan().bStart->click();
        waitForJobs(&scan());
    }
    std::unique_ptr<Balloons> balloons_;
};

TEST_F(FolderScanWindow, MovesTheSpamAndTellsHowManyWereScannedAndFound) {
    ASSERT_TRUE(scan().isVisible());
    EXPECT_EQ(scan().lInfo->text(), "Click here to start");
    EXPECT_EQ(scan().cbFolders->currentText(), "- Select folder to scan -");
    EXPECT_FALSE(scan().bStart->isEnabled());
    scan().cbFolders->setEditText("Nowhere");
    EXPECT_FALSE(scan().bStart->isEnabled());
    run("Scanned");
    EXPECT_EQ(balloons_->shown,
              QStringList{"Results: Folderscan finished successfully! \nScanned 10 messages and "
                          "found 3 spam."});
    EXPECT_EQ(texts("Spam (filtered)"), (std::multiset<std::string>{spam(1), spam(4), spam(7)}));
    EXPECT_EQ(texts("Scanned").size(), 7u);
    EXPECT_EQ(scan().bCancel->text(), "&Ok");
    EXPECT_TRUE(scan().bStart->isEnabled());
    EXPECT_FALSE(scan().bStop->isEnabled());
    EXPECT_EQ(scan().lInfo->text(), "Message 10/10  Size: 0.09 Kb");
}

// Spam arriving in the Inbox while the scan walks is filtered meanwhile into
// the same folder the scan moves its spam to; nothing is lost or doubled.
TEST_F(FolderScanWindow, TheInboxWatchFiltersWhileTheScanRuns) {
    for (int i = 10; i < 200; ++i)
        deliver("Scanned", i % 3 == 1 ? spam(i) : good(i));
    scan().cbFolders->setEditText("Scanned");
    scan().bStart->click();
    std::multiset<std::string> arrived;
    for (int i = 0; i < 5; ++i) {
        const std::string text = spam(1000 + i);
        storetesting::DeliverExternally(folder("Inbox"), "inbox" + std::to_string(i), text);
        arrived.insert(text);
        Pump();
    }
    waitForJobs(&scan());
    ASSERT_TRUE(PumpUntil([&] { return texts("Inbox").empty(); }));
    const std::multiset<std::string> filtered = texts("Spam (filtered)");
    EXPECT_EQ(filtered.size(), static_cast<std::size_t>(scan().FSpamFound) + arrived.size());
    EXPECT_EQ(scan().FSpamFound, 67); // 1, 4, ... 199
    for (const std::string& text : arrived)
        EXPECT_EQ(filtered.count(text), 1u);
    EXPECT_EQ(texts("Scanned").size(), 200u - 67u);
}

// The store's look-up ignores letter case, but the scan opens (and makes) a
// folder of exactly the typed name.
TEST_F(FolderScanWindow, ANameInOtherLetterCaseScansNothing) {
    run("scanned");
    EXPECT_EQ(balloons_->shown,
              QStringList{"Results: Folderscan finished successfully! \nScanned 0 messages and "
                          "found 0 spam."});
    EXPECT_EQ(texts("Scanned").size(), 10u);
}

TEST_F(FolderScanWindow, StopHidesTheWindowAndTheEndShowsNothing) {
    scan().cbFolders->setEditText("Scanned");
    scan().bStart->click();
    EXPECT_FALSE(scan().bStart->isEnabled());
    EXPECT_TRUE(scan().bStop->isEnabled());
    scan().bStop->click();
    EXPECT_FALSE(scan().isVisible());
    EXPECT_TRUE(scan().bStart->isEnabled());
    EXPECT_FALSE(scan().bStop->isEnabled());
    waitForJobs(&scan());
    EXPECT_TRUE(balloons_->shown.isEmpty());
    EXPECT_LE(scan().FSpamFound, 3);
    EXPECT_EQ(texts("Spam (filtered)").size(), static_cast<std::size_t>(scan().FSpamFound));
    // Showing it again prepares it again.
    tray().Folderscan1Click();
    EXPECT_EQ(scan().lInfo->text(), "Click here to start");
    EXPECT_EQ(control<QProgressBar>(&scan(), "ProgressBar1")->value(), 0);
}

// ---------------------------------------------------------------------------
// White list builder

class WhiteListBuilder : public WorkingWindows {
protected:
    TfrmBuildWhiteList& builder() { return *windows().BuildWhiteList; }
    std::vector<std::string> whiteList() { return controller().FWhiteListItems.Items(); }
    void deliverSentMail() {
        deliver("Sent Items", "To: Anna <anna@a.example>; Bob <bob@b.example>\nCc: Cecil "
                              "<cecil@c.example>\nSubject: hi\n\nhello\n");
        deliver("Sent Items", "To: bare@b.example\ncc: Lower <lower@c.example>\nSubject: x\n\nx\n");
    }
};

TEST_F(WhiteListBuilder, AddsTheRecipientsOfSentMailOnceAndSaysTheProgramRunsOn) {
    deliverSentMail();
    Start();
    QStringList trayBalloons;
    QObject::connect(
        tray().TrayIcon(), &TTrayIcon::BalloonShown, &tray(),
        [&](const QString& title, const QString& text) { trayBalloons << title + ": " + text; });
    Balloons balloons(builder().ALHintBalloonControl1);
    builder().show();
    EXPECT_EQ(builder().lInfo->text(), "Click start to begin");
    EXPECT_TRUE(builder().bStart->isEnabled());
    EXPECT_FALSE(builder().bStop->isEnabled());
    builder().bStart->click();
    waitForJobs(&builder());
    EXPECT_EQ(whiteList(),
              (std::vector<std::string>{"anna@a.example", "bob@b.example", "cecil@c.example"}));
    EXPECT_EQ(balloons.shown, QStringList{"Results: The white list has been built successfully! "});
    EXPECT_EQ(trayBalloons, QStringList{"Info: Tarnix is running in the background."});
    EXPECT_EQ(builder().bCancel->text(), "&Ok");
    EXPECT_TRUE(builder().bStart->isEnabled());
    EXPECT_FALSE(builder().bStop->isEnabled());
    EXPECT_EQ(builder().lInfo->text(), "Message 2/2  Size: 0.05 Kb");

    // From the settings window's white list page, which is open: no tray balloon.
    settings().show();
    settings().bBuildWhiteList->click();
    builder().bStart->click();
    waitForJobs(&builder());
    EXPECT_EQ(whiteList().size(), 3u);
    EXPECT_EQ(balloons.shown.size(), 2);
    EXPECT_EQ(trayBalloons.size(), 1);
}

// Cancelled while it runs: the window hides and shows nothing at the end,
// but what was added is kept and reaches the white list file.
TEST_F(WhiteListBuilder, ACancelledRunKeepsAndSavesWhatItAdded) {
    deliverSentMail();
    Start();
    builder().show();
    builder().bStart->click();
    builder().bCancel->click();
    EXPECT_FALSE(builder().isVisible());
    waitForJobs(&builder());
    const std::vector<std::string> added = whiteList();
    ASSERT_TRUE(controller().FSpamManager->FlushKnowledge());
    std::string saved;
    for (const std::string& address : added)
        saved += address + "\r\n";
    EXPECT_EQ(platform::FileExists("whitelist.txt") ? apptesting::ReadFile("whitelist.txt") : "",
              saved);
}

// The first start offers the build, shows the builder and presses Start.
TEST_F(WhiteListBuilder, TheFirstRunOfferBuildsTheList) {
    deliverSentMail();
    RegWriteString(platform::kProgramKey, "whitelistbuilt", "0");
    Start();
    EXPECT_TRUE(builder().isVisible());
    waitForJobs(&builder());
    EXPECT_EQ(whiteList().size(), 3u);
    EXPECT_EQ(setting("whitelistbuilt"), "1");
}

// ---------------------------------------------------------------------------
// Message browser

class MessageBrowser : public WorkingWindows {
protected:
    TfrmMessageBrowser& browser() { return *windows().MessageBrowser; }
    QStringList column(int column) {
        QStringList cells;
        for (int row = 0; row < browser().lvMail->rowCount(); ++row)
            cells << browser().lvMail->item(row, column)->text();
        return cells;
    }
    void open(const QString& name) {
        browser().cbFolders->setEditText(name);
        browser().bOpen->click();
        waitForJobs(&browser());
    }
    void select(const QString& sender) {
        const auto found = browser().lvMail->findItems(sender, Qt::MatchExactly);
        ASSERT_EQ(found.size(), 1);
        browser().lvMail->selectRow(found[0]->row());
    }
};

TEST_F(MessageBrowser, ListsAFolderSortedBySenderAndAgainOnASecondOpen) {
    deliver("Box", Message("carl <c@x>", "third", "x"));
    deliver("Box", Message("Bob <b@x>", "second", "x"));
    deliver("Box", kBroken); // left out
    deliver("Box", "From: anna <a@x>\nSubject: first\nDate: Mon, 1 Jan 2024 10:00:00 +0000\n\nx\n");
    Start();
    settings().show();
    settings().bBrowserForMessage->click();
    ASSERT_TRUE(browser().isVisible());
    EXPECT_EQ(browser().lInfo->text(), "Open a folder");
    EXPECT_FALSE(browser().bAnalyze->isEnabled());
    Balloons balloons(browser().ALHintBalloonControl1);
    open("Box");
    EXPECT_EQ(column(TfrmMessageBrowser::kSenderColumn),
              (QStringList{"anna <a@x>", "Bob <b@x>", "carl <c@x>"}));
    EXPECT_EQ(column(TfrmMessageBrowser::kSubjectColumn),
              (QStringList{"first", "second", "third"}));
    EXPECT_EQ(column(TfrmMessageBrowser::kDateColumn),
              (QStringList{"Mon, 1 Jan 2024 10:00:00 +0000", "", ""}));
    EXPECT_EQ(column(TfrmMessageBrowser::kIdColumn), (QStringList{"4", "2", "1"}));
    EXPECT_TRUE(browser().lvMail->isColumnHidden(TfrmMessageBrowser::kIdColumn));
    EXPECT_EQ(browser().lInfo->text(), "Folder opened with 4 messages");
    EXPECT_EQ(balloons.shown, (QStringList{"Tipp: Select a message from the list! ",
                                           "Folder opened: Select a message to analyze!"}));
    open("Box");
    EXPECT_EQ(browser().lvMail->rowCount(), 6);
    // Hidden and shown, the list stays; a new folder choice empties it.
    browser().bOk->click();
    EXPECT_FALSE(browser().isVisible());
    browser().show();
    EXPECT_EQ(browser().lvMail->rowCount(), 6);
    browser().cbFolders->setEditText("Other");
    EXPECT_EQ(browser().lvMail->rowCount(), 0);
}

// Analyze hands the message to the settings window, which shows it and its
// analysis on its Results page, also when it was closed meanwhile.
TEST_F(MessageBrowser, AnalyzeShowsTheReportOnTheSettingsWindowsResultsPage) {
    const std::string message = Message("Deals <deals@spam.example>", "again", "Buy now.");
    deliver("Box", message);
    deliver("Box", kGood);
    Start();
    controller().FSpamManager->LearnSpam(kSpam);
    browser().show();
    open("Box");
    select("Deals <deals@spam.example>");
    EXPECT_TRUE(browser().bAnalyze->isEnabled());
    ASSERT_FALSE(settings().isVisible());
    browser().bAnalyze->click();
    Pump();
    EXPECT_TRUE(settings().isVisible());
    EXPECT_EQ(settings().LastMessageSourceText(), message);
    EXPECT_EQ(settings().PageControlMsg->currentIndex(), 1);
    const QString report = settings().reMessageResults->toPlainText();
    EXPECT_TRUE(report.contains("It is a spam! (based on black list)")) << report.toStdString();
    // A click into empty space keeps Analyze enabled; it then does nothing.
    browser().lvMail->clearSelection();
    EXPECT_TRUE(browser().bAnalyze->isEnabled());
    settings().hide();
    browser().bAnalyze->click();
    EXPECT_FALSE(settings().isVisible());
}

TEST_F(MessageBrowser, AMessageOver300000BytesIsNotAnalysed) {
    auto ofLength = [](const std::string& sender, std::size_t length) {
        std::string text = "From: " + sender + "\nSubject: long\n\n";
        return text.append(length - text.size(), 'x');
    };
    deliver("Big", ofLength("fits@x", 300000));
    deliver("Big", ofLength("long@x", 300001));
    Start();
    browser().show();
    open("Big");
    select("long@x");
    browser().bAnalyze->click();
    Pump();
    EXPECT_TRUE(settings().isVisible()); // brought up all the same
    EXPECT_EQ(settings().LastMessageSourceText(), "");
    EXPECT_EQ(settings().reMessageResults->toPlainText(), "");
    settings().hide();
    select("fits@x");
    browser().bAnalyze->click();
    Pump();
    EXPECT_EQ(settings().LastMessageSourceText(), ofLength("fits@x", 300000));
    EXPECT_FALSE(settings().reMessageResults->toPlainText().isEmpty());
}

// ---------------------------------------------------------------------------
// The program's end while a job runs

// The box for the broken second message holds the worker while the program
// is asked to end: the run stops after that message, and the program ends
// only after it, saving the one message taught.
TEST_F(WorkingWindows, ClosingTheProgramStopsARunningJobFirstAndSavesWhatItTaught) {
    deliver("Good", good(1));
    deliver("Good", kBroken);
    for (int i = 2; i < 6; ++i)
        deliver("Good", good(i));
    deliver("Junk", spam(1));
    Start();
    TfrmTeach& teach = *windows().Teach;
    bool closedMeanwhile = true;
    platform::InstallMessageBoxPresenter([&](const std::string&, const std::string&, unsigned) {
        program_->Close();
        Pump();
        closedMeanwhile = tray().Closed();
        return platform::IDOK;
    });
    teach.show();
    teach.cbNotSpam->setEditText("Good");
    teach.cbSpam->setEditText("Junk");
    teach.bStart->click();
    ASSERT_TRUE(PumpUntil([&] { return tray().Closed(); }));
    EXPECT_FALSE(closedMeanwhile);
    EXPECT_EQ(teach.RunningJobs(), 0);
    EXPECT_EQ(controller().FSpamManager, nullptr);
    EXPECT_EQ(apptesting::ReadFile("notspamsig.txt"),
              TSpamSigniture::Signature(good(1).substr(good(1).find("\n\n"))) + "\r\n");
    EXPECT_EQ(apptesting::ReadFile("spamsig.txt"), "");
    EXPECT_TRUE(fs::exists("tokenlist.txt"));
}

} // namespace
