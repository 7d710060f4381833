/*
 * Picks the catalogue entry that best fits a stored plug-in description, in one pass over the
 * types. Entries with another identity or a blacklisted file drop out, and the rest compete by
 * rank. The winner is copied into the result; without one, the blacklist hits seen decide between
 * blacklisted and unknown.
 */
#include "session/CatalogueMatch.h"

namespace kestrava
{

CatalogueMatch CatalogueMatch::find (const juce::Array<juce::PluginDescription>& types,
                                     const juce::StringArray& blacklist, const juce::PluginDescription& stored)
{
    const auto sameId = [&stored] (const juce::PluginDescription& entry)
    {
        if (entry.pluginFormatName != stored.pluginFormatName || entry.uniqueId != stored.uniqueId)
            return false;
        return stored.uniqueId != 0 || entry.deprecatedUid == stored.deprecatedUid;
    };

    // Stays empty when the identifier is not an absolute path, which switches rank 3 off.
    const auto storedFileName = juce::File::isAbsolutePath (stored.fileOrIdentifier)
                                    ? juce::File (stored.fileOrIdentifier).getFileName()
                                    : juce::String();

    const juce::PluginDescription* best = nullptr;
    int bestRank = 0;
    // A blacklisted stored file counts even if no entry shares its id.
    bool sawBlacklisted = blacklist.contains (stored.fileOrIdentifier);

    for (const auto& entry : types)
    {
        if (! sameId (entry))
            continue;
        if (blacklist.contains (entry.fileOrIdentifier))
        {
            sawBlacklisted = true;
            continue;
        }

        int rank = 1;
        if (entry.fileOrIdentifier == stored.fileOrIdentifier)
            rank = 4;
        else if (storedFileName.isNotEmpty() && juce::File::isAbsolutePath (entry.fileOrIdentifier)
                 && juce::File (entry.fileOrIdentifier).getFileName() == storedFileName)
            rank = 3;
        else if (entry.name == stored.name)
            rank = 2;

        // Strictly greater, so the earlier of two equals stays: ranks 2, 3, 3 pick the second
        // entry.
        if (rank > bestRank)
        {
            best = &entry;
            bestRank = rank;
        }
    }

    CatalogueMatch match;
    if (best != nullptr)
    {
        match.result = Result::found;
        match.description = *best;
    }
    else
    {
        match.result = sawBlacklisted ? Result::blacklisted : Result::unknown;
    }
    return match;
}

} // namespace kestrava
