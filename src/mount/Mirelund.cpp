#include "Mirelund.h"

Mirelund::Mirelund()
    : rateNames{"0.1x", "0.25x", "0.5x", "1x (siderial)", "2x", "4x", "8x", "16x", "32x", "64x",
                "128x", "256x", "512x"},
      rateValues{0.1, 0.25, 0.5, 1.0, 2.0, 4.0, 8.0, 16.0, 32.0, 64.0, 128.0, 256.0, 512.0} {}

// The services belong to the driver object; the engine leaves them alone.
Mirelund::~Mirelund() = default;
