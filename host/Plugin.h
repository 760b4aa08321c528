#pragma once
// Loading the driver plug-in and holding the driver by its faces, as a host does: the
// library is opened with dlopen, the entry points are resolved by name, and every face other
// than the primary one comes from queryAbstraction.

#include <string>

#include "plugin/DriverInterfaces.h"

namespace host {

class StringText : public HostText {
public:
    void setText(const char* pszText) override { text = pszText ? pszText : ""; }
    std::string text;
};

struct DriverFaces {
    MountDriverInterface* mount = nullptr;  // primary pointer; the driver is deleted through it
    SyncMountInterface* sync = nullptr;
    SlewToInterface* slew = nullptr;
    AsymmetricalEquatorialInterface* asymmetric = nullptr;  // null for a single-arm mount
    OpenLoopMoveInterface* openLoop = nullptr;
    TrackingRatesInterface* tracking = nullptr;
    ParkInterface* park = nullptr;
    UnparkInterface* unpark = nullptr;
    ModalSettingsDialogInterface* settingsDialog = nullptr;
    SerialPortParams2Interface* serialParams = nullptr;
    PulseGuideInterface2* pulseGuide = nullptr;
};

struct HostServiceSet {
    HostSerialPort* serialPort;
    HostSkyFacade* sky;
    HostSleeper* sleeper;
    HostSettingsStore* settings;
    LoggerInterface* logger;
    HostIoMutex* ioMutex;
    HostTickCounter* tickCounter;
};

class PluginLibrary {
public:
    PluginLibrary() = default;
    ~PluginLibrary();
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    bool open(const std::string& path, std::string& error);
    std::string name();  // through the name entry point
    // Creates the driver; the services belong to the driver from here on, whatever happens.
    bool create(const char* selection, int instance, const HostServiceSet& services,
                DriverFaces& faces, std::string& error);
    void destroy(DriverFaces& faces);

private:
    void* handle_ = nullptr;
    PlugInNameFn nameFn_ = nullptr;
    PlugInFactoryFn factoryFn_ = nullptr;
};

// The plug-in beside this executable: <dir of /proc/self/exe>/../lib/libMirelund.so
std::string defaultPluginPath();
std::string dirOf(const std::string& path);

}  // namespace host
