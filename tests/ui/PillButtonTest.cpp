/*
 * Renders PillButtons off screen and checks the result pixel by pixel. The first test takes one
 * pixel as the fill and the pixel farthest from it as the text colour, and compares both with the
 * palette for each combination of enabled, toggled and dimmed. The second compares whole images of
 * a button with and without text to find out whether the text was drawn.
 */
#include "ui/PillButton.h"

#include "ui/Palette.h"
#include "UiTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kestrava
{

namespace
{
    // Sum of the differences over red, green, blue and alpha, from 0 for equal colours to 1020.
    // Opaque black against opaque white gives 765.
    int distance (juce::Colour a, juce::Colour b)
    {
        return std::abs ((int) a.getRed() - (int) b.getRed()) + std::abs ((int) a.getGreen() - (int) b.getGreen())
             + std::abs ((int) a.getBlue() - (int) b.getBlue()) + std::abs ((int) a.getAlpha() - (int) b.getAlpha());
    }

    /** Text pixels blend from the fill towards the text colour: the one farthest from the
        fill is a glyph's core, whatever the anti-aliasing. */
    juce::Colour farthestFrom (const juce::Image& image, juce::Colour fill)
    {
        // Starting from the fill means an image without any text returns the fill itself, which
        // then fails the comparison with the text colour.
        juce::Colour best = fill;
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                if (distance (image.getPixelAt (x, y), fill) > distance (best, fill))
                    best = image.getPixelAt (x, y);
        return best;
    }
}

TEST (PillButton, fillAndTextColoursFollowToggleEnabledAndDim)
{
    struct Case
    {
        const char* name;
        bool enabled, on, dim;
        juce::Colour fill, text;
    };
    // Only the fill of a disabled button is faded: an opaque colour ends up with an alpha of about
    // 115 out of 255, which distance counts too.
    const auto faded = [] (juce::Colour c) { return c.withMultipliedAlpha (0.45f); };
    // The rows change one thing at a time: dimming while on alters the text but leaves the accent
    // fill, while disabling alters both.
    const Case cases[] = {
        { "off", true, false, false, Palette::control, Palette::text },
        { "on", true, true, false, Palette::accent, Palette::well },
        { "dim text while on", true, true, true, Palette::accent, Palette::textDim },
        { "disabled while on", false, true, false, faded (Palette::accent), Palette::textDim },
        { "disabled while off", false, false, false, faded (Palette::control), Palette::textDim },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        PillButton button ("MMM");
        button.setSize (60, 30);
        button.setEnabled (c.enabled);
        button.setToggleState (c.on, juce::dontSendNotification);
        button.dimText = c.dim;
        const auto image = test::snapshotOf (button);

        // Left of where the text may start, away from the outline (premultiplied rounding
        // aside).
        const auto fill = image.getPixelAt (4, 15);
        EXPECT_LE (distance (fill, c.fill), 4) << fill.toDisplayString (true);

        // Inside the text box only: the outline is another colour.
        const auto text = farthestFrom (image.getClippedImage ({ 7, 4, 46, 22 }), fill);
        // The tolerance is wider than for the fill because even the farthest pixel of a thin glyph
        // may still be partly blended with it.
        EXPECT_LE (distance (text, c.text), 40) << text.toDisplayString (true);
    }
}

TEST (PillButton, aButtonTooNarrowForTextDrawsOnlyItsFillAndOutline)
{
    for (const int width : { 14, 10 })
    {
        SCOPED_TRACE (width);
        PillButton withText ("M"), withoutText ("");
        withText.setSize (width, 24);
        withoutText.setSize (width, 24);
        EXPECT_TRUE (test::sameImages (test::snapshotOf (withText), test::snapshotOf (withoutText)));
    }

    // The counter-check: at 30 pixels wide the same text must make a difference, so the equal
    // images above come from the width and not from text that never shows.
    PillButton wide ("M"), wideEmpty ("");
    wide.setSize (30, 24);
    wideEmpty.setSize (30, 24);
    EXPECT_FALSE (test::sameImages (test::snapshotOf (wide), test::snapshotOf (wideEmpty)));
}

} // namespace kestrava
