#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <set>
#include <sys/types.h>

namespace kestrava::test
{

/** The built bundle of one test plug-in variant ("KestravaTest", "KestravaTestLatency", ...). */
inline juce::File testPluginBundle (const juce::String& variant)
{
    return juce::File (KESTRAVA_TEST_PLUGIN_DIR).getChildFile (variant + ".vst3");
}

/** An installed zam-plugins bundle ("ZamComp", ...). */
inline juce::File zamBundle (const juce::String& name)
{
    return juce::File ("/usr/lib/vst3").getChildFile (name + ".vst3");
}

/** The first description in bundle, or none. */
bool describePlugin (juce::AudioPluginFormatManager& formats, const juce::File& bundle,
                     juce::PluginDescription& description);

/** Creates an instance of the first plug-in in bundle; null (with the reason in error) when it
    cannot be made. */
std::unique_ptr<juce::AudioPluginInstance> createPluginInstance (juce::AudioPluginFormatManager& formats,
                                                                 const juce::File& bundle, double sampleRate,
                                                                 int blockSize, juce::PluginDescription& description,
                                                                 juce::String& error);

/** Rewrites the plug-in's own state inside the host's saved state: replaces from with to (of
    the same length) and gives the result back to the plug-in. False when from is not found. */
bool replaceInPluginState (juce::AudioPluginInstance& instance, const juce::String& from, const juce::String& to);

/** Copies a bundle under another name (the library inside renamed to match). */
bool copyBundle (const juce::File& bundle, const juce::File& folder, const juce::String& newName);

/** This process's children started as scan children. */
std::set<pid_t> scanChildrenOfThisProcess();

} // namespace kestrava::test
