#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>

namespace kestrava
{

/** When object holds a juce::DynamicObject, sets key to value: a new key goes last, an existing
    key keeps its place. Otherwise does nothing. The order of first use is the key order of the
    JSON text. */
void setVarProperty (juce::var& object, const char* key, const juce::var& value);

/** The document as multi-line JSON text in JUCE's layout (two-space indent, "key": value), with
    LF line breaks only and every character above U+007F written as raw UTF-8, so that
    characters outside the Basic Multilingual Plane survive a reading. Any thread, for a
    document that no thread changes meanwhile. */
juce::String formatJson (const juce::var& document);

/** Limits on what parseJson reads. */
struct JsonLimits
{
    /** Deeper nesting of arrays and objects is refused instead of recursing further. */
    static constexpr int maxDepth = 64;
    /** Larger documents are refused before they are read. Plug-in states make sessions big,
        but none comes near this. */
    static constexpr std::size_t maxBytes = (std::size_t) 256 * 1024 * 1024;
};

/** Parses UTF-8 JSON text (an object or an array, white space around it) into a juce::var
    tree of the shape juce::JSON::parse gives: objects as juce::DynamicObject in key order,
    integers as int or int64 (beyond 64 bits as double), null as void. Unlike JUCE's parser it
    refuses nesting beyond JsonLimits::maxDepth and text beyond JsonLimits::maxBytes, joins
    escaped surrogate pairs (a lone half becomes U+FFFD, as does invalid UTF-8 inside a string)
    and never overflows a number. False, with result void, for anything it refuses. */
bool parseJson (const char* text, std::size_t size, juce::var& result);

} // namespace kestrava
