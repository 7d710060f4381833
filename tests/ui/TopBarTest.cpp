/*
 * Checks the texts of the top bar without a window or input. The formatters are static and run
 * over tables of values; one bar on a real core shows that the signature reaches them as the
 * transport reads it.
 */
#include "ui/TopBar.h"

#include "UiTestSupport.h"

#include <gtest/gtest.h>

namespace kestrava
{

TEST (TopBar, positionTextCountsBarsAndBeatsInTheSignatureAndTheCountInAsNegativeUnits)
{
    struct Case { const char* name; double beats, countIn; int numerator, denominator; const char* text; };
    // Beats are quarter notes: 3 beats in 6/8 are 6 eighths, a full bar, hence 002:1. A count-in
    // rounds up to whole units, so 4.5 shows -5. A billion beats are 4e9 sixteenths, or 250000000
    // full bars.
    const Case cases[] = {
        { "start", 0.0, 0.0, 4, 4, "001:1" },
        { "before the start", -3.0, 0.0, 4, 4, "001:1" },
        { "second beat", 1.0, 0.0, 4, 4, "001:2" },
        { "well before a beat", 1.99, 0.0, 4, 4, "001:2" },
        { "a rounding error below a beat lands on it", 1.9999999999, 0.0, 4, 4, "001:3" },
        { "6/8 three quarters in", 3.0, 0.0, 6, 8, "002:1" },
        { "3/4 bar three", 6.0, 0.0, 3, 4, "003:1" },
        { "bar 1000", 3996.0, 0.0, 4, 4, "1000:1" },
        { "count-in in 4/4", 0.0, 4.5, 4, 4, "-5" },
        { "count-in in 6/8", 0.0, 3.0, 6, 8, "-6" },
        { "count-in exactly on a unit", 0.0, 2.0, 4, 4, "-2" },
        // Far past 32-bit units: a billion beats in 16ths.
        { "a billion beats", 1.0e9, 0.0, 16, 16, "250000001:1" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (TopBar::formatPosition (c.beats, c.countIn, c.numerator, c.denominator), c.text);
    }
}

TEST (TopBar, timeTextTruncatesToTenthsAndNeverCapsTheMinutes)
{
    struct Case { double seconds; const char* text; };
    // 61.96 s is one minute and 1.96 s, cut to 01.9.
    for (const auto c : { Case { 0.0, "00:00.0" }, Case { 0.05, "00:00.0" }, Case { 61.96, "01:01.9" },
                          Case { 127.4, "02:07.4" }, Case { 6000.0, "100:00.0" }, Case { -4.0, "00:00.0" } })
    {
        SCOPED_TRACE (c.seconds);
        EXPECT_EQ (TopBar::formatTime (c.seconds), c.text);
    }
}

TEST (TopBar, aStraySignatureReadsAsTheTransportReadsItInsteadOfDividingByZero)
{
    test::UiCore core;
    auto& transport = core.engine.transport;
    transport.numerator = 0;
    transport.denominator = 0;
    transport.publishedBeats = 5.0;
    TopBar bar (core.engine, core.midiLearn); // its first frame is filled in at once
    EXPECT_EQ (bar.getPositionText(),
               TopBar::formatPosition (5.0, 0.0, transport.currentNumerator(), transport.currentDenominator()));
    // Pins the value itself: with bars of one quarter note, five beats fill five bars.
    EXPECT_EQ (bar.getPositionText(), "006:1");
}

} // namespace kestrava
