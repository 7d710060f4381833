/*
 * Turns juce::var values and stored texts into checked numbers, gains, plug-in states and
 * descriptions. readInt goes through readNumber, so the finiteness test covers integers too, and
 * storedDbToGain calls gainToStoredDb to search for a gain that stores back unchanged. The two
 * text decoders test size and shape first and hand the text to JUCE only afterwards. No state is
 * kept between calls.
 */
#include "session/DocumentValues.h"

#include "session/JsonFormat.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace kestrava
{

std::optional<double> DocumentValues::readNumber (const juce::var& value)
{
    if (value.isVoid() || value.isUndefined())
        return {};

    const auto number = (double) value;
    if (! std::isfinite (number))
        return {};
    return number;
}

double DocumentValues::readNumberAsStored (const juce::var& value, double fallback)
{
    if (value.isVoid() || value.isUndefined())
        return fallback;
    return (double) value;
}

std::optional<int> DocumentValues::readInt (const juce::var& value)
{
    // Exact for int and int64 storage up to 2^53; the range test keeps the cast defined.
    const auto number = readNumber (value);
    // The test comes before the truncation, so 2147483647.9 passes and gives 2147483647, while
    // 2147483648 gives nothing.
    if (! number.has_value() || ! (*number > -2147483649.0 && *number < 2147483648.0))
        return {};
    return (int) *number;
}

bool DocumentValues::readBool (const juce::var& value, bool fallback)
{
    if (value.isVoid() || value.isUndefined())
        return fallback;
    return (bool) value;
}

juce::String DocumentValues::readText (const juce::var& value)
{
    if (value.isVoid() || value.isUndefined() || value.isArray() || value.isObject() || value.isMethod()
        || value.isBinaryData())
        return {};
    return value.toString();
}

double DocumentValues::gainToStoredDb (float gain)
{
    // Written as a negation so that NaN, like zero and negative gains, ends here and does not
    // reach log10.
    if (! (gain > 0.00001f))
        return -100.0;
    return (double) std::max (-100.0f, 20.0f * std::log10 (gain));
}

float DocumentValues::storedDbToGain (double dB)
{
    if (! (dB > -100.0))
        return 0.0f;
    dB = std::min (dB, 6.0);

    auto gain = (float) std::pow (10.0, dB / 20.0);
    const bool upwards = gainToStoredDb (gain) < dB;
    // Moves one float at a time until the stored value matches or is passed. A dB value that no
    // float gain stores exactly would otherwise never compare equal; 64 steps bound the search.
    for (int step = 0; step < 64; ++step)
    {
        const auto stored = gainToStoredDb (gain);
        if (stored == dB || (upwards ? stored > dB : stored < dB))
            break;
        gain = std::nextafter (gain, upwards ? 8.0f : 0.0f);
    }
    return gain;
}

juce::String DocumentValues::encodeState (const juce::MemoryBlock& state)
{
    return state.toBase64Encoding();
}

bool DocumentValues::decodeState (const juce::String& text, juce::MemoryBlock& state)
{
    // A missing dot gives -1 and is refused with a leading one. Ten digits at most keep the count,
    // and its product with 8 below, well inside 64 bits.
    const auto dot = text.indexOfChar ('.');
    if (dot <= 0 || dot > 10)
        return false;

    const auto count = text.substring (0, dot);
    if (! count.containsOnly ("0123456789"))
        return false;

    const auto numBytes = (std::uint64_t) count.getLargeIntValue();
    if (numBytes > JsonLimits::maxBytes)
        return false;

    // JUCE writes six bits per character after the dot: exactly this many.
    const auto expectedChars = (numBytes * 8 + 5) / 6;
    // For 3 bytes, (24 + 5) / 6 gives 4 characters; for 1 byte, 13 / 6 gives 2.
    std::uint64_t numChars = 0;
    for (auto t = text.getCharPointer() + (dot + 1); ! t.isEmpty(); ++numChars)
    {
        const auto c = t.getAndAdvance();
        const bool inAlphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
                                || c == '.' || c == '+';
        if (! inAlphabet || numChars >= expectedChars)
            return false;
    }
    if (numChars != expectedChars)
        return false;

    // The caller's block stays untouched until the text has passed the checks above.
    state.reset();
    return state.fromBase64Encoding (text);
}

bool DocumentValues::parseDescription (const juce::String& text, juce::PluginDescription& description)
{
    if (text.getNumBytesAsUTF8() > (size_t) maxDescriptionLength || text.contains ("<!"))
        return false;

    // Every '<' may open one more level of the parser's recursion; a description has two (the
    // declaration and its one element).
    int numTags = 0;
    for (auto t = text.getCharPointer(); ! t.isEmpty();)
        if (t.getAndAdvance() == '<' && ++numTags > 8)
            return false;

    const auto xml = juce::parseXML (text);
    return xml != nullptr && description.loadFromXml (*xml);
}

} // namespace kestrava
