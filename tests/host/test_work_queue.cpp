// The session's stop lane: stops asked while one waits to begin join it; once it has begun,
// a new ask queues a new run. No clocks: the worker is held and let go by the test.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "WorkQueue.h"

namespace {

// Holds the worker inside a job until let go.
struct Hold {
    std::promise<void> in, out;
    std::shared_future<void> released = out.get_future().share();
    explicit Hold(host::WorkQueue& q) {
        q.enqueue([this] {
            in.set_value();
            released.wait();
        }, false);
        in.get_future().wait();
    }
    void letGo() { out.set_value(); }
};

TEST(StopLane, ABurstAskedWhileTheWorkerIsBusyIsOneRunThatServesEveryAsk) {
    host::WorkQueue q;
    q.start({}, {});
    int runs = 0;
    host::JoinedUrgent<int> stops(q, [&] { return ++runs; });
    Hold hold(q);
    std::vector<std::future<int>> asks;
    for (int i = 0; i < 5000; ++i) asks.push_back(stops.ask());
    hold.letGo();
    for (auto& a : asks) EXPECT_EQ(a.get(), 1);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(stops.runs(), 1u);
}

TEST(StopLane, AnAskOnceTheRunHasBegunIsServedByALaterRun) {
    host::WorkQueue q;
    q.start({}, {});
    std::promise<void> begun, finish;
    std::shared_future<void> finishing = finish.get_future().share();
    int runs = 0;
    host::JoinedUrgent<int> stops(q, [&] {
        if (++runs == 1) {
            begun.set_value();
            finishing.wait();  // the first run is writing its frames
        }
        return runs;
    });
    auto first = stops.ask();
    begun.get_future().wait();
    auto second = stops.ask(), third = stops.ask();
    finish.set_value();
    EXPECT_EQ(first.get(), 1);
    EXPECT_EQ(second.get(), 2);  // not the run that had begun before it was asked
    EXPECT_EQ(third.get(), 2);   // joined the one waiting
    EXPECT_EQ(runs, 2);
}

TEST(StopLane, ItGoesAheadOfQueuedWork) {
    host::WorkQueue q;
    q.start({}, {});
    std::vector<int> order;  // worker only
    host::JoinedUrgent<int> stops(q, [&] {
        order.push_back(0);
        return 0;
    });
    Hold hold(q);
    auto queued = q.post([&] {
        order.push_back(1);
        return 0;
    });
    auto stop = stops.ask();
    hold.letGo();
    queued.get();
    stop.get();
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
}

// Many threads asking at once, as clients' aborts do: every ask is served by a run that began
// after it was asked, and the runs are far fewer than the asks.
TEST(StopLane, FromManyThreadsEveryAskIsServedByARunThatBeganAfterIt) {
    host::WorkQueue q;
    q.start({}, {});
    std::atomic<int> begun{0};
    host::JoinedUrgent<int> stops(q, [&] { return ++begun; });
    constexpr int kThreads = 8, kAsks = 2000;
    std::atomic<int> late{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t)
        clients.emplace_back([&] {
            for (int i = 0; i < kAsks; ++i) {
                const int before = begun.load();
                if (stops.ask().get() <= before) ++late;
            }
        });
    for (auto& c : clients) c.join();
    EXPECT_EQ(late.load(), 0);
    EXPECT_LE(begun.load(), kThreads * kAsks);
    EXPECT_EQ(static_cast<unsigned>(begun.load()), stops.runs());
}

}  // namespace
