// The INDI driver program: libindidriver brings main and the IS* entry points; the driver is
// this one object.
#include <memory>

#include "MirelundTelescope.h"

static std::unique_ptr<mirelund_indi::MirelundTelescope> telescope(new mirelund_indi::MirelundTelescope());
