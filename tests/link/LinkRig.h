#pragma once
// An engine wired to the scripted port and the fake sleeper, in virtual time, with its reply
// buffer between canary bytes so that a write past either end fails the test.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "HostFakes.h"
#include "ScriptedSerialPort.h"
#include "mount/Mirelund.h"

struct GuardedReply {
    static constexpr char kCanary = '\x5a';
    char before[32];
    ReplyBuffer buf;
    char after[32];

    GuardedReply() { fill('#'); }
    // Fills the buffer itself, so a test sees which bytes an operation wrote.
    void fill(char c) {
        std::memset(before, kCanary, sizeof before);
        std::memset(buf, c, sizeof buf);
        std::memset(after, kCanary, sizeof after);
    }
    bool canariesIntact() const {
        for (char c : before)
            if (c != kCanary)
                return false;
        for (char c : after)
            if (c != kCanary)
                return false;
        return true;
    }
    std::string text() const { return std::string(buf, strnlen(buf, sizeof buf)); }
    // The text, then NUL bytes to the 256th.
    bool nulFilledAfterText() const {
        const size_t n = strnlen(buf, sizeof buf);
        for (size_t i = n; i < sizeof buf; ++i)
            if (buf[i] != '\0')
                return false;
        return n < sizeof buf;
    }
};

// One per case, so a table of cases can build a fresh one for each row.
struct Link {
    Link() {
        engine.pSerialPort = &port;
        engine.pSleeper = &sleeper;
    }
    ~Link() { EXPECT_TRUE(reply.canariesIntact()) << "reply buffer overrun"; }

    int send(const char* pszCmd) { return engine.MirelundSendCommand(pszCmd, reply.buf); }
    int tryOnce(const char* pszCmd, bool bReadWithoutResend, int nTimeoutMs = 300) {
        return engine.MirelundSendCommandInnerLoop(pszCmd, reply.buf, bReadWithoutResend,
                                                   nTimeoutMs);
    }
    int read(int nTimeoutMs = 300) { return engine.readResponse(reply.buf, nTimeoutMs); }
    // Traces of one level whose text contains `part`.
    int traces(int nLevel, const std::string& part) const {
        int n = 0;
        for (const auto& e : trace.entries)
            if (e.nLevel == nLevel && e.text.find(part) != std::string::npos)
                ++n;
        return n;
    }

    // Every trace as "level text", in order.
    std::vector<std::string> traceLines() const {
        std::vector<std::string> out;
        for (const auto& e : trace.entries)
            out.push_back(std::to_string(e.nLevel) + " " + e.text);
        return out;
    }

    VirtualClock clock;
    ScriptedSerialPort port{clock};
    FakeSleeper sleeper{clock};
    Mirelund engine;
    TraceRecorder trace;
    GuardedReply reply;
};
