/*
 * Draws the brand card and the logo bars into transparent in-memory images and judges them by
 * their pixels, with no window or display. One helper paints a card and another tells whether
 * anything was drawn, which works only because the image starts fully transparent. The tests check
 * repeatable output, drawing kept within its area, and areas too small or too extreme to draw.
 */
#include "ui/BrandLogo.h"

#include "UiTestSupport.h"

#include <gtest/gtest.h>

#include <limits>

namespace kestrava
{

namespace
{
    juce::Image paintCard (juce::Rectangle<float> area, int width = 600, int height = 400)
    {
        // The image is cleared on creation, and the software type keeps the drawing in JUCE's own
        // renderer.
        juce::Image image (juce::Image::ARGB, width, height, true, juce::SoftwareImageType());
        juce::Graphics g (image);
        drawBrandLogo (g, area, "Marovine");
        return image;
    }

    bool isBlank (const juce::Image& image)
    {
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                if (image.getPixelAt (x, y).getAlpha() != 0)
                    return false;
        return true;
    }
}

TEST (BrandLogo, theSameAreaAlwaysGivesTheSamePixels)
{
    const juce::Rectangle<float> area (10.5f, 20.0f, 520.0f, 317.0f);
    const auto first = paintCard (area);
    const auto second = paintCard (area);
    EXPECT_FALSE (isBlank (first));
    EXPECT_TRUE (test::sameImages (first, second));

    // The card stays inside its area, and the brand text is there in its own colour.
    EXPECT_EQ (first.getPixelAt (5, 5).getAlpha(), 0);
    // The area ends at x 530.5 and y 337, so this point lies outside on both axes.
    EXPECT_EQ (first.getPixelAt (560, 350).getAlpha(), 0);
    int brightPixels = 0;
    // The rows run from 159 to 253. Only exact matches count, so blended pixels at the letters'
    // edges are left out.
    for (int y = (int) (20 + 0.44f * 317); y < (int) (20 + 0.74f * 317); ++y)
        for (int x = 10; x < 530; ++x)
            brightPixels += first.getPixelAt (x, y) == juce::Colour (0xfff4f6f7) ? 1 : 0;
    EXPECT_GT (brightPixels, 200);
}

TEST (BrandLogo, smallOrUnusableAreasDrawNothingAndHugeOnesFinish)
{
    const auto nan = std::numeric_limits<float>::quiet_NaN();
    const auto inf = std::numeric_limits<float>::infinity();
    struct Case { const char* name; juce::Rectangle<float> area; bool blank; };
    // The first three rows pin the minimum size: 40 by 30 is still drawn, one less either way is
    // not. Near 1.0e9 neighbouring floats are 64 apart.
    const Case cases[] = {
        { "39 wide", { 0, 0, 39, 300 }, true },
        { "29 high", { 0, 0, 300, 29 }, true },
        { "40 x 30", { 0, 0, 40, 30 }, false },
        { "not a number", { 0, 0, nan, 300 }, true },
        { "infinite", { 0, 0, inf, inf }, true },
        { "far beyond float steps of its dots", { 1.0e9f, 0, 1.0e9f, 300 }, true },
        { "wide beyond any screen", { 0, 0, 4.0e6f, 200 }, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (isBlank (paintCard (c.area)), c.blank);
    }

    // A row narrower than 76 px still has its bars; one straight on the dotted line.
    juce::Image row (juce::Image::ARGB, 60, 40, true, juce::SoftwareImageType());
    juce::Graphics g (row);
    drawLogoBars (g, { 0, 0, 60, 40 }, 11, 1.0f);
    EXPECT_FALSE (isBlank (row));
}

} // namespace kestrava
