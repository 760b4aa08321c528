#pragma once
// The mount engine: the driver's model of the one mount it controls, and every operation it
// runs against it. The driver object holds exactly one, for its whole life, and calls it only
// with the host's I/O lock held, so the engine keeps no lock of its own. Fields that the
// driver reads without that lock (the link flag, the pier side, the parked flag) are atomic.

#include <array>
#include <atomic>
#include <cstddef>

#include "../common/HostServices.h"

constexpr std::size_t kReplyCapacity = 256;
// A reply as the exchange hands it over: the frame from its '<' up to, not including, its
// closing '>', NUL-filled to the end.
using ReplyBuffer = char[kReplyCapacity];
// A command frame, formatted into a buffer of the same size.
using CommandBuffer = char[kReplyCapacity];

constexpr double SiderealRate = 15.04106864;  // arcseconds per second
constexpr int kRateCount = 13;

class Mirelund {
public:
    Mirelund();
    ~Mirelund();
    Mirelund(const Mirelund&) = delete;
    Mirelund& operator=(const Mirelund&) = delete;

    // --- Command exchange (src/link/Exchange.cpp) ------------------------------------------
    // Up to three tries of one exchange; 0, or the third try's result.
    int MirelundSendCommand(const char* pszCmd, ReplyBuffer& pszResult);
    int MirelundSendCommandInnerLoop(const char* pszCmd, ReplyBuffer& pszResult,
                                     bool bReadWithoutResend, int nTimeoutMs);
    int WriteCommand(const char* pszCmd);
    int readResponse(ReplyBuffer& pszRespBuffer, int nTimeoutMs);
    bool replyMatchesCommand(const char* pszCmd, ReplyBuffer& pszRespBuffer);
    void drainDuplicateReplies(const char* pszCmd, ReplyBuffer& pszRespBuffer,
                               bool bReadWithoutResend);

    // --- Command set (src/link/Commands.cpp) ------------------------------------------------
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

    // --- Tracking command and motion state (src/mount/Tracking.cpp) -------------------------
    int setTrackingRates(bool bTrackingOn, bool bIgnoreRates, double dRaRateArg,
                         double dDecRateArg);
    int isSlewToComplete(bool& bComplete);

    // --- Connection (src/mount/Connection.cpp) ----------------------------------------------
    int Connect(const char* pszPort);
    int getFirmwareVersion(char* pszVersion, std::size_t nVersionSize);
    int sendSafetyLimits(double dMeridianLimitDeg, double dHorizonLimitDeg, double dLatitudeDeg);

    // --- Position and sync (src/mount/Position.cpp) -----------------------------------------
    int getHaAndDec(double& dHa, double& dDec);
    int setAxisPositions(double dHa, double dDec);

    // --- Slews, abort and park (src/mount/Slewing.cpp) --------------------------------------
    int startSlewTo(double dHa, double dDec, double dRa);
    // The end-of-slew correction: a residual under 100 arcseconds joins dAxis1Offset.
    int finishSlewTo();
    // Stops both axes; bAborted is set only when both stops were accepted.
    int abortMotion();
    int beginPark();
    // Complete at once when no park is under way; bParked = !bAborted once both axes stand.
    int parkIsComplete(bool& bComplete);

    // --- Open-loop moves (src/mount/Moves.cpp) ----------------------------------------------
    // Direction 0..3 (north, south, east, west), rate index 0..12. Anything else sends
    // nothing and gives kErrCommandFailed.
    int startOpenLoopMove(int nDirection, int nRateIndex);
    static bool isOpenLoopMove(int nDirection, int nRateIndex) {
        return nDirection >= 0 && nDirection <= 3 && nRateIndex >= 0 && nRateIndex < kRateCount;
    }

    // Services, borrowed from the driver object.
    HostSerialPort* pSerialPort = nullptr;
    HostSkyFacade* pSkyFacade = nullptr;
    HostSleeper* pSleeper = nullptr;

    std::atomic<bool> bLinked{false};   // the serial port is open
    char sFirmwareVersion[kReplyCapacity] = {};
    bool bNorthern = true;
    int nMountType = 1;                 // 1 two-sided, 0 single arm

    double dAxis1 = 0.0;                // degrees, as last read
    double dAxis2 = 0.0;
    bool bTracking = true;
    double dRaRate = 0.0;               // arcseconds per second, relative to sidereal
    double dDecRate = 0.0;
    std::atomic<bool> bParked{false};
    bool bParking = false;
    bool bAborted = false;

    double dAxis1SlewSpeed = 10800.0;   // arcseconds per second
    double dAxis1Accel = 3600.0;        // arcseconds per second squared
    double dAxis2Accel = 3600.0;
    double dAxis1Offset = 0.0;          // degrees, added to every axis-1 slew target
    double dSlewTargetRa = 0.0;         // hours
    int nMoveDirection = 0;
    std::atomic<bool> bBeyondPole{false};

    std::array<const char*, kRateCount> rateNames;
    std::array<double, kRateCount> rateValues;  // multiples of the sidereal rate
    int nGuideRates = 4;
};
