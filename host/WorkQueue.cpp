/*
 * Feeds one worker thread from two job lists that share a mutex. Each round of the loop first runs
 * timed work that is due, and otherwise takes one job, urgent ones first: with A and B queued and
 * S urgent, the order is S, A, B. Jobs run with the mutex released, so a job may itself enqueue
 * more.
 */
#include "WorkQueue.h"

namespace host {

WorkQueue::~WorkQueue() { stop(); }

void WorkQueue::start(std::function<std::optional<Clock::time_point>()> nextDue,
                      std::function<void()> runDue, std::function<void()> afterEach) {
    nextDue_ = std::move(nextDue);
    runDue_ = std::move(runDue);
    afterEach_ = std::move(afterEach);
    std::promise<void> started;
    auto ready = started.get_future();
    thread_ = std::thread([this, &started] {
        workerId_ = std::this_thread::get_id();
        started.set_value();
        loop();
    });
    // Waits until workerId_ is written, so onWorker() can be relied on once start returns.
    ready.wait();
}

void WorkQueue::stop() {
    {
        std::lock_guard<std::mutex> l(m_);
        quit_ = true;
    }
    cv_.notify_all();
    // A job that calls stop cannot join its own thread; it only sets the flag, and the loop ends
    // later.
    if (thread_.joinable() && !onWorker()) thread_.join();
}

void WorkQueue::enqueue(std::function<void()> job, bool urgent) {
    {
        std::lock_guard<std::mutex> l(m_);
        (urgent ? urgent_ : queue_).push_back(std::move(job));
    }
    cv_.notify_one();
}

void WorkQueue::loop() {
    for (;;) {
        // Asked afresh each round, since the job just run may have changed what is due.
        const std::optional<Clock::time_point> due = nextDue_ ? nextDue_() : std::nullopt;
        if (due && *due <= Clock::now()) {
            run(runDue_);
            continue;
        }
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> l(m_);
            auto ready = [&] { return quit_ || !urgent_.empty() || !queue_.empty(); };
            if (due) cv_.wait_until(l, *due, ready);
            else cv_.wait(l, ready);
            auto& from = !urgent_.empty() ? urgent_ : queue_;
            if (from.empty()) {
                // Reached only with both lists empty, so jobs queued before stop still run.
                if (quit_) return;  // quit once the queue has run dry
                continue;           // the timed work is due
            }
            job = std::move(from.front());
            from.erase(from.begin());
        }
        run(job);
    }
}

bool WorkQueue::runUrgent() {
    if (!onWorker()) return false;
    bool ran = false;
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard<std::mutex> l(m_);
            if (urgent_.empty()) return ran;
            job = std::move(urgent_.front());
            urgent_.erase(urgent_.begin());
        }
        job();  // inside the job it cut into: busySince_ and afterEach stay the outer job's
        ran = true;
    }
}

void WorkQueue::run(const std::function<void()>& job) {
    busySince_ = Clock::now().time_since_epoch().count();
    job();
    // Still counted as busy time, so stuckFor also notices a slow afterEach_.
    if (afterEach_) afterEach_();
    busySince_ = 0;
}

}  // namespace host
