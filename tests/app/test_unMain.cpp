// The settings window through its controls, found by their names, in a whole
// program over a real store.
#include "AppTesting.h"

#include "app/SenderListModel.h"
#include "app/unAddString.h"
#include "app/unWebBrowser2.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <thread>

namespace {

using apptesting::kGood;
using apptesting::kSpam;
using apptesting::ProgramTest;

// Helpers reach the settings window's widgets by object name, so tests drive the window as a user
// would. A missing name is a test failure through EXPECT, and the test goes on with nullptr.
class SettingsWindow : public ProgramTest {
protected:
    template <typename T>
    T* control(const char* name) {
        T* found = settings().findChild<T*>(QLatin1String(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    // Matching is exact and searches the whole tree; value(0) gives nullptr when nothing matched.
    QTreeWidgetItem* node(const QString& text) {
        auto found =
            control<QTreeWidget>("tvDir")->findItems(text, Qt::MatchExactly | Qt::MatchRecursive);
        EXPECT_EQ(found.size(), 1) << text.toStdString();
        return found.value(0);
    }
    // The node is selected and the click handler is called directly. Pumping events then lets
    // deferred work, such as page loads into wbAbout, finish before the caller checks.
    void click(const QString& nodeText) {
        auto* tree = control<QTreeWidget>("tvDir");
        tree->setCurrentItem(node(nodeText));
        settings().tvDirClick();
        Pump();
    }
    QString page() { return control<TWebBrowser>("wbAbout")->toPlainText(); }
    // Rows are read from the view's model, column 0, so the test sees what the view shows rather
    // than the engine's list.
    QStringList rows(const char* listName) {
        QStringList shown;
        QAbstractItemModel* model = control<QListView>(listName)->model();
        for (int row = 0; row < model->rowCount(); ++row)
            shown << model->index(row, 0).data().toString();
        return shown;
    }
    // Answers the add item dialog the next time it opens.
    void answerAddDialog(const QString& text, bool add) {
        // singleShot(0) queues the answer so it runs inside the modal dialog's event loop once a
        // button click opens it. The caller must therefore call this before the click.
        QTimer::singleShot(0, [this, text, add] {
            TfrmAddString* dialog = windows().AddString;
            ASSERT_TRUE(dialog->isVisible());
            EXPECT_EQ(dialog->eEmailAddress->text(), QString()); // always opens empty
            dialog->eEmailAddress->setText(text);
            (add ? dialog->bAdd : dialog->bCancel)->click();
        });
    }
};

TEST_F(SettingsWindow, HasItsCaptionSizeAndNamedControls) {
    // After Start the window exists with its size and controls, and the heartbeat timer already
    // runs every 3000 ms while the window is hidden.
    Start();
    EXPECT_EQ(settings().windowTitle(), QStringLiteral("Vantor TARNIX - Settings"));
    EXPECT_EQ(settings().size(), QSize(504, 402));
    EXPECT_FALSE(settings().isVisible()); // made hidden
    for (const char* name : {"tabGeneral", "tabWhiteList", "tabMessage", "tabAbout", "tabListWhite",
                             "tabListBlack", "tabMsgSource", "tabMsgResult", "panelCaption"})
        control<QWidget>(name);
    for (const char* name :
         {"Button1", "bFolderScan", "bBuildWhiteList", "bAddToWhiteList", "bDeleteFromWhiteList",
          "Button2", "bDeleteFromBlackList", "bBrowserForMessage", "bOk", "bCancel"})
        control<QPushButton>(name);
    EXPECT_EQ(control<QLabel>("lCaption")->text(), QStringLiteral("Vantor TARNIX"));
    EXPECT_EQ(control<QTimer>("tHeartBeat")->interval(), 3000);
    EXPECT_TRUE(control<QTimer>("tHeartBeat")->isActive());
    for (const char* name : {"reLastMessage", "reMessageResults"}) {
        auto* box = control<QPlainTextEdit>(name);
        EXPECT_EQ(box->lineWrapMode(), QPlainTextEdit::NoWrap);
        EXPECT_EQ(box->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        EXPECT_EQ(box->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    }
    // The caption panel covers the page tabs: pages are chosen through the tree.
    settings().show();
    Pump();
    const QRect pages = control<QTabWidget>("PageControl1")->geometry();
    const QRect panel = control<QWidget>("panelCaption")->geometry();
    // Same top-left and width, and at least the tab bar's height, means the panel hides the tabs
    // completely.
    EXPECT_EQ(panel.topLeft(), pages.topLeft());
    EXPECT_EQ(panel.width(), pages.width());
    EXPECT_GE(panel.height(), control<QTabWidget>("PageControl1")->tabBar()->height());
    EXPECT_TRUE(control<QTreeWidget>("tvDir")->topLevelItem(0)->isExpanded());
}

TEST_F(SettingsWindow, EachTreeNodeShowsItsPageAndCaption) {
    Start();
    settings().show();
    // page is PageControl1's index. listPage is PageControlLists' index when the node opens the
    // list page. marker tells apart the nodes that share the information page 3.
    struct Row {
        const char* node;
        int page;
        int listPage;       // -1: not the list page
        const char* marker; // the information page shown, if any
    } rows[] = {
        {"Preferences", 0, -1, nullptr},
        {"General", 0, -1, nullptr},
        {"Message", 2, -1, nullptr},
        {"Addresses", 1, 0, nullptr},
        {"Black list", 1, 1, nullptr},
        {"White list", 1, 0, nullptr},
        {"Spam", 3, -1, "SPAMSIG"},
        {"Not spam", 3, -1, "GOODSIG"},
        {"Developer", 3, -1, "DEVELOPER 2.3.0"},
        {"Signitures", 3, -1, "STATS"},
        {"About", 3, -1, "STATS"},
        {"Statistics", 3, -1, "STATS"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.node);
        click(QLatin1String(row.node));
        EXPECT_EQ(control<QTabWidget>("PageControl1")->currentIndex(), row.page);
        EXPECT_EQ(control<QLabel>("lCaption")->text(), QLatin1String(row.node));
        if (row.listPage >= 0) {
            EXPECT_EQ(control<QTabWidget>("PageControlLists")->currentIndex(), row.listPage);
        }
        if (row.marker) {
            EXPECT_TRUE(page().contains(QLatin1String(row.marker))) << page().toStdString();
        }
    }
    // The last node is "Developer"; the tray's and the menu's About go there.
    click(QStringLiteral("General"));
    tray().est1Click();
    Pump();
    EXPECT_EQ(control<QLabel>("lCaption")->text(), QStringLiteral("Developer"));
    EXPECT_TRUE(page().contains(QStringLiteral("DEVELOPER")));
    // Without a selected node a click shows nothing new.
    control<QTreeWidget>("tvDir")->clearSelection();
    settings().tvDirClick();
    EXPECT_EQ(control<QLabel>("lCaption")->text(), QStringLiteral("Developer"));
}

TEST_F(SettingsWindow, ResultsPageAnalysesTheSourceBoxAndCountsOnce) {
    Start();
    settings().show();
    click(QStringLiteral("Message"));
    auto* results = control<QPlainTextEdit>("reMessageResults");
    auto* pages = control<QTabWidget>("PageControlMsg");
    // Scans are counted through the tray; the number is taken before anything is analysed so that
    // later checks compare differences.
    const std::int32_t scanned = tray().ScanCount();

    // An empty box (fewer than two lines) is not analysed or counted.
    pages->setCurrentIndex(1);
    Pump();
    EXPECT_EQ(results->toPlainText(), QStringLiteral("The message source is empty"));
    EXPECT_EQ(tray().ScanCount(), scanned);

    pages->setCurrentIndex(0);
    control<QPlainTextEdit>("reLastMessage")->setPlainText(QString::fromLatin1(kGood.c_str()));
    pages->setCurrentIndex(1);
    Pump();
    EXPECT_TRUE(results->toPlainText().contains(
        QStringLiteral("Final decision: It is not a spam! (based on Bayes)")))
        << results->toPlainText().toStdString();
    EXPECT_TRUE(results->toPlainText().startsWith(
        QStringLiteral("1.) The message does not have a known spam signiture (ok)")));
    EXPECT_EQ(pages->currentIndex(), 1);
    // The engine's LastMessage equals kGood exactly, so the text given through the box reached the
    // engine unchanged.
    EXPECT_EQ(tray().ScanCount(), scanned + 1); // one analysis, one count
    EXPECT_EQ(controller().FSpamManager->LastMessage(), kGood);

    // Showing the window again clears both boxes; the source page shows the
    // last classified message again.
    settings().hide();
    settings().show();
    Pump();
    EXPECT_EQ(results->toPlainText(), QString());
    EXPECT_EQ(pages->currentIndex(), 0);
    EXPECT_EQ(control<QPlainTextEdit>("reLastMessage")->toPlainText(),
              QString::fromLatin1(kGood.c_str()).trimmed());
}

// The message source box gives the analysis the bytes it was given, unless
// the user edits it; an 8-bit message keeps its bytes either way.
TEST_F(SettingsWindow, TheSourceBoxKeepsTheMessageBytes) {
    Start();
    // The subject and body hold bytes above 0x7F, so a round trip through a text widget keeps them
    // only if every byte maps to one character.
    const std::string eightBit = "From: a@b\r\nSubject: \xe9t\xe9\r\n\r\nna\xefve \xa0 text\r\n";
    settings().SetLastMessageSource(eightBit);
    EXPECT_EQ(settings().LastMessageSourceText(), eightBit);
    auto* box = control<QPlainTextEdit>("reLastMessage");
    box->moveCursor(QTextCursor::End);
    box->insertPlainText(QStringLiteral("\nmore"));
    // Once edited, the text comes back with every line ended by CRLF, including the new last line.
    EXPECT_EQ(settings().LastMessageSourceText(),
              "From: a@b\r\nSubject: \xe9t\xe9\r\n\r\nna\xefve \xa0 text\r\nmore\r\n");
}

TEST_F(SettingsWindow, AnAddedAddressShowsSortedAndReachesTheEngineAndTheFile) {
    Start();
    // Two entries are added straight to the controller's list, and Pump lets the view catch up
    // with them.
    controller().AddToList(controller().FWhiteListItems, "mike@example.com");
    controller().AddToList(controller().FWhiteListItems, "Zed@example.com");
    Pump();
    answerAddDialog(QStringLiteral("anna@example.com"), true);
    control<QPushButton>("bAddToWhiteList")->click();
    // The view sorts without regard to case: in byte order "Zed" would come before the lowercase
    // names.
    EXPECT_EQ(rows("lbWhiteList"),
              (QStringList{"anna@example.com", "mike@example.com", "Zed@example.com"}));
    // The engine looks senders up in the very list shown.
    std::string reason;
    controller().FSpamManager->IsSpam(apptesting::Message("<ANNA@example.com>", "hi", "text"),
                                      reason);
    EXPECT_EQ(reason, "Not spam, based on white list");

    answerAddDialog(QStringLiteral("cancelled@example.com"), false);
    control<QPushButton>("bAddToWhiteList")->click();
    EXPECT_EQ(rows("lbWhiteList").size(), 3);

    // Written by the second deferred save after the edit.
    controller().SaveKnowledge();
    EXPECT_FALSE(platform::FileExists("whitelist.txt"));
    controller().SaveKnowledge();
    EXPECT_EQ(apptesting::ReadFile("whitelist.txt"),
              "anna@example.com\r\nmike@example.com\r\nZed@example.com\r\n");

    // Deleting takes the selected entry; with nothing selected nothing.
    auto* view = control<QListView>("lbWhiteList");
    control<QPushButton>("bDeleteFromWhiteList")->click();
    EXPECT_EQ(rows("lbWhiteList").size(), 3);
    view->setCurrentIndex(view->model()->index(1, 0));
    control<QPushButton>("bDeleteFromWhiteList")->click();
    EXPECT_EQ(rows("lbWhiteList"), (QStringList{"anna@example.com", "Zed@example.com"}));
    EXPECT_EQ(controller().FWhiteListItems.Items(),
              (std::vector<std::string>{"anna@example.com", "Zed@example.com"}));

    // The black list's own buttons: Add with an empty box adds an empty entry.
    answerAddDialog(QString(), true);
    control<QPushButton>("Button2")->click();
    EXPECT_EQ(rows("lbBlackList"), QStringList{QString()});
}

// Learning on a worker thread moves senders between the lists; the views
// follow on the GUI thread and never show a row past the list's end.
TEST_F(SettingsWindow, TheListViewsFollowWhatTheEngineLearnsOnAnyThread) {
    Start();
    controller().AddToList(controller().FWhiteListItems, "deals@spam.example");
    controller().AddToList(controller().FWhiteListItems, "zz@friends.example");
    Pump();
    // Learning runs on another thread, and join waits for it, so the list has changed before the
    // views have heard of it.
    std::thread worker([this] { controller().FSpamManager->LearnSpam(kSpam); });
    worker.join();
    // Not yet caught up: the rows known stay, and reading them is safe.
    QAbstractItemModel* white = control<QListView>("lbWhiteList")->model();
    // The model still reports its old two rows, but row 1 now lies past the list's one entry and
    // reads as an empty string.
    EXPECT_EQ(white->rowCount(), 2);
    EXPECT_EQ(white->index(1, 0).data().toString(), QString());
    Pump();
    EXPECT_EQ(rows("lbWhiteList"), QStringList{"zz@friends.example"});
    EXPECT_EQ(rows("lbBlackList"), QStringList{"deals@spam.example"});

    // On the GUI thread the change is passed on exactly: the selection stays.
    auto* view = control<QListView>("lbWhiteList");
    view->setCurrentIndex(white->index(0, 0));
    controller().FSpamManager->LearnNotSpam(kGood);
    EXPECT_EQ(rows("lbWhiteList"), (QStringList{"anna@friends.example", "zz@friends.example"}));
    EXPECT_EQ(view->currentIndex().data().toString(), QStringLiteral("zz@friends.example"));
}

TEST_F(SettingsWindow, FilterSwitchesAreStoredAndShownButDecideNothing) {
    // The stored "0" is written before Start, so the window starts with that box unchecked while
    // the other two start checked.
    RegWriteString(platform::kProgramKey, "cbFilterList", "0");
    Start();
    EXPECT_TRUE(control<QCheckBox>("cbFilterSig")->isChecked());
    EXPECT_FALSE(control<QCheckBox>("cbFilterList")->isChecked());
    EXPECT_TRUE(control<QCheckBox>("cbFilterBayes")->isChecked());
    controller().FSpamManager->LearnSpam(kSpam);
    settings().show();
    for (const char* name : {"cbFilterSig", "cbFilterBayes"})
        control<QCheckBox>(name)->click();
    EXPECT_EQ(setting("cbFilterSig"), "0");
    // The Bayes switch is stored under the key "cbFilterBays", and nothing is stored under
    // "cbFilterBayes".
    EXPECT_EQ(setting("cbFilterBays"), "0");
    EXPECT_EQ(setting("cbFilterBayes"), "<none>");
    click(QStringLiteral("Statistics"));
    EXPECT_TRUE(
        control<TWebBrowser>("wbAbout")->toHtml().contains(QStringLiteral("NOTCHECKED_GIF")));
    std::string reason;
    // With the signature switch off, the engine still decides by signature, so the switches change
    // what is stored and shown but not the verdict.
    EXPECT_TRUE(controller().FSpamManager->IsSpam(kSpam, reason));
    EXPECT_EQ(reason, "Spam, based on known message signiture");
}

TEST_F(SettingsWindow, PreferencesCommandShowsTheGeneralPage) {
    Start();
    click(QStringLiteral("Black list"));
    // The command is posted to the window's handle and handled during Pump; it overrides the Black
    // list page selected just before.
    platform::PostMessage(settings().handle(), platform::WM_SHOW_PREFERENCES, 0, 0);
    Pump();
    EXPECT_TRUE(settings().isVisible());
    EXPECT_EQ(control<QTabWidget>("PageControl1")->currentIndex(), 0);
    EXPECT_EQ(control<QLabel>("lCaption")->text(), QStringLiteral("Preferences"));
}

TEST_F(SettingsWindow, IgnoredCommandsChangeNothing) {
    Start();
    click(QStringLiteral("Black list"));
    // MarkSpam leaves one pending spam mark, and the stored settings are captured so that any
    // write made by a command would show.
    controller().MarkSpam();
    const std::string settingsBefore =
        apptesting::ReadFile(platform::RegistryFileOf("HKEY_CURRENT_USER"));
    for (platform::UINT message : {platform::WM_IGNORED_A1FC, platform::WM_IGNORED_A1FD,
                                   platform::WM_DIALOG_OPENED_SECOND}) {
        SCOPED_TRACE(message);
        // Each ignored command is posted with arguments 7 and 9. The hidden window, its pages and
        // caption, the pending marks, the settings file and the message box list must all stay as
        // they were.
        platform::PostMessage(settings().handle(), message, 7, 9);
        Pump();
        EXPECT_FALSE(settings().isVisible());
        EXPECT_EQ(control<QTabWidget>("PageControl1")->currentIndex(), 1);
        EXPECT_EQ(control<QTabWidget>("PageControlLists")->currentIndex(), 1);
        EXPECT_EQ(control<QLabel>("lCaption")->text(), QStringLiteral("Black list"));
        EXPECT_EQ(controller().FPendingSpam, 1);
        EXPECT_EQ(controller().FPendingNotSpam, 0);
        EXPECT_EQ(apptesting::ReadFile(platform::RegistryFileOf("HKEY_CURRENT_USER")),
                  settingsBefore);
        EXPECT_EQ(boxTexts(), std::vector<std::string>{});
    }
}

} // namespace
