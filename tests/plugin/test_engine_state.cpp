/*
 * Checks what a default-constructed Mirelund holds before anything acts on it: tracking on, no
 * link, axes at zero, preset speeds and a filled rate table. Each test builds its own engine, so
 * no state passes between them.
 */
#include <gtest/gtest.h>

#include <string>

#include "mount/Mirelund.h"

TEST(EngineState, FreshEngineTracksSiderealUnlinkedAtRest) {
    Mirelund engine;
    EXPECT_TRUE(engine.bTracking);
    EXPECT_EQ(engine.dRaRate, 0.0);
    EXPECT_EQ(engine.dDecRate, 0.0);
    EXPECT_FALSE(engine.bLinked);
    EXPECT_FALSE(engine.bParked);
    EXPECT_FALSE(engine.bParking);
    EXPECT_FALSE(engine.bAborted);
    EXPECT_FALSE(engine.bBeyondPole);
    EXPECT_EQ(engine.dAxis1, 0.0);
    EXPECT_EQ(engine.dAxis2, 0.0);
    EXPECT_EQ(engine.dAxis1SlewSpeed, 10800.0);
    EXPECT_EQ(engine.dAxis1Accel, 3600.0);
    EXPECT_EQ(engine.dAxis2Accel, 3600.0);
    EXPECT_EQ(engine.dAxis1Offset, 0.0);
    EXPECT_STREQ(engine.sFirmwareVersion, "");
    EXPECT_EQ(engine.nGuideRates, 4);
}

TEST(EngineState, RateTableHoldsThirteenRatesGuideRatesFirst) {
    Mirelund engine;
    const char* names[] = {"0.1x", "0.25x", "0.5x", "1x (siderial)", "2x", "4x", "8x",
                           "16x", "32x", "64x", "128x", "256x", "512x"};
    const double values[] = {0.1, 0.25, 0.5, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512};
    // Both sizes are fatal checks, since the loop below indexes thirteen entries in each container
    // and a shorter one would be read past its end.
    ASSERT_EQ(engine.rateNames.size(), 13u);
    ASSERT_EQ(engine.rateValues.size(), 13u);
    for (int i = 0; i < 13; ++i) {
        EXPECT_STREQ(engine.rateNames[i], names[i]) << i;
        EXPECT_EQ(engine.rateValues[i], values[i]) << i;
    }
}
