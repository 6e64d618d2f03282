// The activation pass on real top-level windows, owned by threads of this test.

#include <gtest/gtest.h>

#include "launch_sequence.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// A thread that creates hidden top-level windows and pumps messages for them
// until it is destroyed, as a child program's thread would.
class WindowThread {
public:
    explicit WindowThread(int windowCount) : thread_([this, windowCount] { Run(windowCount); })
    {
        // The constructor returns only once Run has set threadId_, so a test never sees a
        // half-built object. The predicate also covers a notification sent before the wait begins.
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return threadId_ != 0; });
    }

    ~WindowThread()
    {
        // WM_QUIT makes GetMessageA return 0, which ends the loop in Run. The join then waits
        // until the thread has destroyed its windows, so none is left over for the next test's
        // walk.
        PostThreadMessageA(threadId_, WM_QUIT, 0, 0);
        thread_.join();
    }

    DWORD id() const { return threadId_; }
    // Read without the lock: the list is complete before threadId_ is published, and Run does not
    // change it afterwards.
    const std::vector<HWND> &windows() const { return windows_; }

private:
    void Run(int windowCount)
    {
        MSG msg;
        // PostThreadMessageA fails for a thread that has no queue, so the queue must exist before
        // the destructor can post to it.
        PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE); // gives the thread its message queue
        for (int i = 0; i < windowCount; ++i) {
            windows_.push_back(CreateWindowExA(0, "STATIC", "activation test", WS_POPUP, 10 * i, 10 * i, 50, 50,
                                               nullptr, nullptr, GetModuleHandleA(nullptr), nullptr));
        }
        {
            // Published last, under the lock the constructor waits with: a non-zero id means that
            // the queue and the windows are ready.
            std::lock_guard<std::mutex> lock(mutex_);
            threadId_ = GetCurrentThreadId();
        }
        ready_.notify_one();
        while (GetMessageA(&msg, nullptr, 0, 0) > 0)
            DispatchMessageA(&msg);
        // A window can be destroyed only by the thread that created it, so this cannot move to the
        // destructor.
        for (HWND hwnd : windows_)
            DestroyWindow(hwnd);
    }

    std::vector<HWND> windows_;
    DWORD threadId_ = 0;
    std::mutex mutex_;
    std::condition_variable ready_;
    // Declared last because members are initialised in declaration order: the thread starts using
    // the others at once.
    std::thread thread_;
};

BOOL CALLBACK AddWindow(HWND hwnd, LPARAM list)
{
    reinterpret_cast<std::vector<HWND> *>(list)->push_back(hwnd);
    return TRUE;
}

// All top-level windows, in the order in which the platform enumerates them.
std::vector<HWND> TopLevelWindowsInEnumerationOrder()
{
    std::vector<HWND> all;
    EnumWindows(AddWindow, reinterpret_cast<LPARAM>(&all));
    return all;
}

HWND FirstEnumeratedOf(const std::vector<HWND> &windows)
{
    // The platform's order need not be the order of creation, so the expected window is looked up
    // rather than taken as windows[0].
    for (HWND hwnd : TopLevelWindowsInEnumerationOrder()) {
        if (std::find(windows.begin(), windows.end(), hwnd) != windows.end())
            return hwnd;
    }
    return nullptr;
}

int VisibleCount(const std::vector<HWND> &windows)
{
    return static_cast<int>(std::count_if(windows.begin(), windows.end(), IsWindowVisible));
}

TEST(ActivationPass, ShowsAndBringsForwardOnlyTheThreadsFirstWindowInEnumerationOrder)
{
    // The target stands between an older and a newer thread, so a pass that ignored the thread id
    // could not succeed merely by age of windows.
    WindowThread other(2);
    WindowThread target(3);
    WindowThread later(2);
    const HWND first = FirstEnumeratedOf(target.windows());
    ASSERT_NE(first, nullptr);

    EXPECT_FALSE(ActivateWindowOfThread(target.id())) << "the pass should stop at the window it activated";

    EXPECT_TRUE(IsWindowVisible(first));
    EXPECT_EQ(GetForegroundWindow(), first);
    EXPECT_EQ(VisibleCount(target.windows()), 1) << "only one window of the thread is activated";
    EXPECT_EQ(VisibleCount(other.windows()), 0);
    EXPECT_EQ(VisibleCount(later.windows()), 0);
}

TEST(ActivationPass, ActivatesNothingForAThreadWithoutWindowsOrThreadZero)
{
    WindowThread bystander(2);
    WindowThread windowless(0);
    struct Case {
        const char *name;
        DWORD threadId;
    };
    // No window belongs to thread 0, so both cases must walk the whole list and change nothing.
    const Case cases[] = {{"thread without windows", windowless.id()}, {"thread 0", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const HWND foregroundBefore = GetForegroundWindow();
        EXPECT_TRUE(ActivateWindowOfThread(c.threadId)) << "a pass that finds nothing enumerates to the end";
        EXPECT_EQ(VisibleCount(bystander.windows()), 0);
        EXPECT_EQ(GetForegroundWindow(), foregroundBefore);
    }
}

TEST(ActivationPass, CallbackGoesOnPastOtherThreadsWindowsAndStopsAtAMatch)
{
    WindowThread owner(1);
    WindowThread stranger(1);
    const HWND window = owner.windows()[0];

    // Calling the callback directly tests its two answers apart from EnumWindows. The mismatch
    // comes first, while the window is still hidden.
    EXPECT_TRUE(ActivateIfOwnedByThread(window, static_cast<LPARAM>(stranger.id())));
    EXPECT_FALSE(IsWindowVisible(window)) << "a window of another thread is left alone";

    EXPECT_FALSE(ActivateIfOwnedByThread(window, static_cast<LPARAM>(owner.id())));
    EXPECT_TRUE(IsWindowVisible(window));
}

} // namespace
