/*
 * Abstract classes through which a host reaches a mount driver, and the types of two C entry
 * points. MountDriverInterface joins five of the classes into one main face; a host asks for the
 * further ones by name through queryAbstraction. A pure operation must be supplied by the driver,
 * while one with a body may be left as it stands. Slews, parks and unparks are split into a start,
 * a completion poll and a finish, so no call has to block while the mount moves.
 */
#pragma once
// The faces the host holds the driver by. The host calls each operation by its position in
// its interface, so the order of the operations in every class is part of the contract.
// Bodies given here are the interface's own defaults.

#include "../common/HostServices.h"

class DriverRootInterface {
public:
    // In the usual C++ object layouts a virtual destructor takes its own place in the call table.
    // Adding, moving or removing one shifts the operations declared after it.
    virtual ~DriverRootInterface() {}
    virtual int driverKind() = 0;
    // The result travels as a void pointer, so it must be made from the exact face type and cast
    // back to that same type; each base class may sit at a different address inside the driver
    // object.
    virtual int queryAbstraction(const char* pszName, void** ppVal) = 0;
};

class LinkInterface {
public:
    virtual ~LinkInterface() {}
    virtual int openLink() = 0;
    virtual int closeLink() = 0;
    virtual bool linkIsOpen() = 0;
    virtual bool linkOptionFlag() { return false; }
};

class HardwareInfoInterface {
public:
    virtual ~HardwareInfoInterface() {}
    virtual void hardwareShortName(HostText& str) = 0;
    virtual void hardwareLongName(HostText& str) = 0;
    virtual void hardwareDescription(HostText& str) = 0;
    virtual void hardwareFirmware(HostText& str) = 0;
    virtual void hardwareModel(HostText& str) = 0;
};

class DriverInfoInterface {
public:
    virtual ~DriverInfoInterface() {}
    virtual double driverVersion() = 0;
    virtual void driverDescription(HostText& str) = 0;
};

class NeedsRefractionInterface {
public:
    virtual ~NeedsRefractionInterface() {}
    virtual bool refractionNeeded() { return true; }
};

// The order of the bases decides where each face lies inside the object, so it is as fixed as the
// order of the operations.
class MountDriverInterface : public DriverRootInterface,
                             public LinkInterface,
                             public HardwareInfoInterface,
                             public DriverInfoInterface,
                             public NeedsRefractionInterface {
public:
    virtual ~MountDriverInterface() {}
    virtual bool mountOptionFlag() = 0;
    virtual int getRaDec(double& dRa, double& dDec) = 0;
    virtual int abortMotion() = 0;
    virtual int mountKind() = 0;
};

class SyncMountInterface {
public:
    virtual ~SyncMountInterface() {}
    // Inputs are const references, so the caller passes addresses. An override must repeat these
    // parameter types exactly, or it becomes a separate overload and this operation stays pure.
    virtual int syncMount(const double& dRa, const double& dDec) = 0;
    virtual bool syncState() = 0;
};

class SlewToInterface {
public:
    virtual ~SlewToInterface() {}
    virtual int startSlewTo(const double& dRa, const double& dDec) = 0;
    virtual int slewIsComplete(bool& bComplete) = 0;
    // Called once slewIsComplete has given true: this driver measures the remaining axis 1 error
    // here, which means nothing while the axis still moves.
    virtual int finishSlewTo() = 0;
};

class AsymmetricalEquatorialInterface {
public:
    virtual ~AsymmetricalEquatorialInterface() {}
    virtual bool reportsBeyondPole() { return false; }
    // The output is written before success is returned, so a driver without pier sides still gives
    // the caller a defined answer.
    virtual int isBeyondPole(bool& bBeyond) {
        bBeyond = false;
        return 0;
    }
    virtual double flipAngle() { return 0.0; }
    virtual int meridianLimits(double& dEast, double& dWest) {
        dEast = 0.0;
        dWest = 0.0;
        return 0;
    }
};

class OpenLoopMoveInterface {
public:
    virtual ~OpenLoopMoveInterface() {}
    virtual int startOpenLoopMove(const int& nDirection, const int& nRateIndex) = 0;
    // A started move has no duration of its own; it runs until this call ends it.
    virtual int endOpenLoopMove() = 0;
    virtual bool openLoopOptionFlag() { return false; }
    virtual int rateCount() = 0;
    // Valid indices run from 0 to rateCount() - 1. The size counts the whole buffer, its closing
    // zero byte included.
    virtual int rateNameFromIndexOpenLoopMove(const int& nRateIndex, char* pszOut,
                                              const int& nOutMaxSize) = 0;
    virtual int currentRateIndex() = 0;
};

class TrackingRatesInterface {
public:
    virtual ~TrackingRatesInterface() {}
    virtual int setTrackingRates(const bool& bTrackingOn, const bool& bIgnoreRates,
                                 const double& dRaRate, const double& dDecRate) = 0;
    // Both shortcuts go through the virtual setTrackingRates, so a driver that overrides only that
    // one gets them as well. The zeros merely fill the places of rates that are ignored.
    virtual int trackingOff() { return setTrackingRates(false, true, 0.0, 0.0); }
    virtual int siderealTrackingOn() { return setTrackingRates(true, true, 0.0, 0.0); }
    // While tracking is off this driver reports an RA rate of 15.0410681, not zero, so bTrackingOn
    // has to be read first.
    virtual int trackingRates(bool& bTrackingOn, double& dRaRate, double& dDecRate) = 0;
};

class ParkInterface {
public:
    virtual ~ParkInterface() {}
    virtual bool parkedState() { return false; }
    virtual int beginPark() = 0;
    // This driver also answers true when no park is under way, so completion alone does not prove
    // that the mount is parked; parkedState tells that.
    virtual int parkIsComplete(bool& bComplete) = 0;
    virtual int finishPark() = 0;
};

class UnparkInterface {
public:
    virtual ~UnparkInterface() {}
    virtual int beginUnpark() = 0;
    virtual int unparkIsComplete(bool& bComplete) = 0;
    virtual int finishUnpark() = 0;
};

class ModalSettingsDialogInterface {
public:
    virtual ~ModalSettingsDialogInterface() {}
    virtual int prepareSettingsDialog() = 0;
    virtual int runSettingsDialog() = 0;
};

// The receiver of the dialog's events; it has one operation and no destructor.
class X2GUIEventInterface {
public:
    virtual void onGuiEvent(HostDialogExchange* pExchange, const char* pszEvent) = 0;

protected:
    // Protected and not virtual: nobody can delete the object through this face, and the call
    // table keeps its single entry.
    ~X2GUIEventInterface() {}
};

class SerialPortParams2Interface {
public:
    virtual ~SerialPortParams2Interface() {}
    virtual void portName(HostText& str) = 0;
    virtual void setPortName(const char* pszPort) = 0;
    virtual int baudRate() = 0;
    virtual void setBaudRate(const int& nBaudRate) = 0;
    virtual bool baudRateFlag() = 0;
    virtual int parity() = 0;
    virtual void setParity(const int& nParity) = 0;
    virtual bool parityFlag() = 0;
    // From here on the defaults describe a fixed setting: the setter drops its value, and the
    // getter goes on giving the same number.
    virtual int dataBits() { return 8; }
    virtual void setDataBits(const int&) {}
    virtual bool dataBitsFlag() { return true; }
    virtual int stopBits() { return 1; }
    virtual void setStopBits(const int&) {}
    virtual bool stopBitsFlag() { return true; }
    virtual int flowControl() { return 0; }
    virtual void setFlowControl(const int&) {}
    virtual bool flowControlFlag() { return true; }
};

// A marker: answering its name tells the host that beginPark drives to the park position.
class DriverSlewsToParkPositionInterface {
public:
    virtual ~DriverSlewsToParkPositionInterface() {}
};

class PulseGuideInterface2 {
public:
    virtual ~PulseGuideInterface2() {}
    // The pointer handed back is borrowed. In this driver it points into the driver object itself,
    // so it must not be deleted or used after the driver is gone.
    virtual int pulseGuideSetup(int& nRateIndex, OpenLoopMoveInterface*& pOpenLoop) = 0;
};

// The entry points the host resolves by name.
extern "C" {
typedef int (*PlugInNameFn)(HostText* pName);
// The new object comes back through ppObjectOut and the int carries the result code. The driver
// object deletes the services it was given, so they must not be shared with another instance.
typedef int (*PlugInFactoryFn)(const char* pszDriverSelection, const int* pnInstanceIndex,
                               HostSerialPort* pSerialPort, HostSkyFacade* pSkyFacade,
                               HostSleeper* pSleeper, HostSettingsStore* pSettings,
                               LoggerInterface* pLogger, HostIoMutex* pIoMutex,
                               HostTickCounter* pTickCounter, void** ppObjectOut);
}
