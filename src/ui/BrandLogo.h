#pragma once

#include <juce_graphics/juce_graphics.h>

#include <cstdint>

namespace kestrava
{

/** The decorative card painted into the empty part of the mixer area: grid, traces, a
    target, bar rows, a level glyph and the brand text. Stateless: the same area always gives
    the same pixels. Draws nothing into an area under 40 x 30 or one that is not finite. */
void drawBrandLogo (juce::Graphics& g, juce::Rectangle<float> area, const juce::String& text);

/** One row of noise-shaped bars with a dotted centre line. */
void drawLogoBars (juce::Graphics& g, juce::Rectangle<float> area, int seed, float alpha);

/** A 16-bit value that depends only on i and seed. */
std::uint32_t logoNoise (int i, int seed) noexcept;

} // namespace kestrava
