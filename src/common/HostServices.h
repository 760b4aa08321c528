#pragma once
// The services the host hands the driver. The host calls nothing here; the driver calls
// these. Integer and double inputs come by reference, as the host passes them; status
// results are ints, 0 meaning success. Each class lists the operations in the order the
// host declares them.

class X2GUIEventInterface;
class HostDialog;

// Serial line to the mount controller.
class HostSerialPort {
public:
    virtual ~HostSerialPort() {}
    virtual int openPort(const char* pszPort, const int& nBaudRate, const int& nSecond,
                         const char* pszOptions) = 0;
    virtual int closePort() = 0;
    virtual int flushTx() = 0;
    virtual int purgeTxRx() = 0;
    // Reads at most nCount bytes; nRead tells how many arrived.
    virtual int readFile(void* pBuffer, unsigned long nCount, unsigned long& nRead,
                         const unsigned long& nTimeoutMs) = 0;
    virtual int writeFile(const void* pBuffer, const unsigned long& nCount,
                          unsigned long& nWritten) = 0;
    virtual int bytesWaitingRx(int& nCount) = 0;
};

// Sky, time and the host's dialog toolkit.
class HostSkyFacade {
public:
    virtual ~HostSkyFacade() {}
    virtual double observerLatitude() = 0;                  // degrees, north positive
    virtual double localSiderealTime() = 0;                 // hours
    virtual double hourAngleOf(const double& dRa) = 0;      // hours in, hours out
    virtual int equatorialToHorizontal(const double& dRa, const double& dDec, double& dAz,
                                       double& dAlt) = 0;
    // Code 101 with the driver's event receiver hands out a dialog; code 102 with a null
    // receiver and the same pointer gives it back.
    virtual int dialogRequest(const int& nCode, X2GUIEventInterface* pReceiver,
                              HostDialog*& pDialog) = 0;
};

class HostSleeper {
public:
    virtual ~HostSleeper() {}
    virtual int sleepMs(const int& nMs) = 0;
};

class HostSettingsStore {
public:
    virtual ~HostSettingsStore() {}
    virtual int readInt(const char* pszSection, const char* pszKey, const int& nDefault) = 0;
    virtual int writeInt(const char* pszSection, const char* pszKey, const int& nValue) = 0;
    virtual double readDouble(const char* pszSection, const char* pszKey,
                              const double& dDefault) = 0;
    virtual int writeDouble(const char* pszSection, const char* pszKey, const double& dValue) = 0;
    // The driver passes one buffer as both default and output, so an implementation must
    // take the default before it writes the output.
    virtual int readString(const char* pszSection, const char* pszKey, const char* pszDefault,
                           char* pszOut, const int& nOutSize) = 0;
    virtual int writeString(const char* pszSection, const char* pszKey, const char* pszValue) = 0;
};

class HostIoMutex {
public:
    virtual ~HostIoMutex() {}
    virtual int lock() = 0;
    virtual int unlock() = 0;
};

class LoggerInterface {
public:
    virtual ~LoggerInterface() {}
    virtual int logMessage(const char* pszMessage) = 0;
};

// The driver keeps and destroys it; it never asks it anything.
class HostTickCounter {
public:
    virtual ~HostTickCounter() {}
    virtual int elapsedMs() = 0;
};

// A text the host passes in to receive one; setText replaces the content with a copy.
class HostText {
public:
    virtual ~HostText() {}
    virtual void setText(const char* pszText) = 0;
};

// Widgets of a loaded dialog layout, addressed by their object names.
class HostDialogExchange {
public:
    virtual ~HostDialogExchange() {}
    virtual int setComboIndex(const char* pszWidget, const int& nIndex) = 0;
    virtual int comboIndex(const char* pszWidget) = 0;
    virtual int addComboItem(const char* pszWidget, const char* pszText) = 0;
    virtual int setDoubleProperty(const char* pszWidget, const char* pszProperty,
                                  const double& dValue) = 0;
    virtual int getDoubleProperty(const char* pszWidget, const char* pszProperty,
                                  double& dValue) = 0;
};

class HostDialog {
public:
    virtual ~HostDialog() {}
    virtual int loadLayout(const char* pszFile, const int& nDriverKind, const int& nInstance) = 0;
    virtual HostDialogExchange* exchange() = 0;
    // 0 and bPressedOK true when closed with OK, 0 and false otherwise.
    virtual int runModal(bool& bPressedOK) = 0;
};
