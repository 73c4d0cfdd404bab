/*
 * Tests the update check: IsUpdateDue decides from the LastUpdate setting and the held clock
 * whether a check is due, SystemIdOf and UpdateRequestPath build what is asked, and CheckForUpdate
 * asks the web service and fills a TfrmProductUpdate window. Each test runs in a
 * PrivateEnvironment so its settings are its own. FixedClock holds the time, so the stamps the
 * code writes can be compared with UnixNow() taken under the same clock.
 */
#include "web/unCheck4Update.h"

#include "tests/platform/net/HttpTestServer.h"
#include "tests/web/WebTestSupport.h"
#include "web/unProductUpdate.h"

#include <fstream>
#include <gtest/gtest.h>

using namespace testing_web;
using namespace testing_net;
using std::chrono::hours;

namespace {

// Turns a moment into the stamp UnixNow gives for it, by holding the clock there; the clock is
// released again when the function returns.
std::int32_t stampAt(std::chrono::system_clock::time_point when) {
    FixedClock clock(when);
    return UnixNow();
}

} // namespace

TEST(IsUpdateDue, CountsEightMidnightsAndRecordsADueCheck) {
    PrivateEnvironment environment;
    // now is 2024-03-20 12:00; the row with 2024-03-12 23:59 passes the eight midnights of the
    // 13th to the 20th in 7 days and 12 hours and is due, while 2024-03-13 00:01 passes only seven
    // and is not.
    const auto now = At(2024, 3, 20, 12, 0);
    struct Row {
        const char* name;
        std::optional<std::chrono::system_clock::time_point> last; // none: never checked
        bool due;
        bool recorded; // LastUpdate set to now
    } rows[] = {
        {"first start only records the time", std::nullopt, false, true},
        {"7 days", now - hours(24 * 7), false, false},
        {"8 days", now - hours(24 * 8), true, true},
        {"8 midnights, 7 days and 12 hours", At(2024, 3, 12, 23, 59), true, true},
        {"7 midnights, nearly 8 days", At(2024, 3, 13, 0, 1), false, false},
        {"a stamp from the future", now + hours(24 * 30), false, false},
    };
    for (const Row& row : rows) {
        // An empty LastUpdate stands for a check that never happened.
        const std::string before = row.last ? std::to_string(stampAt(*row.last)) : "";
        SetSetting("LastUpdate", before);
        FixedClock clock(now);
        EXPECT_EQ(IsUpdateDue(), row.due) << row.name;
        // A recorded check sets LastUpdate to the held now; in every other row the setting must
        // stay as it was.
        EXPECT_EQ(Setting("LastUpdate"), row.recorded ? std::to_string(UnixNow()) : before)
            << row.name;
    }
}

TEST(SystemId, IsAnUpperCaseKeyedHashThatHidesTheMachineId) {
    PrivateEnvironment environment;
    const std::string machine = "0123456789abcdef0123456789abcdef";
    const std::string id = SystemIdOf(machine);
    EXPECT_EQ(id.size(), 32u);
    // The id is 32 upper-case hex digits and is stable for one input. It changes when one digit of
    // the machine id does, and it does not contain the machine id's first half in upper case.
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
    EXPECT_EQ(SystemIdOf(machine), id) << "stable";
    EXPECT_NE(SystemIdOf("0123456789abcdef0123456789abcdee"), id);
    EXPECT_EQ(id.find("0123456789ABCDEF"), std::string::npos);

    std::ifstream file("/etc/machine-id");
    std::string own;
    // The real machine id is compared only when /etc/machine-id can be read and its first line is
    // not empty.
    if (std::getline(file, own) && !own.empty()) {
        EXPECT_EQ(SystemId(), SystemIdOf(own));
    }
    EXPECT_EQ(SystemId().size(), 32u);
}

TEST(UpdateRequestPath, InsertsTheValuesAsTheyAre) {
    PrivateEnvironment environment;
    EXPECT_EQ(UpdateRequestPath("2.3.0.234", "ABC"),
              "/check4update/index.php?version=2.3.0.234&system=ABC");
    // Spaces and & pass into the path unchanged.
    EXPECT_EQ(UpdateRequestPath("2.3 beta&x=1", "A B"),
              "/check4update/index.php?version=2.3 beta&x=1&system=A B");
}

TEST(CheckForUpdate, AsksWhenDueAndOffersANewVersion) {
    PrivateEnvironment environment;
    std::string answer;
    std::string lastUpdateWhenAsked;
    HttpTestServer server([&](const Request&) {
        lastUpdateWhenAsked = Setting("LastUpdate");
        return Response::text(answer);
    });
    const std::string download = server.origin() + "/download/filtrum-2.4.tar.gz";
    const auto now = At(2024, 5, 10, 9, 30);
    struct Row {
        const char* name;
        int daysAgo; // -1: never checked
        std::string answer;
        bool asked;
        bool shown;
        std::string url;
    } rows[] = {
        {"first start", -1, "NEW VERSION\r\n" + download, false, false, ""},
        {"7 days", 7, "NEW VERSION\r\n" + download, false, false, ""},
        {"8 days, new version", 8, "NEW VERSION\r\n" + download + " \r\n", true, true, download},
        {"8 days, empty answer", 8, "", true, false, ""},
        {"8 days, an error page", 8, "<h1>404</h1>", true, false, ""},
        {"too short for an address", 8, "NEW VERSION", true, true, ""},
        {"announced in the middle", 8, "xx NEW VERSION", true, true, "N"},
    };
    // Points the web service setting at the test server, so every request the rows make reaches
    // its handler.
    SetSetting(kWebServiceValue, server.origin());
    for (const Row& row : rows) {
        TfrmProductUpdate window;
        answer = row.answer;
        SetSetting("LastUpdate",
                   row.daysAgo < 0 ? "" : std::to_string(stampAt(now - hours(24 * row.daysAgo))));
        // Requests are counted from before, so each row sees only its own.
        const std::size_t before = server.requests().size();
        FixedClock clock(now);
        CheckForUpdate(window);
        EXPECT_EQ(server.requests().size() - before, row.asked ? 1u : 0u) << row.name;
        EXPECT_EQ(window.isVisible(), row.shown) << row.name;
        EXPECT_EQ(window.FDownloadURL, row.url) << row.name;
        if (row.asked) {
            EXPECT_EQ(server.requests().back().target,
                      "/check4update/index.php?version=2.3.0.234&system=" + SystemId())
                << row.name;
        }
        if (row.asked) {
            // lastUpdateWhenAsked was read inside the handler, so LastUpdate must already hold now
            // when the request arrives.
            EXPECT_EQ(lastUpdateWhenAsked, std::to_string(UnixNow()))
                << row.name << ": recorded before the request";
        }
        // A first start records the time without asking; a row that asked records it too, whatever
        // the answer was.
        if (row.asked || row.daysAgo < 0) {
            EXPECT_EQ(Setting("LastUpdate"), std::to_string(UnixNow())) << row.name;
        }
    }
}

TEST(CheckForUpdate, AnUnreachableServiceShowsNothingAndStillCounts) {
    PrivateEnvironment environment;
    SetSetting(kWebServiceValue, "http://127.0.0.1:" + std::to_string(RefusingPort()));
    const auto now = At(2024, 5, 10);
    // Nine days since the last check make a check due, and the refused port makes its request
    // fail.
    SetSetting("LastUpdate", std::to_string(stampAt(now - hours(24 * 9))));
    FixedClock clock(now);
    TfrmProductUpdate window;
    CheckForUpdate(window);
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(Setting("LastUpdate"), std::to_string(UnixNow()));
}
