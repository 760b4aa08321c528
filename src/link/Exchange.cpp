// The command exchange: every byte the driver sends to the controller and every byte it reads
// back goes through here. The controller may answer late, twice, or with a backlog of older
// replies, so a reply is taken only when its newest frame answers the command, a late reply
// found waiting on a later try is taken without sending again, and a duplicate that follows
// a matched reply replaces it. Every buffer is a fixed 256-byte array on the stack.
//
// A duplicate can come after the purge of the next command, too. A set command's answer is
// only its letters ("<1v>"), so a late copy of the last "<1v>" answers the next "<1v...>" as
// well as its own reply would, and would confirm a command the controller may never have
// got. Hence the settle: a set command whose form (axis and letters) had another command's
// answer of bare letters taken less than kSettleMs ago waits out the rest of that time before
// its purge, and whatever copy was still on its way is purged with the rest. The same text
// again needs no wait: a copy of its last answer is an answer to the same question. A query
// never waits: where it shares its letters with a set, bare letters are never taken for it.
// And the settle starts only once the line has shown late or doubled answers: a clean line
// keeps every command's timing (a guide pulse's end, a tracking rate right after it).

#include <cstring>

#include "CommandSet.h"
#include "Link.h"
#include "common/ResultCodes.h"
#include "common/Trace.h"

namespace {

constexpr int kTries = 3;
constexpr int kTryTimeoutMs[kTries] = {300, 300, 1600};
constexpr int kPollStepMs = 3;
constexpr int kMaxExtraReads = 2;
constexpr int kDrainPasses = 2;
constexpr int kDrainWaitMs = 200;
constexpr int kDrainReadTimeoutMs = 300;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The command's '<', axis digit and letters ("<1ve" of "<1ve15.041069>"), cut to fit.
void formOf(const char* pszCmd, char (&szForm)[8]) {
    std::size_t n = 0;
    if (pszCmd[0] == '<' && isDigit(pszCmd[1])) {
        n = 2;
        while (n < sizeof szForm - 1 && isLetter(pszCmd[n]))
            ++n;
        std::memcpy(szForm, pszCmd, n);
    }
    szForm[n] = '\0';
}

// Whether the frame at pszFrame (which begins there, no search) answers the command: same
// axis, and the command's letters echoed, or an error reply for that axis, or the '#' form.
bool frameAnswersCommand(const char* pszCmd, const char* pszFrame) {
    if (pszCmd[0] != '<' || pszFrame[0] != '<')
        return false;
    if (!isDigit(pszCmd[1]) || pszFrame[1] != pszCmd[1])
        return false;
    if (pszFrame[2] == 'e' && pszCmd[2] != 'e')
        return true;
    std::size_t n = 2;
    while (isLetter(pszCmd[n]))
        ++n;
    const char* pszEcho = nullptr;
    if (std::strncmp(pszCmd, pszFrame, n) == 0)
        pszEcho = pszFrame + 2;
    else if (pszFrame[2] == '#' && std::strncmp(pszCmd + 2, pszFrame + 3, n - 2) == 0)
        pszEcho = pszFrame + 3;
    else
        return false;
    // The letters may go on into another command's: "<2ve" after "<2v-3.0>" is the late
    // answer to a tracking command, and taking it would report a move the controller never
    // acknowledged.
    if (frames::echoedCommandLetters(pszEcho) > n - 2)
        return false;
    // A query's answer carries its value; a set's is its letters, or the whole command echoed.
    // Where a query and a set share their letters (p, v), neither is taken for the other: a late
    // "<1p" of a goto is no position, and a late "<1p45.0" of a position read confirms no goto
    // "<1p30.0>".
    const char* pszRest = pszEcho + (n - 2);
    if (pszCmd[n] == '?')
        return *pszRest != '\0' || !frames::setCommandLetters(pszCmd + 2, n - 2);
    const std::size_t nArg = std::strcspn(pszCmd + n, ">");
    return *pszRest == '\0' || (std::strncmp(pszRest, pszCmd + n, nArg) == 0 && pszRest[nArg] == '\0');
}

// A trace may show a buffer that holds no NUL (256 bytes read without a closing bracket, or
// bytes a failing read left behind): it gets a terminated copy, never the buffer itself.
struct BoundedText {
    explicit BoundedText(const char* pszBuffer) {
        const std::size_t n = strnlen(pszBuffer, kReplyCapacity);
        std::memcpy(sz, pszBuffer, n);
        sz[n] = '\0';
    }
    char sz[kReplyCapacity + 1];
};

}  // namespace

int MountLink::MirelundSendCommand(const char* pszCmd, ReplyBuffer& pszResult) {
    pszResult[0] = '\0';
    if (!pszCmd || !pSerialPort)
        return kErrNoValidReply;
    int nErr = kErrNoValidReply;
    for (int iTry = 0; iTry < kTries; ++iTry) {
        nErr = MirelundSendCommandInnerLoop(pszCmd, pszResult, iTry > 0, kTryTimeoutMs[iTry]);
        if (nErr == kOk)
            return kOk;
        noteLineUntidy();
        log(this, kTraceRetry, "Mirelund::MirelundSendCommand itries %d Cmd: %s Result: %s \n",
            iTry, pszCmd, pszResult);
    }
    return nErr;
}

int MountLink::MirelundSendCommandInnerLoop(const char* pszCmd, ReplyBuffer& pszResult,
                                           bool bReadWithoutResend, int nTimeoutMs) {
    // A failed call's count means nothing, so it counts as nothing waiting.
    int nBefore = 0;
    if (pSerialPort->bytesWaitingRx(nBefore) != 0)
        nBefore = 0;

    if (bReadWithoutResend && nBefore > 0) {
        // The controller answered the last try late: its reply is the answer, and sending
        // again would only add a duplicate.
        log(this, kTraceRetry,
            "[Mirelund::MirelundSendCommandInnerLoop] %d byte(s) already waiting for Cmd: %s -- "
            "reading without resending\n",
            nBefore, pszCmd);
    } else {
        settleBeforeSending(pszCmd);
        pSerialPort->purgeTxRx();
        int nAfter = 0;
        if (pSerialPort->bytesWaitingRx(nAfter) != 0)
            nAfter = 0;
        if (nBefore > 0)
            noteLineUntidy();
        if (nBefore > 0 || nAfter > 0)
            log(this, kTraceRetry,
                "[Mirelund::MirelundSendCommandInnerLoop] purgeTxRx for Cmd: %s -- bytesWaitingRx "
                "before: %d, after: %d\n",
                pszCmd, nBefore, nAfter);
        log(this, kTraceRetry, "[Mirelund::MirelundSendCommandInnerLoop] Sending %s\n", pszCmd);
        const int nErr = WriteCommand(pszCmd);
        if (nErr != kOk)
            return nErr;
    }

    ReplyBuffer szWorking;
    int nErr = readResponse(szWorking, nTimeoutMs);
    if (nErr != kOk)
        return nErr;

    // Replies to earlier commands may still be on their way: read past at most two of them.
    for (int nExtraReads = 0; !replyMatchesCommand(pszCmd, szWorking);) {
        if (nExtraReads == kMaxExtraReads)
            return kErrNoValidReply;
        ++nExtraReads;
        noteLineUntidy();
        log(this, kTraceRetry,
            "[Mirelund::MirelundSendCommandInnerLoop] Mismatched response for Cmd: %s -- got "
            "stale reply: '%s', discarding (attempt %d/%d)\n",
            pszCmd, szWorking, nExtraReads, kMaxExtraReads);
        nErr = readResponse(szWorking, nTimeoutMs);
        if (nErr != kOk) {
            log(this, kTraceRetry,
                "[Mirelund::MirelundSendCommandInnerLoop] error %d re-reading response while "
                "discarding stale reply for Cmd: %s\n",
                nErr, pszCmd);
            return nErr;
        }
    }

    drainDuplicateReplies(pszCmd, szWorking, bReadWithoutResend);

    std::strncpy(pszResult, szWorking, kReplyCapacity);  // NUL-fills to the end
    pszResult[kReplyCapacity - 1] = '\0';
    if (szWorking[2] == 'e')
        return kErrNoValidReply;
    noteReplyTaken(pszCmd, szWorking);
    return kOk;
}

void MountLink::noteLineUntidy() {
    // No trace of its own: it falls amid a try's traces, and the settle's trace tells it.
    bLineUntidy = true;
}

void MountLink::settleBeforeSending(const char* pszCmd) {
    char szForm[8];
    formOf(pszCmd, szForm);
    if (!bLineUntidy || szForm[0] == '\0' || pszCmd[std::strlen(szForm)] == '?')
        return;
    for (TakenReply& t : takenReplies) {
        if (t.nSerial == 0 || std::strcmp(t.szForm, szForm) != 0)
            continue;
        // A command too long for the entry counts as different: it waits.
        if (std::strlen(pszCmd) < sizeof t.szCmd && std::strcmp(t.szCmd, pszCmd) == 0)
            return;
        int nLeftMs = kSettleMs;
        if (pTickCounter) {
            const int nSinceMs = pTickCounter->elapsedMs() - t.nAtMs;
            nLeftMs = nSinceMs < 0 ? kSettleMs : kSettleMs - nSinceMs;
        }
        t.nSerial = 0;  // its time is over once waited out: no later command waits for it
        if (nLeftMs <= 0)
            return;
        log(this, kTraceRetry,
            "[Mirelund::MirelundSendCommandInnerLoop] %s answered %s less than %d ms ago -- "
            "waiting %d ms for a late duplicate of that reply before sending %s\n",
            t.szForm, t.szCmd, kSettleMs, nLeftMs, pszCmd);
        if (pSleeper)
            pSleeper->sleepMs(nLeftMs);
        return;
    }
}

void MountLink::noteReplyTaken(const char* pszCmd, const char* pszReply) {
    char szForm[8];
    formOf(pszCmd, szForm);
    if (szForm[0] == '\0')
        return;
    // Only an answer that is nothing but its letters ("<1v", "<2#ve") can pass for another
    // command's: one that carries a value is a query's, and the next command of its form is
    // sent at once (a goto right after a position read keeps its timing).
    const std::size_t nForm = std::strlen(szForm);
    const std::size_t nReply = strnlen(pszReply, kReplyCapacity);
    const bool bHash = nReply > 2 && pszReply[2] == '#';
    if (nReply != nForm + (bHash ? 1 : 0))
        return;
    TakenReply* pSlot = &takenReplies[0];
    for (TakenReply& t : takenReplies) {
        if (t.nSerial != 0 && std::strcmp(t.szForm, szForm) == 0) {
            pSlot = &t;
            break;
        }
        if (t.nSerial < pSlot->nSerial)
            pSlot = &t;
    }
    std::memcpy(pSlot->szForm, szForm, sizeof szForm);
    const std::size_t n = strnlen(pszCmd, sizeof pSlot->szCmd - 1);
    std::memcpy(pSlot->szCmd, pszCmd, n);
    pSlot->szCmd[n] = '\0';
    pSlot->nAtMs = pTickCounter ? pTickCounter->elapsedMs() : 0;
    pSlot->nSerial = ++nTakenSerial;
}

int MountLink::WriteCommand(const char* pszCmd) {
    const unsigned long nLength = std::strlen(pszCmd);
    unsigned long nWritten = 0;
    const int nErr = pSerialPort->writeFile(pszCmd, nLength, nWritten);
    pSerialPort->flushTx();
    if (nErr != kOk) {
        log(this, kTraceError, "[Mirelund::WriteCommand] error %d sending command : %s\n", nErr,
            pszCmd);
        return nErr;
    }
    return kOk;
}

int MountLink::readResponse(ReplyBuffer& pszRespBuffer, int nTimeoutMs) {
    std::memset(pszRespBuffer, 0, kReplyCapacity);
    unsigned long nRead = 0;
    int nIdleMs = 0;

    for (;;) {
        int nWaiting = 0;
        const bool bBytesWaiting = pSerialPort->bytesWaitingRx(nWaiting) == 0 && nWaiting > 0;
        bool bIdle = !bBytesWaiting;
        if (bBytesWaiting) {
            unsigned long nAsk = static_cast<unsigned long>(nWaiting);
            if (nRead + nAsk > kReplyCapacity)
                nAsk = kReplyCapacity - nRead;
            unsigned long nGot = 0;
            const unsigned long nReadTimeoutMs = static_cast<unsigned long>(nTimeoutMs);
            const int nErr =
                pSerialPort->readFile(pszRespBuffer + nRead, nAsk, nGot, nReadTimeoutMs);
            if (nErr != kOk) {
                log(this, kTraceError,
                    "[Mirelund::readResponse] readFile error %d reading %lu waiting byte(s) (had "
                    "%lu byte(s) so far: '%s')\n",
                    nErr, nAsk, nRead, BoundedText(pszRespBuffer).sz);
                return nErr;
            }
            if (nGot > nAsk)  // a port that claims more than it was asked for gets no more room
                nGot = nAsk;
            if (nGot != nAsk)
                log(this, kTraceError,
                    "[Mirelund::readResponse] readFile got %lu byte(s), bytesWaitingRx had "
                    "reported %lu waiting (had %lu byte(s) so far: '%s')\n",
                    nGot, nAsk, nRead, BoundedText(pszRespBuffer).sz);
            nRead += nGot;
            if (nGot > 0)
                nIdleMs = 0;
            else
                bIdle = true;  // a port that keeps delivering nothing must not hold the read
        }
        if (bIdle) {
            if (nIdleMs >= nTimeoutMs)
                return kErrNoValidReply;
            if (pSleeper)
                pSleeper->sleepMs(kPollStepMs);
            nIdleMs += kPollStepMs;
        }

        // Only the last byte read decides: a '>' followed by more bytes does not end the reply.
        if (nRead > 0 && pszRespBuffer[nRead - 1] == '>') {
            // The controller's frames are printable text. In raw mode a byte with a framing
            // error, and a break, reach us as a NUL, and noise as any byte: inside the newest
            // frame it would cut the value short ("<1p4" of "<1p4\0.5"), so that is no reply.
            std::size_t nFrame = nRead - 1;
            while (nFrame > 0 && pszRespBuffer[nFrame] != '<')
                --nFrame;
            for (std::size_t i = nFrame; i + 1 < nRead; ++i) {
                const unsigned char c = static_cast<unsigned char>(pszRespBuffer[i]);
                if (c < 0x20 || c >= 0x7f) {
                    log(this, kTraceError,
                        "[Mirelund::readResponse] byte 0x%02x inside the reply (noise, a framing "
                        "error or a break on the line): %lu byte(s) discarded\n",
                        c, nRead);
                    return kErrNoValidReply;
                }
            }
            // Before it, a NUL would hide the frame from the matching, which reads the buffer
            // as text: the frame moves to the start, the noise before it goes.
            if (nFrame > 0 && std::memchr(pszRespBuffer, '\0', nFrame)) {
                std::memmove(pszRespBuffer, pszRespBuffer + nFrame, nRead - nFrame);
                std::memset(pszRespBuffer + (nRead - nFrame), 0, nFrame);
                nRead -= nFrame;
            }
            pszRespBuffer[nRead - 1] = '\0';
            log(this, kTraceRoutine, "[Mirelund::readResponse] *pszRespBuffer = %s nErr %d\n",
                pszRespBuffer, 0);
            return kOk;
        }
        if (nRead >= kReplyCapacity) {
            log(this, kTraceError,
                "[Mirelund::readResponse] No closing bracket: *pszRespBuffer = %s bytes read %lu\n",
                BoundedText(pszRespBuffer).sz, nRead);
            return kErrNoValidReply;
        }
    }
}

bool MountLink::replyMatchesCommand(const char* pszCmd, ReplyBuffer& pszRespBuffer) {
    // Only the newest frame in the buffer counts; older ones are a backlog.
    const std::size_t nLength = strnlen(pszRespBuffer, kReplyCapacity);
    if (!pszCmd || nLength == kReplyCapacity)  // no NUL: not a reply the exchange produced
        return false;
    std::size_t nFrame = 0;
    for (std::size_t i = nLength; i > 0; --i) {
        if (pszRespBuffer[i - 1] == '<') {
            nFrame = i - 1;
            break;
        }
    }
    if (!frameAnswersCommand(pszCmd, pszRespBuffer + nFrame))
        return false;
    if (nFrame > 0) {
        std::memmove(pszRespBuffer, pszRespBuffer + nFrame, nLength - nFrame + 1);
        log(this, kTraceRetry,
            "[Mirelund::MirelundSendCommandInnerLoop] Recovered matching reply for Cmd: %s from "
            "end of stale backlog: '%s'\n",
            pszCmd, pszRespBuffer);
    }
    return true;
}

void MountLink::drainDuplicateReplies(const char* pszCmd, ReplyBuffer& pszRespBuffer,
                                     bool bReadWithoutResend) {
    // On a first try nothing was late yet; on a later try the command may have been answered
    // twice (late, and again after the resend), and the newest answer is the one to keep.
    if (!bReadWithoutResend)
        return;
    ReplyBuffer szNewer;
    for (int nPass = 1; nPass <= kDrainPasses; ++nPass) {
        if (pSleeper)
            pSleeper->sleepMs(kDrainWaitMs);
        int nWaiting = 0;
        if (pSerialPort->bytesWaitingRx(nWaiting) != 0 || nWaiting <= 0)
            return;
        log(this, kTraceRetry,
            "[Mirelund::MirelundSendCommandInnerLoop] %d more byte(s) already waiting after "
            "matching reply for Cmd: %s -- reading likely duplicate reply (attempt %d/%d)\n",
            nWaiting, pszCmd, nPass, kDrainPasses);
        if (readResponse(szNewer, kDrainReadTimeoutMs) != kOk ||
            !frameAnswersCommand(pszCmd, szNewer)) {
            log(this, kTraceError,
                "[Mirelund::MirelundSendCommandInnerLoop] extra reply for Cmd: %s did not match "
                "or failed to read - keeping previous reply: '%s'\n",
                pszCmd, pszRespBuffer);
            return;
        }
        log(this, kTraceRetry,
            "[Mirelund::MirelundSendCommandInnerLoop] discarding stale duplicate reply: '%s', "
            "keeping newer reply: '%s' for Cmd: %s\n",
            pszRespBuffer, szNewer, pszCmd);
        std::memcpy(pszRespBuffer, szNewer, kReplyCapacity);
    }
}
