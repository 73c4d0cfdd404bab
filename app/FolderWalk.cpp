/*
 * Builds the progress texts shared by the jobs, rounds percentages, and walks a folder message by
 * message. WalkFolder fetches each text from the store, gives it to the caller's callback, and
 * hands it back before the step callback runs. Swallowed turns a failure into a single log line.
 */
#include "app/FolderWalk.h"

#include "integration/unStorvane.h"
#include "platform/core/logline.h"

#include <cstring>
#include <exception>

std::string KilobytesText(std::size_t bytes, std::string_view decimalSeparator) {
    // Hundredths of a kilobyte, truncated; 64 bits, so no size overflows.
    const std::uint64_t hundredths = static_cast<std::uint64_t>(bytes) * 100u / 1024u;
    std::string text = std::to_string(hundredths / 100);
    const unsigned fraction = static_cast<unsigned>(hundredths % 100);
    if (fraction != 0) {
        text += decimalSeparator;
        text += static_cast<char>('0' + fraction / 10);
        // A trailing zero in the hundredths is dropped, but a zero in the tenths is kept: 1100
        // bytes gives 110000/1024 = 107, so the result is "1" + ".0" + "7" = "1.07".
        if (fraction % 10 != 0)
            text += static_cast<char>('0' + fraction % 10);
    }
    return text;
}

std::string MessageProgressText(std::int64_t index, std::int64_t count, std::size_t bytes,
                                std::string_view gap, std::string_view decimalSeparator) {
    std::string text = "Message " + std::to_string(index) + "/" + std::to_string(count);
    text += gap;
    text += "Size: " + KilobytesText(bytes, decimalSeparator) + " Kb";
    return text;
}

std::int64_t PercentDone(std::int64_t index, std::int64_t count) {
    if (count <= 0 || index <= 0)
        return 0;
    const std::int64_t scaled = index * 100;
    std::int64_t quotient = scaled / count;
    const std::int64_t remainder = scaled % count;
    // On an exact half, an odd quotient is raised: 1 of 8 gives 100/8 = 12 remainder 4, which
    // stays 12, while 3 of 8 gives 37 remainder 4, which becomes 38.
    if (2 * remainder > count || (2 * remainder == count && quotient % 2 != 0))
        ++quotient;
    return quotient;
}

std::int32_t WalkFolder(TStorvane& store, std::uint32_t folder, std::int32_t count,
                        const IWorkView& view, const TWalkMessage& message,
                        const std::function<void(std::int32_t index)>& step) {
    std::int32_t id = -1;
    std::int32_t index = 1;
    // Stop is checked before each position, so it takes effect between messages; a stop seen
    // before position 4 answers 3.
    for (; index <= count && !view.Stopped(); ++index) {
        TStoreText text(index == 1 ? store.GetFirstMessage(folder, id)
                                   : store.GetNextMessage(folder, id),
                        TFreeMem{&store});
        if (text)
            message(index, id, text.get(), std::strlen(text.get()));
        // The text goes back to the store before `step`, so the library's buffer is not held while
        // the view is updated.
        text.reset();
        step(index);
    }
    return index - 1;
}

bool Swallowed(const char* category, const std::string& what, const std::function<void()>& work) {
    try {
        work();
        return true;
    } catch (const std::exception& error) {
        platform::LogLine(category, what + ": " + error.what());
    } catch (...) {
        platform::LogLine(category, what + ": an unknown error");
    }
    return false;
}
