/*
 * Builds and tears down the driver object, loads its settings and hands out its faces by name. The
 * constructor passes the host's services to the engine, then reads the settings and picks the
 * mount type. Two link flags exist: the driver's own is set once a connect has fully succeeded,
 * while the engine's follows the serial port. The short answers about names, limits and pier side
 * use constants or atomic fields and take no lock, so they never wait for serial traffic.
 */
#include "X2Mount.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "../common/Trace.h"
#include "InterfaceIds.h"

X2Mount::X2Mount(const char* pszDriverSelection, int nInstance, HostSerialPort* pSerial,
                 HostSkyFacade* pSky, HostSleeper* pSleep, HostSettingsStore* pStore,
                 LoggerInterface* pLog, HostIoMutex* pMutex, HostTickCounter* pTicks)
    : nInstanceIndex(nInstance),
      pSerialPort(pSerial),
      pSkyFacade(pSky),
      pSleeper(pSleep),
      pSettings(pStore),
      pLogger(pLog),
      pIoMutex(pMutex),
      pTickCounter(pTicks) {
    // The engine only borrows these pointers; this object keeps ownership and deletes them in its
    // destructor.
    engine.pSerialPort = pSerialPort;
    engine.pSkyFacade = pSkyFacade;
    engine.pSleeper = pSleeper;
    engine.pTickCounter = pTicks;

    // Without a store the settings keep their zero values, not the store's defaults.
    if (pSettings)
        readSettings();

    const char* pszSelection = pszDriverSelection ? pszDriverSelection : "";
    // The match is a case-sensitive substring test: a selection containing "Single Arm" gives 0,
    // and any other text, or a null one turned into an empty string, gives 1.
    engine.nMountType = std::strstr(pszSelection, "Single Arm") ? 0 : 1;
    log(this, kTraceRoutine, "X2Mount constructor called pszDriverSelection: %s %d\n",
        pszSelection, engine.nMountType);
}

X2Mount::~X2Mount() {
    // Motion and tracking go on as they were: closing sends nothing to the mount.
    if (bLinked.load()) {
        // This scope must end before the deletes below, because leaving it calls unlock on
        // pIoMutex, and closePort still needs pSerialPort.
        ScopedIoLock lock(pIoMutex);
        closePort();
    }
    delete pSerialPort;
    delete pSkyFacade;
    delete pSleeper;
    delete pSettings;
    delete pLogger;
    delete pIoMutex;
    delete pTickCounter;
}

// The caller holds the I/O lock. A repeated call does nothing more to the port, since the first
// one clears the engine's flag. The driver's own link flag is left to the caller.
void X2Mount::closePort() {
    if (engine.bLinked.load() && pSerialPort) {
        pSerialPort->flushTx();
        pSerialPort->purgeTxRx();
        pSerialPort->closePort();
    }
    engine.bLinked = false;
}

// An unknown or null name is no error: the result is kOk with a null face, so callers must test
// the pointer and not the code. ppVal itself must not be null.
int X2Mount::queryAbstraction(const char* pszName, void** ppVal) {
    *ppVal = nullptr;
    log(this, kTraceRoutine, "queryAbstrcttion Called: pszName %s\n", pszName ? pszName : "(null)");
    if (!pszName)
        return kOk;

    struct Entry {
        const char* pszId;
        void* pFace;
    };
    // The single-arm mount has no asymmetrical face to offer.
    void* pAsymmetrical =
        mountKind() == 1 ? static_cast<AsymmetricalEquatorialInterface*>(this) : nullptr;
    // Each cast picks the address of that one base inside the object before the type is lost; a
    // plain this would give the same address for every name. The logger is the host's own object
    // and may be null.
    const Entry table[] = {
        {faceid::kSyncMount, static_cast<SyncMountInterface*>(this)},
        {faceid::kSlewTo, static_cast<SlewToInterface*>(this)},
        {faceid::kAsymmetricalEquatorial, pAsymmetrical},
        {faceid::kOpenLoopMove, static_cast<OpenLoopMoveInterface*>(this)},
        {faceid::kPulseGuide2, static_cast<PulseGuideInterface2*>(this)},
        {faceid::kNeedsRefraction,
         static_cast<NeedsRefractionInterface*>(this)},
        {faceid::kModalSettingsDialog,
         static_cast<ModalSettingsDialogInterface*>(this)},
        {faceid::kGuiEvent, static_cast<X2GUIEventInterface*>(this)},
        {faceid::kTrackingRates,
         static_cast<TrackingRatesInterface*>(this)},
        {faceid::kPark, static_cast<ParkInterface*>(this)},
        {faceid::kUnpark, static_cast<UnparkInterface*>(this)},
        {faceid::kLogger, pLogger},
        {faceid::kSerialPortParams2,
         static_cast<SerialPortParams2Interface*>(this)},
        {faceid::kDriverSlewsToPark,
         static_cast<DriverSlewsToParkPositionInterface*>(this)},
    };
    for (const Entry& entry : table)
        if (std::strcmp(pszName, entry.pszId) == 0)
            *ppVal = entry.pFace;
    return kOk;
}

// Needs a store, which the constructor checks. Bad values are replaced in memory only, so the
// message returns at each start until the stored value is changed.
void X2Mount::readSettings() {
    // The meridian limit is in hours and the horizon limit in degrees: openLink sends these
    // defaults to the firmware as 1.0 * 15 + 3 = 18 and 0.0 - 3 = -3 degrees.
    constexpr double kDefaultMeridian = 1.0, kDefaultHorizon = 0.0;
    char szLine[160];
    // A hand-edited index outside the guide rates would guide at a jog rate (12 is 512x).
    const int nIndex = pSettings->readInt(kSettingsSection, "GuideRate", 0);
    if (nIndex < 0 || nIndex >= engine.nGuideRates) {
        std::snprintf(szLine, sizeof szLine,
                      "Mirelund: stored GuideRate %d is not a guide rate (0 to %d) - using 0",
                      nIndex, engine.nGuideRates - 1);
        logError(szLine);
    }
    // With four guide rates, 0 to 3 are kept, while -1 or 4 becomes 0.
    nGuideRateIndex = nIndex >= 0 && nIndex < engine.nGuideRates ? nIndex : 0;

    // A limit that is not a number would keep the limit monitor from ever acting.
    const struct {
        const char* pszKey;
        double dDefault;
        // A reference, so storing through the table sets the member itself.
        std::atomic<double>& dField;
    } limits[] = {{"HPMeridian", kDefaultMeridian, dMeridianLimit},
                  {"HorizonLimit", kDefaultHorizon, dHorizonLimit}};
    for (const auto& limit : limits) {
        const double dValue = pSettings->readDouble(kSettingsSection, limit.pszKey, limit.dDefault);
        // Infinities are refused here too, not just NaN.
        if (!std::isfinite(dValue)) {
            std::snprintf(szLine, sizeof szLine,
                          "Mirelund: stored %s is not a number - using %.1f", limit.pszKey,
                          limit.dDefault);
            logError(szLine);
        }
        limit.dField = std::isfinite(dValue) ? dValue : limit.dDefault;
    }
}

void X2Mount::logError(const char* pszText) {
    if (pszText && pLogger)
        pLogger->logMessage(pszText);
}

void X2Mount::hardwareShortName(HostText& str) {
    str.setText(bLinked.load() ? "Mirelund" : "Not connected1");
}

void X2Mount::hardwareLongName(HostText& str) { str.setText("MirelundPro Mount"); }

void X2Mount::hardwareDescription(HostText& str) {
    str.setText("MirelundPro Telescope Control System");
}

void X2Mount::hardwareModel(HostText& str) {
    str.setText(bLinked.load() ? "Mirelund" : "Not connected");
}

void X2Mount::driverDescription(HostText& str) { str.setText("Mirelund X2 plugin by Venmoor"); }

// Gives the side stored by the last complete position read and asks the mount nothing. Without a
// link bBeyond is left untouched.
int X2Mount::isBeyondPole(bool& bBeyond) {
    if (!bLinked.load())
        return kErrNotLinked;
    bBeyond = engine.bBeyondPole.load();
    return kOk;
}

// Answers without a link as well, since the limit is a setting; dWest is in hours.
int X2Mount::meridianLimits(double& dEast, double& dWest) {
    dEast = 0.0;
    dWest = dMeridianLimit.load();
    return kOk;
}

int X2Mount::pulseGuideSetup(int& nRateIndex, OpenLoopMoveInterface*& pOpenLoop) {
    nRateIndex = nGuideRateIndex.load();
    void* pFace = nullptr;
    int nErr = queryAbstraction(faceid::kOpenLoopMove, &pFace);
    // queryAbstraction made this pointer from the same face type, which is what makes the cast
    // back from void valid.
    pOpenLoop = static_cast<OpenLoopMoveInterface*>(pFace);
    return nErr;
}
