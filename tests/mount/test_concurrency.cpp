// Host threads calling the driver at once. The scripted port and the controller behind it are
// not thread-safe by themselves: the driver's I/O lock is what keeps their exchanges apart,
// and the fields read without that lock must be free of data races (ThreadSanitizer runs
// this test too).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "FakeController.h"
#include "HostFakes.h"
#include "ScriptedSerialPort.h"
#include "plugin/X2Mount.h"

namespace {

class RealMutex : public HostIoMutex {
public:
    int lock() override {
        m_mutex.lock();
        return 0;
    }
    int unlock() override {
        m_mutex.unlock();
        return 0;
    }
    bool isFree() {
        if (!m_mutex.try_lock())
            return false;
        m_mutex.unlock();
        return true;
    }

private:
    std::recursive_mutex m_mutex;
};

TEST(Concurrency, HostThreadsCallingAtOnceNeverMixTheirExchanges) {
    VirtualClock clock;
    auto* port = new ScriptedSerialPort(clock);
    auto* sky = new FakeSky;
    auto* mutex = new RealMutex;
    FakeController mount(*port);
    mount.angle[1] = -75.0;
    mount.angle[2] = -40.0;
    // Every position read finds the other side of the pole, so the side flag keeps changing
    // while other threads read it. The responder runs inside an exchange, under the lock.
    port->responder = [&mount](const std::string& frame) {
        if (frame == "<2p?>")
            mount.angle[2] = -mount.angle[2];
        return mount.answer(frame);
    };
    X2Mount driver("MirelundPro", 0, port, sky, new FakeSleeper(clock), new MemorySettings,
                   new RecordingLogger, mutex, new FakeTickCounter);
    ASSERT_EQ(driver.openLink(), 0);

    constexpr int kRounds = 150;
    std::atomic<int> nUnexpected{0};
    auto expect = [&](int nResult, std::initializer_list<int> allowed) {
        for (int n : allowed)
            if (n == nResult)
                return;
        ++nUnexpected;
    };

    std::vector<std::function<void()>> workers = {
        [&] {
            for (int i = 0; i < kRounds; ++i) {
                double dRa, dDec;
                expect(driver.getRaDec(dRa, dDec), {0, 215});
            }
        },
        [&] {
            for (int i = 0; i < kRounds; ++i) {
                double dRa, dDec;
                expect(driver.getRaDec(dRa, dDec), {0, 215});
            }
        },
        [&] {
            for (int i = 0; i < kRounds * 20; ++i) {
                bool bBeyond = false;
                expect(driver.isBeyondPole(bBeyond), {0, 215});
                (void)driver.parkedState();
                (void)driver.linkIsOpen();
                (void)driver.currentRateIndex();
                double dEast, dWest;
                driver.meridianLimits(dEast, dWest);
            }
        },
        [&] {
            for (int i = 0; i < kRounds; ++i) {
                bool bOn;
                double dRa, dDec;
                expect(driver.trackingRates(bOn, dRa, dDec), {0, 215});
            }
        },
        [&] {
            for (int i = 0; i < kRounds; ++i) {
                expect(driver.startOpenLoopMove(i % 4, i % 13), {0, 215});
                expect(driver.endOpenLoopMove(), {0, 215});
            }
        },
        [&] {
            // Parking and unparking change the parked flag under the lock.
            for (int i = 0; i < kRounds; ++i) {
                bool bComplete;
                expect(driver.beginPark(), {0, 215});
                expect(driver.parkIsComplete(bComplete), {0, 215});
                expect(driver.beginUnpark(), {0, 215});
            }
        },
        [&] {
            // The link goes down and up again, changing both link flags under the lock.
            for (int i = 0; i < 20; ++i) {
                expect(driver.closeLink(), {0});
                expect(driver.openLink(), {0});
            }
        },
    };
    std::vector<std::thread> threads;
    for (auto& work : workers)
        threads.emplace_back(work);
    for (auto& t : threads)
        t.join();

    EXPECT_EQ(nUnexpected.load(), 0);
    EXPECT_TRUE(mutex->isFree());
    // Every frame on the wire is whole: no exchange was cut into by another.
    const std::vector<std::string> frames = port->frames();
    EXPECT_GT(frames.size(), static_cast<size_t>(kRounds));
    for (const std::string& frame : frames) {
        ASSERT_GE(frame.size(), 4u) << frame;
        EXPECT_EQ(frame.front(), '<') << frame;
        EXPECT_EQ(frame.back(), '>') << frame;
        EXPECT_EQ(frame.find('<', 1), std::string::npos) << frame;
    }
    EXPECT_TRUE(driver.linkIsOpen());
}

}  // namespace
