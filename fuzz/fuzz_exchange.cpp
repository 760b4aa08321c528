// Fuzz target for the command exchange: arbitrary bytes, chunkings, arrival times and host
// failures reach MirelundSendCommand through the scripted port in virtual time. Whatever the
// line does, the caller's buffer stays NUL-terminated within its 256 bytes and untouched
// outside them, a success is only ever a reply that the controller really sent and that echoes
// this command's letters, not another command's (checked here by rules of its own, not by the
// driver's matching), an error is only 3 or a code a host
// call really returned, and every call ends within a bounded virtual time and a bounded number
// of polls.
//
// Input: byte 0 picks the command, byte 1 holds options, then records of
// [op][a][b][n][n bytes]:
//   op 0  bytes arrive a*12 ms from the start, whatever is written
//   op 1  the controller's next answer to a write: the bytes, a*12 ms after the write, in
//         pieces of (b & 31) bytes (0: one piece) with (b >> 5)*60 ms between them
//   op 2  the next answer is the command's '<', axis and letters, then the bytes and '>'
//   op 3  a host call fails: call a % 5, code 1 + b % 100, (n % 3) + 1 times after
//         (a >> 3) % 16 calls that succeed; no bytes follow
//   op 4  the next a % 6 reads deliver one byte fewer than asked; no bytes follow
//   op 5  a late reply written for another command of the set, one whose letters differ
//         (picked by b): '<', this command's axis, those letters, the bytes and '>', arriving
//         a*12 ms from the start

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <deque>
#include <set>
#include <string>

#include "ScriptedSerialPort.h"
#include "mount/Mirelund.h"
#include "common/ResultCodes.h"
#include "common/Trace.h"

namespace {

const char* const kCommands[] = {
    "<1d1>", "<1d-1>", "<1zs?>", "<1a?>", "<2a?>", "<1v?>", "<2v?>", "<1zv?>",
    "<1la51.500000>", "<1lt48.000000>", "<1lh-3.000000>", "<1p?>", "<2p?>", "<1y90.000000>",
    "<2y-12.250000>", "<1ve15.041069>", "<2ve0.000000>", "<1p30.500000>", "<2p-45.000000>",
    "<1p0.0>", "<2p0.0>", "<1t?>", "<2t?>", "<1v-7.500000>", "<2v120.000000>", "<1x>", "<2x>",
};
constexpr size_t kCommandCount = sizeof kCommands / sizeof kCommands[0];

// Every byte the port delivered, in order: a reply the exchange returns must be in here.
class RecordingPort : public ScriptedSerialPort {
public:
    using ScriptedSerialPort::ScriptedSerialPort;
    int readFile(void* pBuffer, unsigned long nCount, unsigned long& nRead,
                 const unsigned long& nTimeoutMs) override {
        const int nErr = ScriptedSerialPort::readFile(pBuffer, nCount, nRead, nTimeoutMs);
        if (nErr == 0)
            delivered.append(static_cast<const char*>(pBuffer), nRead);
        return nErr;
    }
    std::string delivered;
};

std::string lettersOf(const std::string& cmd) {
    std::string letters;
    for (size_t i = 2; i < cmd.size() && std::isalpha(static_cast<unsigned char>(cmd[i])); ++i)
        letters += cmd[i];
    return letters;
}

// An answer, as the controller's protocol has it: same axis; then, after the axis or after a
// '#', the letters of a command of the set, and of all the set's letters that fit there the
// longest are this command's ("<1ve" echoes a tracking command, never a move). (An error reply
// is a failure, never a success.)
bool answers(const std::string& cmd, const std::string& text) {
    if (cmd.size() < 2 || cmd[0] != '<' || cmd[1] < '0' || cmd[1] > '9')
        return false;
    if (text.size() < 2 || text[0] != '<' || text[1] != cmd[1])
        return false;
    const size_t at = text.size() > 2 && text[2] == '#' ? 3 : 2;
    std::string echoed;
    for (const char* pszCmd : kCommands) {
        const std::string letters = lettersOf(pszCmd);
        if (letters.size() > echoed.size() && text.compare(at, letters.size(), letters) == 0)
            echoed = letters;
    }
    return echoed == lettersOf(cmd);
}

// The text was delivered as the end of a frame: followed by its '>', or by a NUL byte the
// controller sent inside the frame (a C string ends there).
bool sentAsReply(const std::string& delivered, const std::string& text) {
    for (size_t at = delivered.find(text); at != std::string::npos;
         at = delivered.find(text, at + 1)) {
        const size_t end = at + text.size();
        if (end < delivered.size() && (delivered[end] == '>' || delivered[end] == '\0'))
            return true;
    }
    return false;
}

// Formats every trace as a host would, so a trace argument that runs past its buffer is
// caught here.
void formatTrace(const void*, int, const char* pszFormat, va_list args) {
    static char sz[4096];
    std::vsnprintf(sz, sizeof sz, pszFormat, args);
}

struct Guarded {
    char before[64];
    ReplyBuffer buf;
    char after[64];
};

[[noreturn]] void failed(const char* pszWhat, const std::string& cmd, int nResult) {
    std::fprintf(stderr, "fuzz_exchange: %s (command %s, result %d)\n", pszWhat, cmd.c_str(),
                 nResult);
    std::abort();
}

// Upper bounds of one MirelundSendCommand: three tries, each at most three reads with its
// idle timeout and two drain passes of a 200 ms wait and a 300 ms read; a read ends after at
// most 256 deliveries with at most one idle timeout (plus a poll) before each and after the
// last.
int64_t readTimeBound(int nTimeoutMs) { return 257LL * (nTimeoutMs + 3); }
int64_t readPollBound(int nTimeoutMs) { return 257LL * (nTimeoutMs / 3 + 2) + 256; }
int64_t timeBound() {
    int64_t n = 0;
    for (int t : {300, 300, 1600})
        n += 3 * readTimeBound(t) + 2 * (200 + readTimeBound(300));
    return n;
}
int64_t pollBound() {
    int64_t n = 0;
    for (int t : {300, 300, 1600})
        n += 2 + 3 * readPollBound(t) + 2 * (1 + readPollBound(300));
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool bSinkInstalled = (setTraceSink(formatTrace), true);
    (void)bSinkInstalled;
    if (size < 2)
        return 0;
    const std::string cmd = kCommands[data[0] % kCommandCount];
    const uint8_t options = data[1];
    size_t pos = 2;

    VirtualClock clock;
    RecordingPort port(clock);
    FakeSleeper sleeper(clock);
    Mirelund engine;
    engine.pSerialPort = &port;
    engine.pSleeper = (options & 3) == 3 ? nullptr : &sleeper;

    std::string letters = cmd.substr(0, 2);
    for (size_t i = 2; i < cmd.size() && std::isalpha(static_cast<unsigned char>(cmd[i])); ++i)
        letters += cmd[i];

    std::deque<Reply> answersToWrites;
    std::set<int> hostCodes;  // codes a read or a write may pass on
    static const ScriptedSerialPort::Call kCalls[] = {
        ScriptedSerialPort::Read, ScriptedSerialPort::Write, ScriptedSerialPort::BytesWaiting,
        ScriptedSerialPort::Purge, ScriptedSerialPort::Flush};

    int nRecords = 0;
    while (pos + 4 <= size && nRecords++ < 64) {
        const uint8_t op = data[pos] % 6, a = data[pos + 1], b = data[pos + 2];
        const uint8_t n = data[pos + 3];
        pos += 4;
        std::string bytes;
        if (op <= 2 || op == 5) {
            const size_t nTake = n < size - pos ? n : size - pos;
            bytes.assign(reinterpret_cast<const char*>(data + pos), nTake);
            pos += nTake;
        }
        switch (op) {
        case 0:
            port.arrive(bytes, a * 12);
            break;
        case 1:
        case 2: {
            Reply reply(op == 2 ? letters + bytes + ">" : bytes, a * 12);
            if ((b & 31) != 0)
                reply.inChunks(std::vector<size_t>(reply.bytes.size(), b & 31), (b >> 5) * 60);
            answersToWrites.push_back(reply);
            break;
        }
        case 3: {
            const ScriptedSerialPort::Call call = kCalls[a % 5];
            const int nCode = 1 + b % 100;
            port.fail(call, nCode, n % 3 + 1, (a >> 3) % 16);
            if (call == ScriptedSerialPort::Read || call == ScriptedSerialPort::Write)
                hostCodes.insert(nCode);
            break;
        }
        case 4:
            port.shortReads(a % 6);
            break;
        default: {
            const std::string own = lettersOf(cmd);
            std::string other;
            for (size_t k = 0; k < kCommandCount && other.empty(); ++k) {
                const std::string candidate = lettersOf(kCommands[(b + k) % kCommandCount]);
                if (candidate != own)
                    other = candidate;
            }
            // Taken as the answer, it fails the check below unless its bytes happen to make it
            // an answer to this command too ("<1v" + "e0" for a tracking command).
            port.arrive(cmd.substr(0, 2) + other + bytes + ">", a * 12);
            break;
        }
        }
    }
    port.responder = [&answersToWrites](const std::string&) {
        if (answersToWrites.empty())
            return silence();
        Reply r = answersToWrites.front();
        answersToWrites.pop_front();
        return r;
    };

    Guarded guarded;
    std::memset(&guarded, 0x5a, sizeof guarded);
    const int nResult = engine.MirelundSendCommand(cmd.c_str(), guarded.buf);

    for (size_t i = 0; i < sizeof guarded.before; ++i)
        if (guarded.before[i] != 0x5a || guarded.after[i] != 0x5a)
            failed("write outside the caller's buffer", cmd, nResult);
    if (!std::memchr(guarded.buf, '\0', sizeof guarded.buf))
        failed("caller's buffer not NUL-terminated", cmd, nResult);
    const std::string text(guarded.buf);

    if (nResult == kOk) {
        if (!answers(cmd, text) || text[2] == 'e')
            failed("success with a reply that does not answer the command", cmd, nResult);
        if (!sentAsReply(port.delivered, text))
            failed("success with a reply the controller never sent", cmd, nResult);

    } else if (nResult != kErrNoValidReply && !hostCodes.count(nResult)) {
        failed("a result no host call returned", cmd, nResult);
    }
    if (clock.nowMs > timeBound())
        failed("virtual time beyond its bound", cmd, nResult);
    if (port.count(ScriptedSerialPort::BytesWaiting) > pollBound())
        failed("polls beyond their bound", cmd, nResult);
    return 0;
}
