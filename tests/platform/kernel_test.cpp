/*
 * Exercises events, worker threads, ticks, the instance lock and the program folder with real
 * threads, a forked process and real files. Stop gets a long limit where it should succeed and a
 * short one where it should give up. Some cases change process-wide state, namely the environment
 * and the program folder.
 */
#include "platform/kernel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace platform;

TEST(Event, AutoResetReleasesOneWaitAndResets) {
    Event ev(false, false);
    EXPECT_FALSE(ev.Wait(10));
    ev.Set();
    EXPECT_TRUE(ev.Wait(0));
    EXPECT_FALSE(ev.Wait(0));
}

TEST(Event, ManualResetStaysSetUntilReset) {
    Event ev(true, true);
    EXPECT_TRUE(ev.Wait(0));
    EXPECT_TRUE(ev.Wait(0));
    ev.Reset();
    EXPECT_FALSE(ev.Wait(5));
}

TEST(WorkerThread, StopWakesWaitingBody) {
    WorkerThread t;
    Event wake;
    std::atomic<int> loops{0};
    // The body waits without limit: only the wake given to Stop ends it.
    ASSERT_TRUE(t.Start([&] {
        while (t.Running()) {
            wake.Wait();
            ++loops;
        }
    }));
    EXPECT_FALSE(t.Start([] {}));  // already running
    // Stop must make Running() false before it calls the wake, or the body could loop back into an
    // unlimited wait. If Stop comes before the body's first check, loops stays 0; otherwise it
    // reaches 1.
    EXPECT_TRUE(t.Stop(60000, [&] { wake.Set(); }));
    EXPECT_FALSE(t.Active());
    EXPECT_LE(loops.load(), 1);
}

TEST(WorkerThread, StopGivesUpOnStuckBody) {
    // Shared because the body outlives t: the lambda's copy keeps the event alive until the wait
    // returns. Set() comes after the block, so t's destructor must not join the stuck body.
    auto release = std::make_shared<Event>(true);
    {
        WorkerThread t;
        t.Start([release] { release->Wait(); });
        EXPECT_FALSE(t.Stop(20));
    }
    release->Set();  // the detached body ends on its own
}

TEST(Ticks, MonotonicAndWrapSafeDifference) {
    uint32_t a = GetTickCount();
    Sleep(15);
    EXPECT_GE(TicksSince(a), 10u);
    uint32_t before = 0xFFFFFFF0u, after = 0x10u;
    // Unsigned subtraction wraps: 0x10 steps up to zero and 0x10 beyond it give 0x20.
    EXPECT_EQ(after - before, 0x20u);
}

TEST(SingleInstanceLock, SecondHolderIsRefusedUntilFirstEndsAndLearnsWhoHoldsIt) {
    std::string name = "qp-test-lock-" + std::to_string(::getpid());
    {
        SingleInstanceLock first(name);
        ASSERT_TRUE(first.Acquired());
        pid_t pid = fork();
        if (pid == 0) {
            SingleInstanceLock second(name);
            const bool named = second.Path() == first.Path() && second.HolderPid() == ::getppid();
            // 0 is refused with the right path and holder, 1 acquired, 2 refused but misreported.
            // _exit keeps the child from running the remaining tests.
            _exit(second.Acquired() ? 1 : named ? 0 : 2);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    SingleInstanceLock again(name);
    EXPECT_TRUE(again.Acquired());
}

TEST(SingleInstanceLock, PerUserFolderWithoutRuntimeDir) {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    // Copied because unsetenv may invalidate the pointer; from then on old only tells whether the
    // variable was set.
    const std::string saved = old ? old : "";
    ::unsetenv("XDG_RUNTIME_DIR");
    std::string error;
    const std::string folder = UserLockFolder(&error);
    {
        SingleInstanceLock lock("qp-test-user-lock-" + std::to_string(::getpid()));
        EXPECT_TRUE(lock.Acquired()) << lock.Error();
        EXPECT_EQ(lock.Path().rfind(folder + "/", 0), 0u) << lock.Path();
        ::unlink(lock.Path().c_str());
    }
    if (old) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    // Not the shared temporary folder itself, but a private one of this user.
    EXPECT_EQ(folder, "/tmp/QuorvelPlayer-" + std::to_string(::geteuid())) << error;
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST(ProgramFolder, DefaultsToExecutableFolderAndCanBeSet) {
    std::string f = ProgramFolder();
    EXPECT_FALSE(f.empty());
    EXPECT_NE(f.back(), '/');
    SetProgramFolder("/tmp/qp-folder/");
    EXPECT_EQ(ProgramFolder(), "/tmp/qp-folder");
}
