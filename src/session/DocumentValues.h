#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_core/juce_core.h>

#include <optional>

namespace kestrava
{

/** How stored values are read back. Documents are read leniently, with juce::var's own
    conversions (a text "140" is the number 140, true is 1), except that every number goes
    through one reader that treats a value that is not finite, or does not fit, as absent: the
    caller's default applies. The few settings whose own rule says what a value that is not
    finite does read it with readNumberAsStored. */
struct DocumentValues
{
    /** A finite number; nothing when the value is void or converts to a value that is not
        finite ("nan", 1e999). */
    static std::optional<double> readNumber (const juce::var& value);

    /** A number that fits an int, truncated toward zero like a plain conversion; nothing when
        readNumber gives nothing or the value lies outside int. */
    static std::optional<int> readInt (const juce::var& value);

    /** The readers with the caller's default. */
    static double readNumber (const juce::var& value, double fallback) { return readNumber (value).value_or (fallback); }
    static int readInt (const juce::var& value, int fallback) { return readInt (value).value_or (fallback); }

    /** juce::var's own conversion, a value that is not finite included; fallback only for a
        void value. For a setting whose setter keeps its value, or clamps, when the number is
        not finite: there an absent key and a broken number are not the same. */
    static double readNumberAsStored (const juce::var& value, double fallback);

    /** A JSON object: juce::var counts arrays as objects too. */
    static bool isObject (const juce::var& value) { return value.getDynamicObject() != nullptr; }

    /** juce::var's own conversion, or fallback for a void value. */
    static bool readBool (const juce::var& value, bool fallback);

    /** juce::var's own conversion; empty for void, arrays and objects (whose conversion would
        be an address). */
    static juce::String readText (const juce::var& value);

    /** The stored dB of a linear gain: -100 at or below 0.00001, otherwise 20 log10 (gain) in
        single precision, floored at -100. */
    static double gainToStoredDb (float gain);

    /** The linear gain for a stored dB value, with the mixer's law (at or below -100 dB
        silence, at most +6 dB) and chosen so that storing it gives the same value again: the
        single-precision dB rule is not exactly inverted by a power, and without this a gain
        would drift at every save and open. */
    static float storedDbToGain (double dB);

    /** A plug-in state as stored: JUCE's base-64 text of the bytes ("0." when empty). */
    static juce::String encodeState (const juce::MemoryBlock& state);

    /** Decodes a stored state. Accepted only when the byte count before the dot is all digits
        and exactly the characters that count needs follow, each from JUCE's base-64 alphabet;
        JUCE's own decoder trusts the count (a negative one throws, a huge one allocates it)
        and takes short or junk data as success. */
    static bool decodeState (const juce::String& text, juce::MemoryBlock& state);

    /** Longest description text read; a real one is a few hundred bytes. */
    static constexpr int maxDescriptionLength = 64 * 1024;

    /** Reads a stored plug-in description (the XML of juce::PluginDescription::createXml).
        Text longer than maxDescriptionLength, holding a DTD, comment or processing section
        beyond the declaration, or more than a few elements, is refused before JUCE's XML
        parser (which recurses without limit) sees it. */
    static bool parseDescription (const juce::String& text, juce::PluginDescription& description);
};

} // namespace kestrava
