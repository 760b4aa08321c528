// The two entry points the host resolves by name.
#include <new>

#include "X2Mount.h"

extern "C" __attribute__((visibility("default"))) int sbPlugInName2(HostText* pName) {
    if (pName)
        pName->setText("Mount Plug In Version 1.0");
    return 0;
}

extern "C" __attribute__((visibility("default"))) int sbPlugInFactory2(
    const char* pszDriverSelection, const int* pnInstanceIndex, HostSerialPort* pSerialPort,
    HostSkyFacade* pSkyFacade, HostSleeper* pSleeper, HostSettingsStore* pSettings,
    LoggerInterface* pLogger, HostIoMutex* pIoMutex, HostTickCounter* pTickCounter,
    void** ppObjectOut) {
    // Without a place to return the object, none is created, as nobody could ever delete it.
    if (!ppObjectOut)
        return 0;
    *ppObjectOut = nullptr;
    // A null index pointer counts as instance 0. If allocation fails, nothrow yields null and the
    // cast below keeps it null, so the caller must test the pointer: the result is 0 either way.
    X2Mount* pDriver = new (std::nothrow) X2Mount(pszDriverSelection, pnInstanceIndex ? *pnInstanceIndex : 0,
                                   pSerialPort, pSkyFacade, pSleeper, pSettings, pLogger,
                                   pIoMutex, pTickCounter);
    *ppObjectOut = static_cast<MountDriverInterface*>(pDriver);
    return 0;
}
