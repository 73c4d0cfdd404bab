// `tarnix classify` as a delivery agent runs it: one message on standard
// input, with --passthrough written back. Whatever comes in (nothing,
// binary, 50 MB, a message cut off) and whatever goes wrong (knowledge that
// cannot be read, an input that cannot be read), the message is never lost.
#include "engine/unSpamManager.h"
#include "tests/platform/store/storetesting.h"
#include "tests/tarnix_child.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;
using storetesting::ReadFile;
using tarnixtest::ChildResult;
using tarnixtest::RunTarnix;

const std::string kData = TARNIX_TEST_DATA "/engine/";

class Delivery : public ::testing::Test {
protected:
    void SetUp() override {
        knowledge_ = dir_.path() + "/k";
        fs::create_directories(knowledge_);
        for (const auto& entry : fs::directory_iterator(kData + "knowledge"))
            fs::copy_file(entry.path(), fs::path(knowledge_) / entry.path().filename());
    }
    ChildResult passthrough(const std::string& input) {
        return RunTarnix({"-C", knowledge_, "classify", "--passthrough", "-"}, {}, input);
    }
    // The output without the status header: the message as it came.
    static std::string withoutStatus(const std::string& out) {
        const auto at = out.find("X-Tarnix-Status: ");
        if (at == std::string::npos)
            return out;
        return out.substr(0, at) + out.substr(out.find('\n', at) + 1);
    }

    storetesting::TempDir dir_;
    std::string knowledge_;
};

TEST_F(Delivery, AJudgedMessageGetsTheStatusHeaderAndTheVerdictsExitStatus) {
    const std::string spam = ReadFile(kData + "analyze-bayes.eml");
    ChildResult run = passthrough(spam);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    const std::string header = "X-Tarnix-Status: spam (0.972973 = SPAM probability)\n";
    EXPECT_EQ(run.out,
              spam.substr(0, spam.find("\n\n") + 1) + header + spam.substr(spam.find("\n\n") + 1));

    ChildResult good = passthrough("From: Friend@Good.Example\nSubject: lunch\n\nsee you\n");
    EXPECT_EQ(good.status, 1);
    EXPECT_EQ(good.out, "From: Friend@Good.Example\nSubject: lunch\nX-Tarnix-Status: good (Not "
                        "spam, based on white list)\n\nsee you\n");
    // The same verdicts without passthrough, as a line each.
    ChildResult line = RunTarnix({"-C", knowledge_, "classify", "-"}, {}, spam);
    EXPECT_EQ(line.status, 0);
    EXPECT_EQ(line.out, "-\tspam\t0.972973 = SPAM probability\n");
}

TEST_F(Delivery, WhateverComesInIsWrittenBack) {
    std::mt19937 random(7);
    std::string binary(20000, '\0');
    for (char& c : binary)
        c = static_cast<char>(random());
    std::string large(50u << 20, 'a');
    for (std::size_t i = 0; i < large.size(); i += 61)
        large[i] = '\n';
    const std::string cutInUuencode =
        "From: x@y.example\nSubject: file\n\nbegin 644 "
        "a.bin\nM86)C9&5F9VAI:FML;6YO<'%R<W1U=G=X>7I!0D-$149'2$E*2TQ-3D]045)3\nM5";
    struct Row {
        const char* name;
        std::string input;
        int status;
        bool judged; // a status header is added
    };
    const Row rows[] = {
        {"nothing", "", 1, false},
        {"binary, zero bytes included", binary, -1, true},
        {"50 MB, not judged", large, 1, false},
        {"300000 bytes, judged", std::string(300000, 'b'), 1, true},
        {"300001 bytes, not judged", std::string(300001, 'b'), 1, false},
        {"cut off in a uuencoded block", cutInUuencode, 1, true},
        {"cut off in the header", "From: x@y.example\nSubj", 1, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ChildResult run = passthrough(row.input);
        if (row.status >= 0)
            EXPECT_EQ(run.status, row.status) << run.err;
        else
            EXPECT_TRUE(run.status == 0 || run.status == 1) << run.err;
        EXPECT_EQ(run.out.find("X-Tarnix-Status: ") != std::string::npos, row.judged);
        if (row.judged) {
            // A message without an empty line gets the header after its last
            // line, which gets a line end when it has none.
            const bool headerEnds = row.input.starts_with("\n") ||
                                    row.input.find("\n\n") != std::string::npos ||
                                    row.input.find("\n\r\n") != std::string::npos;
            const bool lineEndAdded = !headerEnds && row.input.back() != '\n';
            EXPECT_EQ(withoutStatus(run.out), row.input + (lineEndAdded ? "\n" : ""))
                << "only the header (and the line end it needs) is added";
        } else
            EXPECT_TRUE(run.out == row.input) << "written back unchanged";
    }
}

TEST_F(Delivery, AnErrorWritesTheMessageBackUnchangedAndExitsWith3) {
    const std::string message = "From: a@b.example\nSubject: hi\n\nhello\n";
    // Knowledge that cannot be read: no verdict on part of it.
    fs::remove(knowledge_ + "/whitelist.txt");
    fs::create_directories(knowledge_ + "/whitelist.txt/inside");
    ChildResult unreadable = passthrough(message);
    EXPECT_EQ(unreadable.status, 3);
    EXPECT_EQ(unreadable.out, message);
    EXPECT_NE(unreadable.err.find("whitelist.txt"), std::string::npos) << unreadable.err;
    EXPECT_NE(unreadable.err.find("no message was judged"), std::string::npos) << unreadable.err;
    ChildResult line = RunTarnix({"-C", knowledge_, "classify", "-"}, {}, message);
    EXPECT_EQ(line.status, 3);
    EXPECT_EQ(line.out, "");

    // No knowledge folder at all.
    ChildResult nowhere =
        RunTarnix({"-C", dir_.path() + "/nowhere", "classify", "--passthrough", "-"}, {}, message);
    EXPECT_EQ(nowhere.status, 3);
    EXPECT_EQ(nowhere.out, message);

    // Standard input that cannot be read (a folder): nothing to lose, and it is said.
    const std::string command = "'" + tarnixtest::kTarnix + "' -C '" + knowledge_ +
                                "' classify --passthrough - </ >/dev/null 2>&1";
    const int raw = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 3);
}

} // namespace
