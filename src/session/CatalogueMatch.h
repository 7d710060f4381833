#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace kestrava
{

/** What the plug-in catalogue says of a plug-in description stored in a document. Only the
    catalogue's own entries are ever loaded: a document names a plug-in, never a binary. */
struct CatalogueMatch
{
    enum class Result
    {
        found,
        unknown,    // no catalogued plug-in of that format and id
        blacklisted // known only from files the catalogue has blacklisted
    };

    Result result = Result::unknown;
    /** The catalogue's entry, when found. */
    juce::PluginDescription description;

    /** Looks stored up among the catalogue's types: the same format and unique id (the
        deprecated id where the unique id is 0). Of several such entries (one plug-in installed
        in two folders), the one at the stored file, then one with the stored file's name, then
        one with the stored name, then the first. Entries whose file is blacklisted never
        match. */
    static CatalogueMatch find (const juce::Array<juce::PluginDescription>& types,
                                const juce::StringArray& blacklist, const juce::PluginDescription& stored);
};

} // namespace kestrava
