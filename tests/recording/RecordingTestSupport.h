#pragma once

#include "fixtures/ChildProcessRunner.h"

#include <juce_core/juce_core.h>

#include <string>

namespace kestrava::test
{

/** What soxi says about one property of a file (-r rate, -c channels, -b bits, -s samples,
    -D seconds): its last line of output (warnings come first), trimmed; empty when soxi
    fails. Reads the header only. */
inline juce::String soxi (const juce::File& file, const char* option)
{
    std::string output;
    if (runCommand ({ "soxi", option, file.getFullPathName().toStdString() }, output) != 0)
        return {};
    juce::StringArray lines;
    lines.addLines (juce::String (output).trim());
    return lines.isEmpty() ? juce::String() : lines[lines.size() - 1].trim();
}

/** The names of a folder's files, sorted, joined by ", ". */
inline juce::String fileNamesIn (const juce::File& folder)
{
    juce::StringArray names;
    for (const auto& file : folder.findChildFiles (juce::File::findFiles, false))
        names.add (file.getFileName());
    names.sort (false);
    return names.joinIntoString (", ");
}

/** The number in text after marker, or -1 when marker is absent. */
inline double numberAfter (const juce::String& text, const juce::String& marker)
{
    const auto at = text.indexOf (marker);
    if (at < 0)
        return -1.0;
    return text.substring (at + marker.length()).getDoubleValue();
}

} // namespace kestrava::test
