#pragma once
// The link to the controller: the command exchange and the command set, the only code that
// forms frames and reads replies. The mount engine is a link with the mount's state on top;
// the link knows nothing of that state, so it never includes the mount.

#include <array>
#include <cstddef>

#include "../common/HostServices.h"

constexpr std::size_t kReplyCapacity = 256;
// A reply as the exchange hands it over: the frame from its '<' up to, not including, its
// closing '>', NUL-filled to the end.
using ReplyBuffer = char[kReplyCapacity];
// A command frame, formatted into a buffer of the same size.
using CommandBuffer = char[kReplyCapacity];

class MountLink {
public:
    // --- Command exchange (Exchange.cpp) ----------------------------------------------------
    // Up to three tries of one exchange; 0, or the third try's result.
    int MirelundSendCommand(const char* pszCmd, ReplyBuffer& pszResult);
    int MirelundSendCommandInnerLoop(const char* pszCmd, ReplyBuffer& pszResult,
                                     bool bReadWithoutResend, int nTimeoutMs);
    int WriteCommand(const char* pszCmd);
    int readResponse(ReplyBuffer& pszRespBuffer, int nTimeoutMs);
    bool replyMatchesCommand(const char* pszCmd, ReplyBuffer& pszRespBuffer);
    void drainDuplicateReplies(const char* pszCmd, ReplyBuffer& pszRespBuffer,
                               bool bReadWithoutResend);
    // Before a set command is written: when a different command of the same form (axis and
    // letters) had an answer of nothing but its letters taken less than kSettleMs ago, waits
    // out the rest of that time, so a late duplicate of that answer is in the port before the
    // purge and not taken for this command's. Queries never wait (their answers carry values).
    // Only once the line has shown that answers come late or twice (bytes waiting at a
    // purge, a stale frame read past, a failed try): on a clean line two sets of one form go
    // out at once, so a guide pulse ends on time.
    void settleBeforeSending(const char* pszCmd);
    void noteLineUntidy();
    void noteReplyTaken(const char* pszCmd, const char* pszReply);
    static constexpr int kSettleMs = 300;

    // --- Command set (Commands.cpp) ---------------------------------------------------------
    // Each names one command of the controller: it forms the frame, sends it with
    // MirelundSendCommand into szResp and, for a query, reads the value at its position.
    // Each returns the exchange's result; a frame that cannot be formed (a value that is not
    // finite, a frame that would not fit) is never sent and gives kErrNoValidReply.
    // nAxis is 1 (right ascension) or 2 (declination).
    int sendAxis1Direction(bool bNorth, ReplyBuffer& szResp);                 // <1d1>, <1d-1>
    int querySlewSpeed(double& dArcsecPerSec, ReplyBuffer& szResp);          // <1zs?>
    int queryAcceleration(int nAxis, double& dArcsecPerSec2, ReplyBuffer& szResp);  // <1a?>
    int queryVelocity(int nAxis, double& dArcsecPerSec, ReplyBuffer& szResp);       // <1v?>
    // The text after "<1zv", cut to fit nVersionSize with its NUL.
    int queryFirmwareVersion(char* pszVersion, std::size_t nVersionSize, ReplyBuffer& szResp);
    int sendLatitudeLimit(double dDegrees, ReplyBuffer& szResp);              // <1la%f>
    int sendMeridianLimit(double dDegrees, ReplyBuffer& szResp);              // <1lt%f>
    int sendHorizonLimit(double dDegrees, ReplyBuffer& szResp);               // <1lh%f>
    int queryAxisPosition(int nAxis, double& dDegrees, ReplyBuffer& szResp);  // <1p?>
    int setAxisPosition(int nAxis, double dDegrees, ReplyBuffer& szResp);     // <1y%f>
    int setTrackingVelocity(int nAxis, double dArcsecPerSec, ReplyBuffer& szResp);  // <1ve%f>
    // pszSent, when given, receives the frame as it went out (for the slew trace).
    int gotoAxisAngle(int nAxis, double dDegrees, ReplyBuffer& szResp,
                      CommandBuffer* pszSent = nullptr);                      // <1p%f>
    int gotoParkAngle(int nAxis, ReplyBuffer& szResp);                        // <1p0.0>
    int queryAxisMoving(int nAxis, bool& bMoving, ReplyBuffer& szResp);       // <1t?>
    int moveAxisAtVelocity(int nAxis, double dArcsecPerSec, ReplyBuffer& szResp);  // <1v%f>
    int stopAxis(int nAxis, ReplyBuffer& szResp);                             // <1x>

    // Services, borrowed from the driver object.
    HostSerialPort* pSerialPort = nullptr;
    HostSleeper* pSleeper = nullptr;
    HostTickCounter* pTickCounter = nullptr;  // none: every settle waits its whole time

    // The last command of each form whose bare-letters answer was taken, and when (the tick
    // counter's ms).
    struct TakenReply {
        char szForm[8];
        char szCmd[64];
        int nAtMs;
        unsigned nSerial;  // 0: unused; else orders the entries, for replacing the oldest
    };
    static constexpr std::size_t kTakenForms = 24;
    std::array<TakenReply, kTakenForms> takenReplies{};
    unsigned nTakenSerial = 0;
    bool bLineUntidy = false;  // for the driver object's life: a line that did it once may again
};
