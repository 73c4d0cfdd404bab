#pragma once
// What the working windows' jobs share, without widgets: the progress texts,
// the view a job shows its progress through, and the walk over one folder.
//
// A job runs on a worker thread. It reads its inputs from copies made when
// it started, never from a control, and tells the window what to show
// through its view, whose calls the window turns into changes of its
// controls on the GUI thread, in the order they were made. The view also
// carries the stop signal, read before every message.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class TStorvane;

// The size of a message in the progress texts: its length in bytes times
// 100, divided by 1024 in whole numbers, then divided by 100, written in the
// shortest decimal form with `decimalSeparator` (1536 bytes: "1.5"; 2048:
// "2"; 1000: "0.97").
std::string KilobytesText(std::size_t bytes, std::string_view decimalSeparator);

// "Message " + index + "/" + count + gap + "Size: " + kilobytes + " Kb".
std::string MessageProgressText(std::int64_t index, std::int64_t count, std::size_t bytes,
                                std::string_view gap, std::string_view decimalSeparator);

// index / count * 100 rounded to the nearest whole number, halves to even,
// computed exactly; 0 when either is not positive.
std::int64_t PercentDone(std::int64_t index, std::int64_t count);

// What a job shows while it runs; called on the worker thread.
class IWorkView {
public:
    virtual ~IWorkView() = default;
    // Whether the job has been asked to stop.
    virtual bool Stopped() const = 0;
    // The information label.
    virtual void SetInfo(const std::string& text) = 0;
    // The progress bar.
    virtual void SetProgressMax(int maximum) = 0;
    virtual void SetProgress(int position) = 0;
};

// One message of a walk: its position (from 1), its store id and its text
// (valid during the call, `length` bytes up to its terminating zero).
using TWalkMessage =
    std::function<void(std::int32_t index, std::int32_t id, const char* text, std::size_t length)>;

// Walks positions 1 to `count` of the open folder, stopping before a
// position when the view says so: takes the first message of the folder at
// position 1 and the next one after that, calls `message` when a text came
// back, gives the text back to the library in every case, then calls
// `step`(position) whether or not a text came back. A position for which the
// store has no message left (fewer messages than counted, or moved out
// meanwhile) still counts. Answers the positions walked.
std::int32_t WalkFolder(TStorvane& store, std::uint32_t folder, std::int32_t count,
                        const IWorkView& view, const TWalkMessage& message,
                        const std::function<void(std::int32_t index)>& step);

// Calls `work` and swallows what it raises, with one line in the log
// category `category` ("<what>: <error>"); answers whether it returned.
bool Swallowed(const char* category, const std::string& what, const std::function<void()>& work);

// The view of a job that hands its window's buttons back when it ends (the
// folder scan, the white list builder).
class IRunView : public IWorkView {
public:
    // Start enabled, Stop disabled.
    virtual void RunEnded() = 0;
};
