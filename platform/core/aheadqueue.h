#pragma once
// AheadQueue: items 0..count-1 worked out on helper threads, ahead of the one
// thread that takes them, in order. Teaching uses it to read and decode the
// next messages on the other cores while the knowledge takes the current one:
// the knowledge is one table that only one thread may change.
//
// Two costs decide whether this pays, and the queue is shaped by them:
//   - Waking a thread costs several microseconds, as much as a small item.
//     A sleeping taker is woken once a batch of items is ready, and sleeping
//     helpers once half the window is free, not for every item.
//   - Memory is freed cheaply only by the thread that allocated it (the block
//     cache is per thread). The taker works on an item where it lies; the
//     helper that puts a new item in its slot destroys the old one.
// At most `window` items exist at once. With no helper (one usable core, or
// threads that cannot be started), Next() works the item out itself: the
// same items in the same order with the same errors.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace platform {

// The cores this process may run on (its affinity, as taskset sets it), at least 1.
unsigned UsableCores();

template <typename T>
class AheadQueue {
public:
    // `work(i)` makes item i on a helper; what it throws, Next() throws in
    // its turn.
    AheadQueue(std::size_t count, std::function<T(std::size_t)> work, unsigned helpers,
               std::size_t window)
        : FCount(count), FWork(std::move(work)), FWindow(window < 2 ? 2 : window), FSlots(FWindow) {
        for (unsigned i = 0; i < helpers && i < count; ++i) {
            try {
                FHelpers.emplace_back([this] { help(); });
            } catch (const std::system_error&) {
                break; // fewer helpers; with none, Next() works alone
            }
        }
    }
    // Items not taken are dropped; a helper finishes the item at hand first.
    ~AheadQueue() {
        {
            std::lock_guard lock(FMutex);
            FStopping = true;
        }
        FRoom.notify_all();
        for (auto& helper : FHelpers)
            helper.join();
    }
    AheadQueue(const AheadQueue&) = delete;
    AheadQueue& operator=(const AheadQueue&) = delete;

    unsigned Helpers() const { return static_cast<unsigned>(FHelpers.size()); }

    // The next item, valid until the next call. Call it at most `count` times.
    T& Next() {
        if (FHelpers.empty()) {
            FAlone.reset(); // the item before, first: one at a time
            FAlone.emplace(FWork(FTaken++));
            return *FAlone;
        }
        std::unique_lock lock(FMutex);
        if (FHolding) {
            FHolding = false;
            ++FTaken;
            if (FHelpersWaiting > 0 && FTaken + FWindow - FNext >= FWindow / 2)
                FRoom.notify_all();
        }
        Slot& slot = FSlots[FTaken % FWindow];
        if (!slot.Ready) {
            FWants = std::min({kBatch, FWindow / 2, FCount - FTaken});
            FTakerWaiting = true;
            FDone.wait(lock, [&] { return readyRun() >= FWants; });
            FTakerWaiting = false;
        }
        slot.Ready = false;
        FHolding = true;
        if (slot.Failure)
            std::rethrow_exception(std::exchange(slot.Failure, nullptr));
        return *slot.Item;
    }

private:
    static constexpr std::size_t kBatch = 8;

    struct Slot {
        bool Ready = false;
        std::optional<T> Item;
        std::exception_ptr Failure;
    };

    // How many items from the next one on are ready, up to the number wanted.
    std::size_t readyRun() const {
        std::size_t run = 0;
        while (run < FWants && FSlots[(FTaken + run) % FWindow].Ready)
            ++run;
        return run;
    }

    void help() {
        std::unique_lock lock(FMutex);
        for (;;) {
            // Item i goes to slot i % window, which the taker let go of with
            // item i - window.
            if (!FStopping && FNext < FCount && FNext >= FTaken + FWindow) {
                ++FHelpersWaiting;
                FRoom.wait(
                    lock, [&] { return FStopping || FNext >= FCount || FNext < FTaken + FWindow; });
                --FHelpersWaiting;
            }
            if (FStopping || FNext >= FCount)
                return;
            const std::size_t index = FNext++;
            Slot& slot = FSlots[index % FWindow];
            std::optional<T> old = std::move(slot.Item);
            slot.Item.reset();
            lock.unlock();
            old.reset(); // freed here, where it was allocated
            std::optional<T> item;
            std::exception_ptr failure;
            try {
                item.emplace(FWork(index));
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            slot.Item = std::move(item);
            slot.Failure = failure;
            slot.Ready = true;
            if (FTakerWaiting && readyRun() >= FWants)
                FDone.notify_one();
        }
    }

    const std::size_t FCount;
    const std::function<T(std::size_t)> FWork;
    const std::size_t FWindow;
    std::mutex FMutex;
    std::condition_variable FDone; // the taker's batch is ready
    std::condition_variable FRoom; // half the window is free, or the queue stops
    std::vector<Slot> FSlots;
    std::size_t FNext = 0;  // the next item for a helper
    std::size_t FTaken = 0; // the next item to take (the one held, while held)
    bool FHolding = false;  // the taker works on item FTaken
    bool FTakerWaiting = false;
    std::size_t FWants = 0; // the taker's batch
    unsigned FHelpersWaiting = 0;
    bool FStopping = false;
    std::optional<T> FAlone;           // the item at hand without helpers
    std::vector<std::thread> FHelpers; // last: started once the rest is in place
};

} // namespace platform
