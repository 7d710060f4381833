#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>

namespace kestrava
{

/** Replaces target with the given bytes so that, whatever happens (a full disk, a crash, a
    kill), the target afterwards holds either its old content or the complete new one.

    The bytes go into a hidden temporary file beside the target ("." + the target's name +
    ".tmp-" and a random suffix), which is checked (every write, the flush, the size on disk),
    synced to disk and then renamed over the target. Temporary files that an earlier, killed
    write of the same target left behind are removed first. Creates the target's folder.
    False on any failure, the target untouched. Message thread (or any one thread per target). */
bool replaceFileContent (const juce::File& target, const void* data, std::size_t size);

/** The same for text, written as UTF-8 without a byte-order mark. */
bool replaceFileText (const juce::File& target, const juce::String& text);

/** Writes document as multi-line JSON text (LF line breaks, raw UTF-8) through
    replaceFileContent; true on success. The one writer of every document. Refuses one that is
    not an object (a void one, say, that could not be built), and a text longer than
    JsonLimits::maxBytes, which readJsonFile would refuse: false, the file as it was. A
    document refused for its size says so in tooLarge, when given. */
bool writeJsonFile (const juce::File& file, const juce::var& document, juce::String* tooLarge = nullptr);

/** Reads a JSON document of at most JsonLimits::maxBytes; a file that is missing, unreadable,
    larger, or not JSON text of an object or array gives false and a void result. */
bool readJsonFile (const juce::File& file, juce::var& result);

} // namespace kestrava
