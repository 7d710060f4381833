/*
 * Draws IconButton off-screen at chosen sizes and checks the result either as single pixels
 * against the palette or as a whole picture against a second button. No window or mouse takes
 * part: a test sets size, toggle and enabled state, takes a snapshot and reads it.
 */
#include "ui/IconButton.h"

#include "ui/Palette.h"
#include "UiTestSupport.h"

#include <gtest/gtest.h>

namespace kestrava
{

TEST (IconButton, aDisabledButtonLooksExactlyLikeAnEnabledOne)
{
    for (const bool on : { false, true })
    {
        SCOPED_TRACE (on);
        IconButton enabled ("Play", IconKind::play), disabled ("Play", IconKind::play);
        for (auto* b : { &enabled, &disabled })
        {
            // Both buttons get the same size and toggle state, so the enabled flag set below is
            // the one difference left between the pictures.
            b->setSize (40, 40);
            b->setToggleState (on, juce::dontSendNotification);
        }
        disabled.setEnabled (false);
        EXPECT_TRUE (test::sameImages (test::snapshotOf (enabled), test::snapshotOf (disabled)));
    }
}

TEST (IconButton, theRecordDotIsRedWhileOffAndDarkOnTheButtonColourWhileOn)
{
    IconButton record ("Record", IconKind::record);
    record.colour = Palette::red;
    record.setSize (40, 40);

    auto image = test::snapshotOf (record);
    EXPECT_EQ (image.getPixelAt (20, 20), Palette::red);
    // At 40 px the circle is 38 px across and starts near y = 1, so (20, 5) lies inside it but
    // above the dot, while (20, 20) is the dot's centre.
    EXPECT_EQ (image.getPixelAt (20, 5), Palette::control);

    record.setToggleState (true, juce::dontSendNotification);
    image = test::snapshotOf (record);
    EXPECT_EQ (image.getPixelAt (20, 20), Palette::well);
    EXPECT_EQ (image.getPixelAt (20, 5), Palette::red);
}

TEST (IconButton, theCircleIsCentredOnTheShorterSideAndTinyButtonsHaveNoIcon)
{
    // Wider than high: a circle of the height minus 2, centred horizontally.
    IconButton wide ("Meniu", IconKind::menu);
    wide.setSize (100, 40);
    const auto image = test::snapshotOf (wide);
    EXPECT_EQ (image.getPixelAt (50, 3), Palette::control);
    // The circle's radius is 19 here, so 17 px from the centre is still filled and 22 px is
    // outside, where the picture must stay fully transparent.
    EXPECT_EQ (image.getPixelAt (50 - 17, 20), Palette::control);
    EXPECT_EQ (image.getPixelAt (50 - 22, 20).getAlpha(), 0);
    EXPECT_EQ (image.getPixelAt (50 + 22, 20).getAlpha(), 0);

    // An unknown kind draws the circle alone: at 5 px and below no icon fits.
    for (const int size : { 5, 3 })
    {
        SCOPED_TRACE (size);
        IconButton icon ("Play", IconKind::play), bare ("Bare", static_cast<IconKind> (99));
        icon.setSize (size, size);
        bare.setSize (size, size);
        EXPECT_TRUE (test::sameImages (test::snapshotOf (icon), test::snapshotOf (bare)));
    }

    // The counterpart of the loop above: at 40 px the two pictures must differ, otherwise equal
    // pictures at 5 and 3 px would prove nothing about the icon being left out.
    IconButton icon ("Play", IconKind::play), bare ("Bare", static_cast<IconKind> (99));
    icon.setSize (40, 40);
    bare.setSize (40, 40);
    EXPECT_FALSE (test::sameImages (test::snapshotOf (icon), test::snapshotOf (bare)));
}

} // namespace kestrava
