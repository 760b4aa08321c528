#pragma once
// The user's tracking choice, of which the session is the one owner: on or off, and the rates
// it tracks at when on, kept while it is off. The driver ends every move at the sidereal rate
// and switches to sidereal before a slew, so the choice is put back after each of them; what
// a front end reports as the mode and rates is still what the driver last sent.

#include "SkyTerms.h"

namespace host {

struct TrackingChoice {
    bool on = true;
    double raOffset = 0, decOffset = 0;  // the driver's convention: offsets from sidereal

    // Off when off; else the rates' mode.
    TrackingMode mode() const { return on ? rateMode() : TrackingMode::Off; }
    // Sidereal, lunar, solar or custom, whether on or off.
    TrackingMode rateMode() const;
    double raRate() const { return absoluteFromRaOffset(raOffset); }  // absolute, arcsec/s
    double decRate() const { return decOffset; }

    // A named rate (Sidereal, Lunar, Solar) for the rates; on or off stays as it was.
    void chooseRate(TrackingMode named);
    void chooseOffsets(double ra, double dec) {
        raOffset = ra;
        decOffset = dec;
    }
};

// The one tracking call of the driver that puts the choice on the mount.
struct TrackingCall {
    enum Kind { Off, Sidereal, Rates } kind = Sidereal;
    double raOffset = 0, decOffset = 0;  // for Rates
};
TrackingCall trackingCallFor(const TrackingChoice& c);

// Whether a driver that holds these (its tracking flag and offsets) already tracks as chosen,
// to a thousandth of an arcsecond per second: then nothing needs to be sent.
bool driverHolds(const TrackingChoice& c, bool driverOn, double driverRaOffset, double driverDecOffset);

}  // namespace host
