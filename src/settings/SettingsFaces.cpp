// Settings faces of the driver object: the dialog and the serial port parameters.
#include <cstring>

#include "../plugin/X2Mount.h"

int X2Mount::runSettingsDialog() { return kErrNoDialog; }

void X2Mount::readPortName(char (&szPort)[1000]) {
    std::strcpy(szPort, "COM1");
    if (pSettings)
        pSettings->readString(kSettingsSection, "PortName", szPort, szPort, sizeof szPort);
}

void X2Mount::portName(HostText& str) {
    char szPort[1000];
    readPortName(szPort);
    str.setText(szPort);
}

void X2Mount::setPortName(const char* pszPort) {
    if (pSettings && pszPort)
        pSettings->writeString(kSettingsSection, "PortName", pszPort);
}
