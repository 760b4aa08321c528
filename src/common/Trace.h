#pragma once
// Diagnostic trace. In the shipped library no sink is ever installed, so a trace point costs
// one pointer test and formats nothing. Tests install a sink to check the trace points that
// matter. Formats are always fixed texts: data goes in only as arguments.

#include <cstdarg>

enum TraceLevel : int { kTraceError = 1, kTraceRetry = 2, kTraceRoutine = 3 };

// Receives every trace when installed: the object that traced, its level, the fixed format
// and the arguments.
using TraceSink = void (*)(const void* pOwner, int nLevel, const char* pszFormat, va_list args);

void setTraceSink(TraceSink sink);

void log(const void* pOwner, int nLevel, const char* pszFormat, ...)
    __attribute__((format(printf, 3, 4)));
