#pragma once
// The driver object: the only object the host ever holds. It implements every face of the
// driver at once, owns the host services handed to the factory and holds the mount engine.

#include <atomic>

#include "../mount/Mirelund.h"
#include "DriverInterfaces.h"
#include "../common/ResultCodes.h"
#include "ScopedIoLock.h"

class X2Mount : public MountDriverInterface,
                public SyncMountInterface,
                public SlewToInterface,
                public AsymmetricalEquatorialInterface,
                public OpenLoopMoveInterface,
                public TrackingRatesInterface,
                public ParkInterface,
                public UnparkInterface,
                public ModalSettingsDialogInterface,
                public X2GUIEventInterface,
                public SerialPortParams2Interface,
                public DriverSlewsToParkPositionInterface,
                public PulseGuideInterface2 {
public:
    X2Mount(const char* pszDriverSelection, int nInstanceIndex, HostSerialPort* pSerialPort,
            HostSkyFacade* pSkyFacade, HostSleeper* pSleeper, HostSettingsStore* pSettings,
            LoggerInterface* pLogger, HostIoMutex* pIoMutex, HostTickCounter* pTickCounter);
    ~X2Mount() override;
    X2Mount(const X2Mount&) = delete;
    X2Mount& operator=(const X2Mount&) = delete;

    // DriverRootInterface
    int driverKind() override { return 1; }
    int queryAbstraction(const char* pszName, void** ppVal) override;

    // MountDriverInterface
    bool mountOptionFlag() override { return false; }
    int getRaDec(double& dRa, double& dDec) override;
    int abortMotion() override;
    int mountKind() override { return engine.nMountType; }

    // LinkInterface
    int openLink() override;
    int closeLink() override;
    bool linkIsOpen() override { return engine.bLinked.load(); }

    // HardwareInfoInterface
    void hardwareShortName(HostText& str) override;
    void hardwareLongName(HostText& str) override;
    void hardwareDescription(HostText& str) override;
    void hardwareFirmware(HostText& str) override;
    void hardwareModel(HostText& str) override;

    // DriverInfoInterface
    double driverVersion() override { return 2.04; }
    void driverDescription(HostText& str) override;

    // SyncMountInterface
    int syncMount(const double& dRa, const double& dDec) override;
    bool syncState() override { return true; }

    // SlewToInterface
    int startSlewTo(const double& dRa, const double& dDec) override;
    int slewIsComplete(bool& bComplete) override;
    int finishSlewTo() override;

    // AsymmetricalEquatorialInterface
    bool reportsBeyondPole() override { return true; }
    int isBeyondPole(bool& bBeyond) override;
    int meridianLimits(double& dEast, double& dWest) override;

    // OpenLoopMoveInterface
    int startOpenLoopMove(const int& nDirection, const int& nRateIndex) override;
    int endOpenLoopMove() override;
    bool openLoopOptionFlag() override { return true; }
    int rateCount() override;
    int rateNameFromIndexOpenLoopMove(const int& nRateIndex, char* pszOut,
                                      const int& nOutMaxSize) override;
    int currentRateIndex() override { return nJogRateIndex.load(); }

    // TrackingRatesInterface
    int setTrackingRates(const bool& bTrackingOn, const bool& bIgnoreRates,
                         const double& dRaRate, const double& dDecRate) override;
    int trackingOff() override;
    int siderealTrackingOn() override;
    int trackingRates(bool& bTrackingOn, double& dRaRate, double& dDecRate) override;

    // ParkInterface
    bool parkedState() override { return engine.bParked.load(); }
    int beginPark() override;
    int parkIsComplete(bool& bComplete) override;
    int finishPark() override { return 0; }

    // UnparkInterface
    int beginUnpark() override;
    int unparkIsComplete(bool& bComplete) override {
        bComplete = true;
        return 0;
    }
    int finishUnpark() override { return 0; }

    // ModalSettingsDialogInterface (src/settings/)
    int prepareSettingsDialog() override { return 0; }
    int runSettingsDialog() override;

    // X2GUIEventInterface: the dialog has no live controls, so its events need no answer.
    void onGuiEvent(HostDialogExchange*, const char*) override {}

    // SerialPortParams2Interface (src/settings/)
    void portName(HostText& str) override;
    void setPortName(const char* pszPort) override;
    int baudRate() override { return 115200; }
    void setBaudRate(const int&) override {}
    bool baudRateFlag() override { return true; }
    int parity() override { return 0; }
    void setParity(const int&) override {}
    bool parityFlag() override { return true; }

    // PulseGuideInterface2
    int pulseGuideSetup(int& nRateIndex, OpenLoopMoveInterface*& pOpenLoop) override;

private:
    // The guarded call every mount operation goes through: 215 when not linked, otherwise
    // the engine call under the I/O lock, a failure reported as 206 (after the error text,
    // when one is given and the host gave a logger).
    template <class EngineCall>
    int guarded(EngineCall&& call, const char* pszErrorText = nullptr) {
        if (!bLinked.load())
            return kErrNotLinked;
        ScopedIoLock lock(pIoMutex);
        // Another thread may have closed the link while this one waited for the lock.
        if (!bLinked.load())
            return kErrNotLinked;
        if (call() == kOk)
            return kOk;
        logError(pszErrorText);
        return kErrCommandFailed;
    }

    // The lock first, then the link test: 215 is answered with the lock taken and released.
    template <class Body>
    int lockedThenLinked(Body&& body) {
        ScopedIoLock lock(pIoMutex);
        if (!bLinked.load())
            return kErrNotLinked;
        return body();
    }

    void logError(const char* pszText);
    // The three numeric settings from the store, each one a value the driver can use.
    void readSettings();
    // The port name from the store, "COM1" when none is stored.
    void readPortName(char (&szPort)[1000]);
    void closePort();

public:
    int nInstanceIndex;
    HostSerialPort* pSerialPort;
    HostSkyFacade* pSkyFacade;
    HostSleeper* pSleeper;
    HostSettingsStore* pSettings;
    LoggerInterface* pLogger;
    HostIoMutex* pIoMutex;
    HostTickCounter* pTickCounter;
    Mirelund engine;
    std::atomic<bool> bLinked{false};
    std::atomic<int> nJogRateIndex{1};
    int nLimitStrikes = 0;
    std::atomic<int> nGuideRateIndex{0};
    std::atomic<double> dMeridianLimit{0.0};  // hours
    std::atomic<double> dHorizonLimit{0.0};   // degrees
};

constexpr const char* kSettingsSection = "MirelundMount";
