#pragma once
// The session's one thread. Every call into the driver runs on it, one at a time, in the order
// asked; a stop goes ahead of what is queued, and into a job of several driver calls at its next
// yield point (runUrgent); and timed work (the end of a guide pulse) runs the
// moment it is due, ahead of anything queued, so a pulse ends on its own time whatever else was
// asked meanwhile.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace host {

class WorkQueue {
public:
    using Clock = std::chrono::steady_clock;

    WorkQueue() = default;
    // Runs what is queued, then ends the thread; timed work not yet due is dropped.
    ~WorkQueue();
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    // nextDue is asked on the thread before each wait: when timed work is due (empty: none);
    // runDue runs it; afterEach runs after every job and every timed run. All run on the
    // thread only, so they may read state only it changes. Any may be empty.
    void start(std::function<std::optional<Clock::time_point>()> nextDue, std::function<void()> runDue,
               std::function<void()> afterEach = {});
    void stop();  // as the destructor; the thread is joined

    void enqueue(std::function<void()> job, bool urgent);
    // On the thread, between two driver calls of a job: runs the urgent work queued meanwhile
    // (a stop), in the order asked. True when any ran, and the job must not go on as it began.
    bool runUrgent();
    bool onWorker() const { return std::this_thread::get_id() == workerId_; }
    // The thread has sat in one job (or timed run) longer than this: any thread may ask.
    bool stuckFor(Clock::duration longest) const {
        const auto since = busySince_.load();
        return since != 0 && Clock::now().time_since_epoch().count() - since > longest.count();
    }

    template <typename F>
    auto post(F fn) -> std::future<decltype(fn())> {
        using R = decltype(fn());
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
        auto future = task->get_future();
        enqueue([task] { (*task)(); }, false);
        return future;
    }

private:
    void loop();
    void run(const std::function<void()>& job);

    std::function<std::optional<Clock::time_point>()> nextDue_;
    std::function<void()> runDue_;
    std::function<void()> afterEach_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::function<void()>> urgent_;  // front is next; runs before queue_
    std::vector<std::function<void()>> queue_;   // front is next
    bool quit_ = false;
    std::thread thread_;
    std::thread::id workerId_;
    std::atomic<Clock::rep> busySince_{0};  // when the running job began; 0 while waiting
};

// One urgent job that asks join while it waits to begin: every ask made before its run begins
// shares that run's result, and an ask made once it has begun queues a run of its own. So a
// burst of stops is a few stops, and every ask is served by a run that began after it.
template <typename R>
class JoinedUrgent {
public:
    JoinedUrgent(WorkQueue& queue, std::function<R()> run) : queue_(queue), run_(std::move(run)) {}
    JoinedUrgent(const JoinedUrgent&) = delete;
    JoinedUrgent& operator=(const JoinedUrgent&) = delete;

    std::future<R> ask() {
        std::promise<R> p;
        auto f = p.get_future();
        std::lock_guard<std::mutex> l(m_);
        const bool joins = waiting_ != nullptr;
        if (!joins) waiting_ = std::make_shared<std::vector<std::promise<R>>>();
        waiting_->push_back(std::move(p));
        if (!joins) {
            ++runs_;
            queue_.enqueue([this] { runOnce(); }, true);
        }
        return f;
    }
    // Runs queued so far (each ask either queued one or joined one).
    unsigned runs() const { return runs_.load(); }

private:
    void runOnce() {
        std::shared_ptr<std::vector<std::promise<R>>> served;
        {
            std::lock_guard<std::mutex> l(m_);
            served = std::move(waiting_);  // from here on, an ask queues the next run
        }
        try {
            const R r = run_();
            for (auto& w : *served) w.set_value(r);
        } catch (...) {
            for (auto& w : *served) w.set_exception(std::current_exception());
        }
    }

    WorkQueue& queue_;
    const std::function<R()> run_;
    std::mutex m_;
    std::shared_ptr<std::vector<std::promise<R>>> waiting_;  // the asks of the run not yet begun
    std::atomic<unsigned> runs_{0};
};

}  // namespace host
