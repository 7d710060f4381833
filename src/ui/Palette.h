/*
 * Shared colours for drawing the interface, each written as 0xAARRGGBB with alpha ff, so each is
 * opaque. Because they are inline, the sources that include them share one object per colour.
 */
#pragma once

#include <juce_graphics/juce_graphics.h>

namespace kestrava::Palette
{
inline const juce::Colour text { 0xffe9ebee };
inline const juce::Colour amber { 0xffe3c13a };
inline const juce::Colour textDim { 0xffb0b5be };
inline const juce::Colour outline { 0xff686c75 };
inline const juce::Colour panelDark { 0xff35373d };
inline const juce::Colour green { 0xff46c489 };
inline const juce::Colour accent { 0xff5fd0c8 };
inline const juce::Colour red { 0xffe5554c };
inline const juce::Colour panel { 0xff40434a };
inline const juce::Colour well { 0xff2f3136 };
inline const juce::Colour orange { 0xffe3a73a };
inline const juce::Colour control { 0xff53565e };
} // namespace kestrava::Palette
