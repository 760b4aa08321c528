// Settings faces of the driver object: the modal settings dialog and the serial port
// parameters. The three numeric settings are read once, when the driver is created; from
// then on the driver fields are the working values, and the dialog changes fields and store
// together. The port name is never cached: it is read from the store each time it is needed.
#include <cmath>
#include <cstring>

#include "../plugin/X2Mount.h"
#include "../plugin/InterfaceIds.h"

namespace {

// Request codes of the host's dialog service.
constexpr int kDialogHandOut = 101;
constexpr int kDialogGiveBack = 102;

constexpr const char* kLayoutFile = "Mirelund.ui";
constexpr const char* kGuideRateWidget = "comboBox";
constexpr const char* kMeridianWidget = "doubleSpinBox";     // hours past the meridian
constexpr const char* kHorizonWidget = "doubleSpinBox_2";    // degrees of altitude
constexpr const char* kValueProperty = "value";

// Gives the host's dialog object back on every way out of the dialog run, an exception
// included. The host's answer to the give-back is of no use to anyone, so nothing it does
// may escape from here.
class DialogLoan {
public:
    DialogLoan(HostSkyFacade& sky, HostDialog*& pDialog) : m_sky(sky), m_pDialog(pDialog) {}
    ~DialogLoan() {
        try {
            m_sky.dialogRequest(kDialogGiveBack, nullptr, m_pDialog);
        } catch (...) {
        }
    }
    DialogLoan(const DialogLoan&) = delete;
    DialogLoan& operator=(const DialogLoan&) = delete;

private:
    HostSkyFacade& m_sky;
    HostDialog*& m_pDialog;
};

// Asks the host for a dialog, once more when the first request brought none. The first
// request's result says nothing the pointer does not; a failed second request means none.
HostDialog* requestDialog(HostSkyFacade* pSky, X2GUIEventInterface* pReceiver,
                          HostDialog*& pDialog) {
    pDialog = nullptr;
    if (!pSky)
        return nullptr;
    pSky->dialogRequest(kDialogHandOut, pReceiver, pDialog);
    if (!pDialog && pSky->dialogRequest(kDialogHandOut, pReceiver, pDialog) != 0)
        pDialog = nullptr;
    return pDialog;
}

}  // namespace

int X2Mount::runSettingsDialog() {
    void* pFace = nullptr;
    queryAbstraction(faceid::kGuiEvent, &pFace);
    auto* pReceiver = static_cast<X2GUIEventInterface*>(pFace);

    HostDialog* pDialog = nullptr;
    if (!requestDialog(pSkyFacade, pReceiver, pDialog))
        return kErrNoDialog;
    DialogLoan loan(*pSkyFacade, pDialog);

    int nErr = pDialog->loadLayout(kLayoutFile, driverKind(), nInstanceIndex);
    if (nErr != kOk)
        return nErr;
    HostDialogExchange* pWidgets = pDialog->exchange();
    if (!pWidgets)
        return kErrNoDialog;

    // Held while the dialog is on screen: every other locking operation waits for the user,
    // and the limits chosen go to the mount before anyone else may talk to it.
    ScopedIoLock lock(pIoMutex);

    // Only the first rates of the table are offered for guiding. A stored index outside
    // them is selected as it is; the toolkit decides what the user then sees.
    int nOffered = engine.nGuideRates < kRateCount ? engine.nGuideRates : kRateCount;
    for (int i = 0; i < nOffered; ++i)
        pWidgets->addComboItem(kGuideRateWidget, engine.rateNames[static_cast<size_t>(i)]);
    pWidgets->setComboIndex(kGuideRateWidget, nGuideRateIndex.load());
    const double dMeridianStored = dMeridianLimit.load();
    const double dHorizonStored = dHorizonLimit.load();
    pWidgets->setDoubleProperty(kMeridianWidget, kValueProperty, dMeridianStored);
    pWidgets->setDoubleProperty(kHorizonWidget, kValueProperty, dHorizonStored);
    // A spin box shows a value rounded to its decimals and held to its range (1.125 h as
    // 1.13 h, 7 h as 6 h). What it shows now is remembered, so that OK on a widget the user
    // did not touch keeps the stored value exactly instead of writing back the rounding.
    double dMeridianShown = dMeridianStored;
    double dHorizonShown = dHorizonStored;
    const bool bMeridianShown =
        pWidgets->getDoubleProperty(kMeridianWidget, kValueProperty, dMeridianShown) == kOk;
    const bool bHorizonShown =
        pWidgets->getDoubleProperty(kHorizonWidget, kValueProperty, dHorizonShown) == kOk;

    bool bPressedOK = false;
    nErr = pDialog->runModal(bPressedOK);
    if (nErr != kOk)
        return nErr;
    if (!bPressedOK)
        return kOk;

    // The values are taken as the widgets give them; their ranges are the layout's business.
    // A combo box with no item selected answers -1, and one with more items than the guide
    // rates could answer an index past them: neither is a guide rate, and the guide rate then
    // stays what it was.
    int nIndex = pWidgets->comboIndex(kGuideRateWidget);
    if (nIndex >= 0 && nIndex < engine.nGuideRates)
        nGuideRateIndex = nIndex;
    double dMeridian = dMeridianStored;
    double dHorizon = dHorizonStored;
    pWidgets->getDoubleProperty(kMeridianWidget, kValueProperty, dMeridian);
    pWidgets->getDoubleProperty(kHorizonWidget, kValueProperty, dHorizon);
    // Untouched, or not a number at all: the stored value stays.
    if ((bMeridianShown && dMeridian == dMeridianShown) || !std::isfinite(dMeridian))
        dMeridian = dMeridianStored;
    if ((bHorizonShown && dHorizon == dHorizonShown) || !std::isfinite(dHorizon))
        dHorizon = dHorizonStored;
    dMeridianLimit = dMeridian;
    dHorizonLimit = dHorizon;

    if (pSettings) {
        pSettings->writeInt(kSettingsSection, "GuideRate", nGuideRateIndex.load());
        pSettings->writeDouble(kSettingsSection, "HPMeridian", dMeridian);
        pSettings->writeDouble(kSettingsSection, "HorizonLimit", dHorizon);
    }

    // The firmware's own limits sit 3 degrees outside the driver's, so the driver's limit
    // monitor acts first. A firmware that predates them is skipped inside; a failed upload
    // leaves the settings saved and is not the dialog's failure.
    if (bLinked.load())
        engine.sendSafetyLimits(dMeridian * 15.0 + 3.0, dHorizon - 3.0,
                                pSkyFacade->observerLatitude());
    return kOk;
}

void X2Mount::readPortName(char (&szPort)[1000]) {
    std::strcpy(szPort, "COM1");
    if (pSettings) {
        // The buffer is both the default and the output.
        pSettings->readString(kSettingsSection, "PortName", szPort, szPort, sizeof szPort);
        szPort[sizeof szPort - 1] = '\0';
    }
}

void X2Mount::portName(HostText& str) {
    char szPort[1000];
    readPortName(szPort);
    str.setText(szPort);
}

// The open link keeps its port; the new name is used by the next openLink.
void X2Mount::setPortName(const char* pszPort) {
    if (pSettings && pszPort)
        pSettings->writeString(kSettingsSection, "PortName", pszPort);
}
