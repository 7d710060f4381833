/*
 * Draws a round button with an icon built from shapes, and keeps right clicks away from the normal
 * button behaviour. Mouse events pass through a gate first and reach juce::Button when the gate
 * hasn't taken them. Painting sizes a disc from the bounds and the icon from the disc, with
 * colours chosen from the toggle, hover and pressed states.
 */
#include "ui/IconButton.h"

#include "ui/Palette.h"

namespace kestrava
{

IconButton::IconButton (const juce::String& name, IconKind iconKind)
    : juce::Button (name),
      colour (Palette::accent),
      kind (iconKind)
{
    setWantsKeyboardFocus (false);
}

IconButton::~IconButton()
{
    onRightClick = nullptr;
}

// A press the gate takes never reaches the base class, so the button neither looks pressed nor
// starts a click. The drag and release handlers ask the same gate, so that they follow the
// decision made here.
void IconButton::mouseDown (const juce::MouseEvent& e)
{
    if (! rightClick.takeDown (e, onRightClick))
        juce::Button::mouseDown (e);
}

void IconButton::mouseDrag (const juce::MouseEvent& e)
{
    if (! rightClick.isTaken())
        juce::Button::mouseDrag (e);
}

void IconButton::mouseUp (const juce::MouseEvent& e)
{
    if (! rightClick.takeUp())
        juce::Button::mouseUp (e);
}

void IconButton::paintButton (juce::Graphics& g, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    const auto w = (float) getWidth();
    const auto h = (float) getHeight();
    const auto s = juce::jmin (w, h);
    const auto d = juce::jmax (0.0f, s - 2.0f);
    // A centred circle with a one-pixel margin. At 40 by 30, s is 30 and d is 28, which puts the
    // circle at (6, 1).
    const juce::Rectangle<float> circle (w / 2 - s / 2 + 1, h / 2 - s / 2 + 1, d, d);
    const auto on = getToggleState();

    auto fill = on ? colour : Palette::control;
    // Tested before the highlight, because a pressed button is normally under the mouse as well
    // and should get the stronger tint.
    if (shouldDrawButtonAsDown)
        fill = fill.brighter (0.18f);
    else if (shouldDrawButtonAsHighlighted)
        fill = fill.brighter (0.08f);
    g.setColour (fill);
    g.fillEllipse (circle);

    const auto icon = on ? Palette::well : Palette::text;
    // Insets the icon by 0.3 of the shorter side at both ends. With s = 30 and d = 28 it is 10
    // wide and starts at (15, 10), which centres it in a 40 by 30 button.
    const auto size = juce::jmax (0.0f, d - 0.6f * s);
    const auto x = circle.getX() + 0.3f * s;
    const auto y = circle.getY() + 0.3f * s;
    // Happens when the shorter side is about 5 pixels or less; the disc is then drawn without an
    // icon.
    if (size <= 0.0f)
        return;

    const juce::PathStrokeType stroke (1.6f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt);
    g.setColour (icon);

    switch (kind)
    {
        case IconKind::rewind:
        {
            // The bar takes 16% of the width and the triangle's tip starts at 24%, which leaves a
            // gap between them.
            g.fillRect (juce::Rectangle<float> (x, y, 0.16f * size, size));
            juce::Path triangle;
            triangle.addTriangle (x + size, y, x + 0.24f * size, y + 0.5f * size, x + size, y + size);
            g.fillPath (triangle);
            break;
        }
        case IconKind::play:
        {
            juce::Path triangle;
            triangle.addTriangle (x + 0.12f * size, y, x + size, y + 0.5f * size, x + 0.12f * size, y + size);
            g.fillPath (triangle);
            break;
        }
        case IconKind::record:
            // Replaces the icon colour set above: the dot is red while off, and dark while on so
            // that it stands out from the coloured disc.
            g.setColour (on ? Palette::well : Palette::red);
            g.fillEllipse (x, y, size, size);
            break;
        case IconKind::metronome:
        {
            juce::Path body;
            body.startNewSubPath (x + 0.28f * size, y);
            body.lineTo (x + 0.72f * size, y);
            body.lineTo (x + size, y + size);
            body.lineTo (x, y + size);
            body.closeSubPath();
            g.strokePath (body, stroke);
            g.drawLine (x + 0.5f * size, y + size - 1.0f, x + 0.92f * size, y + 0.15f * size, 1.6f);
            break;
        }
        case IconKind::menu:
            // The factors are the bars' centres; subtracting 1 centres each two-pixel bar on its
            // line.
            for (const auto t : { 0.14f, 0.5f, 0.86f })
                g.fillRoundedRectangle (x, y - 1.0f + t * size, size, 2.0f, 1.0f);
            break;
        case IconKind::add:
            g.fillRoundedRectangle (x, y - 1.0f + 0.5f * size, size, 2.0f, 1.0f);
            g.fillRoundedRectangle (x - 1.0f + 0.5f * size, y, 2.0f, size, 1.0f);
            break;
        case IconKind::fullScreen:
        {
            const auto c = 0.36f * size;
            // Strokes an open elbow through three points, the middle one being the corner. The
            // calls below go clockwise from the top left, with arms c long.
            const auto corner = [&] (float x1, float y1, float x2, float y2, float x3, float y3)
            {
                juce::Path path;
                path.startNewSubPath (x1, y1);
                path.lineTo (x2, y2);
                path.lineTo (x3, y3);
                g.strokePath (path, stroke);
            };
            corner (x, y + c, x, y, x + c, y);
            corner (x + size - c, y, x + size, y, x + size, y + c);
            corner (x + size, y + size - c, x + size, y + size, x + size - c, y + size);
            corner (x + c, y + size, x, y + size, x, y + size - c);
            break;
        }
        // A value outside the enum leaves the plain disc.
        default:
            break;
    }
}

} // namespace kestrava
