#pragma once
// The mount engine: the driver's model of the one mount it controls, and every operation it
// runs against it. The driver object holds exactly one, for its whole life, and calls it only
// with the host's I/O lock held, so the engine keeps no lock of its own. Fields that the
// driver reads without that lock (the link flag, the pier side, the parked flag) are atomic.
// The exchange and the command set it runs on are the link's (link/Link.h), a layer below.

#include <array>
#include <atomic>
#include <cstddef>

#include "../common/HostServices.h"
#include "../link/Link.h"

constexpr double SiderealRate = 15.04106864;  // arcseconds per second
constexpr int kRateCount = 13;

class Mirelund : public MountLink {
public:
    Mirelund();
    ~Mirelund();
    Mirelund(const Mirelund&) = delete;
    Mirelund& operator=(const Mirelund&) = delete;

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

    // Services, borrowed from the driver object (the port and the sleeper are the link's).
    HostSkyFacade* pSkyFacade = nullptr;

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
