/*
 * Passes each trace, still unformatted, to the one sink shared by all callers, or drops it when
 * none is set.
 */
#include "Trace.h"

#include <atomic>

namespace {
std::atomic<TraceSink> g_sink{nullptr};
}

void setTraceSink(TraceSink sink) { g_sink.store(sink); }

void log(const void* pOwner, int nLevel, const char* pszFormat, ...) {
    TraceSink sink = g_sink.load(std::memory_order_relaxed);
    if (!sink)
        return;
    va_list args;
    va_start(args, pszFormat);
    sink(pOwner, nLevel, pszFormat, args);
    va_end(args);
}
