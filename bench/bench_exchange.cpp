// CPU cost of the exchange itself, against a controller that answers at once: one command
// and its reply, a position query read back as a number, a goto formatted from its value.

#include <benchmark/benchmark.h>

#include "InstantSerialPort.h"
#include "link/CommandSet.h"
#include "mount/Mirelund.h"

namespace {

struct Bench : InstantRig {
    ReplyBuffer szResp;
};

void BM_ExchangeAnsweredAtOnce(benchmark::State& state) {
    Bench b;
    for (auto _ : state) {
        int nErr = b.engine.MirelundSendCommand("<1p?>", b.szResp);
        benchmark::DoNotOptimize(nErr);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExchangeAnsweredAtOnce);

void BM_PositionQuery(benchmark::State& state) {
    Bench b;
    double dAngle = 0.0;
    for (auto _ : state) {
        int nErr = b.engine.queryAxisPosition(1, dAngle, b.szResp);
        benchmark::DoNotOptimize(nErr);
        benchmark::DoNotOptimize(dAngle);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PositionQuery);

void BM_GotoFrame(benchmark::State& state) {
    Bench b;
    double dAngle = -123.456789;
    for (auto _ : state) {
        benchmark::DoNotOptimize(dAngle);
        int nErr = b.engine.gotoAxisAngle(2, dAngle, b.szResp);
        benchmark::DoNotOptimize(nErr);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GotoFrame);

// A try that gets no answer and a second try that does, with its drain: the polls and sleeps
// of the retry path, in virtual time.
void BM_SilentTryThenAnswer(benchmark::State& state) {
    Bench b;
    for (auto _ : state) {
        b.port.nSilentWrites = 1;
        int nErr = b.engine.MirelundSendCommand("<1p?>", b.szResp);
        benchmark::DoNotOptimize(nErr);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SilentTryThenAnswer);

void BM_FormatFrame(benchmark::State& state) {
    char sz[frames::kFrameCapacity];
    double dValue = 15.04106864;
    for (auto _ : state) {
        benchmark::DoNotOptimize(dValue);
        bool bOk = frames::formatFrame(sz, sizeof sz, "<1ve%f>", dValue);
        benchmark::DoNotOptimize(bOk);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FormatFrame);

void BM_ReadNumber(benchmark::State& state) {
    const char* pszReply = "<1p45.123456";
    for (auto _ : state) {
        benchmark::DoNotOptimize(pszReply);
        double d = frames::readNumber(pszReply, frames::kFrameCapacity, 3);
        benchmark::DoNotOptimize(d);
    }
}
BENCHMARK(BM_ReadNumber);

}  // namespace

BENCHMARK_MAIN();
