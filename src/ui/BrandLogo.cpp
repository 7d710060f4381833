/*
 * Paints the brand card back to front with plain juce::Graphics calls: background and grid,
 * traces, target, bar rows, block columns, then text and border. Positions are fractions of the
 * area, so the picture stretches with it, while the traces' thickness and the circles follow the
 * height alone. drawBrandLogo clips to the rounded card and calls drawLogoBars for the bar rows.
 * Both take their irregular heights from logoNoise, a hash given fixed seeds, so a repaint looks
 * the same as the one before.
 */
#include "ui/BrandLogo.h"

#include <cmath>

namespace kestrava
{

namespace
{
    const juce::Colour logoColour { 0xff6fd6cf };

    juce::Colour teal (float alpha) { return logoColour.withAlpha (alpha); }

    // Needed besides the size checks of the callers: a NaN width makes both w < 40 and w <= 0
    // false and would pass them. Negative sizes pass here and are turned away there.
    bool isUsable (juce::Rectangle<float> area)
    {
        return std::isfinite (area.getX()) && std::isfinite (area.getY())
            && std::isfinite (area.getWidth()) && std::isfinite (area.getHeight());
    }

    // Scales x by the width and y by the height, so a polyline's slopes change with the area's
    // shape, but the stroke width is in plain units and is not stretched.
    void strokePolyline (juce::Graphics& g, juce::Rectangle<float> area,
                         std::initializer_list<juce::Point<float>> fractions, float width)
    {
        juce::Path path;
        bool first = true;
        for (const auto f : fractions)
        {
            const juce::Point<float> p (area.getX() + f.x * area.getWidth(), area.getY() + f.y * area.getHeight());
            if (first)
                path.startNewSubPath (p);
            else
                path.lineTo (p);
            first = false;
        }
        g.strokePath (path, juce::PathStrokeType (width, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    }

    void drawCircleOutline (juce::Graphics& g, juce::Point<float> centre, float diameter, float thickness)
    {
        g.drawEllipse (centre.x - diameter / 2, centre.y - diameter / 2, diameter, diameter, thickness);
    }

    void fillCircle (juce::Graphics& g, juce::Point<float> centre, float diameter)
    {
        g.fillEllipse (centre.x - diameter / 2, centre.y - diameter / 2, diameter, diameter);
    }
}

// Casting before multiplying keeps the arithmetic unsigned, where overflow wraps by definition; a
// negative i or seed is fine too. The final mask leaves 0 to 65535, the range the callers' scale
// factors count on.
std::uint32_t logoNoise (int i, int seed) noexcept
{
    auto u = (std::uint32_t) i * 374761393u + (std::uint32_t) seed * 668265263u;
    u = (u ^ (u >> 13)) * 1274126177u;
    return (u ^ (u >> 16)) & 0xffffu;
}

// Sets no clip of its own: the dotted line runs past both sides of area, and it is up to the
// caller's clip to cut it.
void drawLogoBars (juce::Graphics& g, juce::Rectangle<float> area, int seed, float alpha)
{
    if (! isUsable (area) || area.getWidth() <= 0.0f || area.getHeight() <= 0.0f)
        return;

    const auto x0 = area.getX();
    const auto w = area.getWidth();
    const auto h = area.getHeight();
    const auto yc = area.getY() + h / 2;

    // Only called with card-sized areas, but a huge width must not make a huge loop.
    constexpr float maxBars = 100000.0f;
    // One bar per 3.2 units of width, but at least 24: a width of 400 gives 125 bars, a width of
    // 50 still 24. The limit is compared as a float, before rounding could meet a value too big
    // for an int.
    const auto n = 0.3125f * w >= maxBars ? (int) maxBars : juce::jmax (juce::roundToInt (0.3125f * w), 24);
    const auto s = w / (float) n;
    g.setColour (logoColour);
    for (int i = 0; i < n; ++i)
    {
        const auto t = ((float) i + 0.5f) / (float) n;
        // The outline is a tall hump in the middle with two low ones at 0.2 and 0.82 of the row.
        // The middle one has fallen to 1/e at 0.21 from its centre, as 22.675737 is 1 / 0.21².
        const auto e = 0.22f * std::exp (-204.08163f * (t - 0.82f) * (t - 0.82f))
                     + std::exp (-22.675737f * (t - 0.5f) * (t - 0.5f))
                     + 0.18f * std::exp (-277.77783f * (t - 0.2f) * (t - 0.2f));
        // The noise factor runs from 0.35 to 1, since 65535 * 9.9182125e-6 is 0.65. The lower
        // limit keeps a sliver of a bar at the row's ends, where the outline is almost zero.
        const auto v = juce::jlimit (0.02f, 1.0f, e * (0.35f + (float) logoNoise (i, seed) * 9.9182125e-6f));
        g.setColour (logoColour.withAlpha ((0.45f + 0.55f * v) * alpha));
        g.fillRect (juce::Rectangle<float> (x0 + ((float) i + 0.5f) * s - 0.22f * s, yc - v * h / 2, 0.44f * s, v * h));
    }

    // The dots run from 12 % before the row to 12 % past it, counted so that the loop ends
    // whatever the area.
    const auto d = juce::jmax (0.018f * h, 1.0f);
    const auto start = x0 - 0.12f * w;
    const auto span = 1.24f * w;
    // Dots are d wide and 3d apart. An area of 400 x 100 gives d = 1.8 and a span of 496, so 496 /
    // 5.4 rounds up to 92 dots. d is at least 1, so the division is never by zero.
    const auto dots = (int) juce::jlimit (0.0f, 100000.0f, std::ceil (span / (3.0f * d)));
    g.setColour (logoColour.withAlpha (0.55f * alpha));
    for (int k = 0; k < dots; ++k)
        g.fillRect (juce::Rectangle<float> (start + (float) k * 3.0f * d, yc - d / 2, d, d));
}

void drawBrandLogo (juce::Graphics& g, juce::Rectangle<float> area, const juce::String& text)
{
    if (! isUsable (area))
        return;

    const auto x0 = area.getX();
    const auto y0 = area.getY();
    const auto w = area.getWidth();
    const auto h = area.getHeight();
    if (w < 40.0f || h < 30.0f)
        return;

    const auto c = juce::jmax (0.0045f * h, 1.0f);
    const auto r = juce::jmin (0.03f * h, 10.0f);
    const auto at = [&] (float fx, float fy) { return juce::Point<float> (x0 + fx * w, y0 + fy * h); };

    // Restores the caller's clip and colour on return; everything below is cut to the rounded
    // card.
    juce::Graphics::ScopedSaveState saved (g);
    juce::Path card;
    card.addRoundedRectangle (area, r);
    g.reduceClipRegion (card);

    // Radial, with the top left corner as the outer point, so the dark colour is reached exactly
    // at the corners.
    g.setGradientFill (juce::ColourGradient (juce::Colour (0xff10262e), area.getCentre(),
                                             juce::Colour (0xff050d11), area.getTopLeft(), true));
    g.fillRect (area);

    g.setColour (teal (0.035f));
    for (int i = 1; i <= 23; ++i)
        g.fillRect (juce::Rectangle<float> (x0 + (float) i * w / 24, y0, 1.0f, h));
    for (int i = 1; i <= 13; ++i)
        g.fillRect (juce::Rectangle<float> (x0, y0 + (float) i * h / 14, w, 1.0f));

    g.setColour (teal (0.55f));
    strokePolyline (g, area, { { 0.03f, 0.36f }, { 0.15f, 0.36f }, { 0.26f, 0.13f }, { 0.30f, 0.13f } }, c);
    strokePolyline (g, area, { { 0.70f, 0.06f }, { 0.80f, 0.06f }, { 0.90f, 0.30f }, { 0.99f, 0.30f } }, c);
    strokePolyline (g, area, { { 0.05f, 0.76f }, { 0.22f, 0.76f }, { 0.30f, 0.90f } }, c);
    strokePolyline (g, area, { { 0.72f, 0.88f }, { 0.78f, 0.74f }, { 0.97f, 0.74f } }, c);

    g.setColour (teal (0.9f));
    strokePolyline (g, area, { { 0.07f, 0.24f }, { 0.12f, 0.15f }, { 0.15f, 0.20f }, { 0.19f, 0.11f },
                               { 0.22f, 0.16f }, { 0.26f, 0.065f } }, 1.3f * c);
    fillCircle (g, at (0.26f, 0.065f), 5.0f * c);
    g.setColour (teal (0.4f));
    // Centred on 0.055 w, 0.1 h; the half diameter, 0.0375 h, is already taken off both
    // coordinates.
    g.drawEllipse (x0 + 0.055f * w - 0.0375f * h, y0 + 0.0625f * h, 0.075f * h, 0.075f * h, c);

    const auto target = at (0.915f, 0.165f);
    g.setColour (teal (0.18f));
    drawCircleOutline (g, target, 0.3f * h, c);
    g.setColour (teal (0.75f));
    drawCircleOutline (g, target, 0.115f * h, 1.3f * c);
    fillCircle (g, target, 0.035f * h);

    drawLogoBars (g, { x0 + 0.09f * w, y0 + 0.27f * h, 0.27f * w, 0.24f * h }, 11, 0.95f);
    drawLogoBars (g, { x0 + 0.66f * w, y0 + 0.27f * h, 0.27f * w, 0.24f * h }, 29, 0.95f);
    drawLogoBars (g, { x0 + 0.07f * w, y0 + 0.79f * h, 0.2f * w, 0.16f * h }, 47, 0.8f);

    for (int i = 0; i < 13; ++i)
    {
        // 65535 * 0.00010681152 rounds to 7, so a column has 2 to 9 blocks.
        const auto n = juce::roundToInt ((float) logoNoise (i, 73) * 0.00010681152f) + 2;
        for (int j = 0; j < n; ++j)
        {
            g.setColour (teal (juce::jmin ((float) j / 15.0f + 0.3f, 1.0f)));
            // Blocks stack upwards from 0.96 h; j + 1 because a rectangle is placed by its top
            // edge. Each fills 72 % of its cell both ways, and the small added offsets centre it
            // there.
            g.fillRect (juce::Rectangle<float> (x0 + 0.765f * w + (float) i * 0.015384616f * w + 0.0021538462f * w,
                                                y0 + 0.96f * h - (float) (j + 1) * 0.020555556f * h + 0.002877778f * h,
                                                0.011076923f * w, 0.0148f * h));
        }
    }

    g.setFont (juce::Font (juce::jlimit (0.1f, 10000.0f, 0.246f * h), juce::Font::bold));
    const auto textX = juce::roundToInt (x0 + 0.06f * w);
    const auto textW = juce::roundToInt (0.88f * w);
    const auto textH = juce::roundToInt (0.3f * h);
    g.setColour (juce::Colour (0xff000000).withAlpha (0.45f));
    // The shadow goes first, 2c lower, with the same box size and fitting limits as the text, so
    // both are squeezed alike when the text is long.
    g.drawFittedText (text, textX, juce::roundToInt (y0 + 0.44f * h + 2.0f * c), textW, textH,
                      juce::Justification::centred, 1, 0.6f);
    g.setColour (juce::Colour (0xfff4f6f7));
    g.drawFittedText (text, textX, juce::roundToInt (y0 + 0.44f * h), textW, textH,
                      juce::Justification::centred, 1, 0.6f);

    // The half-unit inset keeps the whole one-unit line inside the clip.
    g.setColour (teal (0.16f));
    g.drawRoundedRectangle (x0 + 0.5f, y0 + 0.5f, juce::jmax (w - 1.0f, 0.0f), juce::jmax (h - 1.0f, 0.0f), r, 1.0f);
}

} // namespace kestrava
