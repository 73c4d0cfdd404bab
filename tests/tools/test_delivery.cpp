// What `tarnix classify` does for a delivery agent: the status header and
// where it goes, and the message read from a pipe.
#include "tools/tarnix/delivery.h"

#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

namespace {

using tarnix::StatusHeader;
using tarnix::WithStatusHeader;

// Each row gives a message, a verdict and a reason. The header goes before the first empty line,
// using that line's line end. With no empty line it goes after the last line, which gets a "\n" if
// it has none. Only the reason's first line is kept, so "0.12 = SPAM probability\r\n---" gives
// "(0.12 = SPAM probability)". An empty reason gives no parentheses.
TEST(StatusHeader, GoesAtTheEndOfTheHeaderBlockWithTheMessagesLineEnds) {
    struct Row {
        const char* name;
        std::string message;
        bool spam;
        std::string reason;
        std::string expected;
    };
    // In the last row \x01, \x7f and \xe9 each become '?', and the reason stops at the lone "\r",
    // so "rest" is dropped.
    const Row rows[] = {
        {"line feeds", "From: a\nSubject: b\n\nbody\n", true, "Spam, based on black list",
         "From: a\nSubject: b\nX-Tarnix-Status: spam (Spam, based on black list)\n\nbody\n"},
        {"carriage returns and line feeds", "From: a\r\n\r\nbody\r\n", false,
         "0.12 = SPAM probability\r\n--------------------\r\n0.01 meeting\r\n",
         "From: a\r\nX-Tarnix-Status: good (0.12 = SPAM probability)\r\n\r\nbody\r\n"},
        {"the envelope line of a delivery agent stays first",
         "From a@b.example Mon Jan  1 10:00:00 2024\nSubject: x\n\nbody", false, "",
         "From a@b.example Mon Jan  1 10:00:00 2024\nSubject: x\nX-Tarnix-Status: good\n\nbody"},
        {"the first empty line ends the header, not a later one",
         "Subject: x\n\nbody\r\n\r\nmore\n", true, "",
         "Subject: x\nX-Tarnix-Status: spam\n\nbody\r\n\r\nmore\n"},
        {"no header at all", "\nbody\n", false, "", "X-Tarnix-Status: good\n\nbody\n"},
        {"all header", "Subject: x\n", false, "", "Subject: x\nX-Tarnix-Status: good\n"},
        {"cut off in a header line", "Subject: x\nFrom: som", false, "",
         "Subject: x\nFrom: som\nX-Tarnix-Status: good\n"},
        {"a reason that is no header text", "A: 1\n\nb", true, "bad\x01\x7f\xe9 text\rrest",
         "A: 1\nX-Tarnix-Status: spam (bad??? text)\n\nb"},
    };
    // The row's name follows any failure, so it tells which row broke.
    for (const Row& row : rows)
        EXPECT_EQ(WithStatusHeader(row.message, row.spam, row.reason), row.expected) << row.name;
}

TEST(StatusHeader, IsFoldedBeforeSeventyEightColumnsAtBlanks) {
    const std::string reason(
        "a reason of many words that together make a line far too long for one header line of "
        "mail, so it must be folded");
    const std::string header = StatusHeader(true, reason, "\r\n");
    std::string unfolded;
    std::size_t start = 0;
    int lines = 0;
    // Every line, the last included, must end in "\r\n": a header without its final line end fails
    // the ASSERT.
    while (start < header.size()) {
        const std::size_t end = header.find("\r\n", start);
        ASSERT_NE(end, std::string::npos);
        const std::string line = header.substr(start, end - start);
        EXPECT_LE(line.size(), 78u) << line;
        if (lines++ > 0) {
            EXPECT_EQ(line[0], ' ') << "a continuation line starts with a blank";
        }
        // Lines are joined with their leading blanks kept, and the result must equal the unbroken
        // header. So a fold only breaks before a blank that was already in the text, and it adds
        // or drops nothing.
        unfolded += line;
        start = end + 2;
    }
    EXPECT_GT(lines, 1);
    EXPECT_EQ(unfolded, "X-Tarnix-Status: spam (" + reason + ")");
}

// What a writer gives through a pipe, read as a delivered message.
tarnix::DeliveredMessage delivered(const std::string& text) {
    // The writer runs on its own thread because a write larger than the pipe's buffer blocks until
    // the reader takes bytes. The join comes only after both reads from pipe[0] are done.
    int pipe[2];
    EXPECT_EQ(::pipe(pipe), 0);
    std::thread writer([&] {
        [[maybe_unused]] ssize_t n = ::write(pipe[1], text.data(), text.size());
        ::close(pipe[1]);
    });
    tarnix::DeliveredMessage message = tarnix::ReadDeliveredMessage(pipe[0]);
    tarnix::DrainRest(pipe[0]);
    writer.join();
    ::close(pipe[0]);
    return message;
}

// At exactly kLargestJudgedMessage bytes a message is judged. One byte more sets tooLarge, yet
// text still holds every byte. Empty input is neither too large nor failed.
TEST(DeliveredMessage, IsJudgedUpToThreeHundredThousandBytes) {
    const std::string largest(tarnix::kLargestJudgedMessage, 'x');
    tarnix::DeliveredMessage judged = delivered(largest);
    EXPECT_FALSE(judged.tooLarge);
    EXPECT_EQ(judged.text, largest);
    tarnix::DeliveredMessage tooLarge = delivered(largest + "y");
    EXPECT_TRUE(tooLarge.tooLarge);
    EXPECT_EQ(tooLarge.text, largest + "y");
    EXPECT_FALSE(delivered("").tooLarge);
    EXPECT_FALSE(delivered("").failed);
}

} // namespace
