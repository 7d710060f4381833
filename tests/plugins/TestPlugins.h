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

/** The host's parameter of instance named name, or null. */
juce::AudioProcessorParameter* findParameter (juce::AudioPluginInstance& instance, const juce::String& name);

/** Edits the named parameter as the plug-in's own editor does: the test plug-in loaded from
    bundle calls beginEdit, performEdit and endEdit on the host's component handler, for every
    instance of that bundle. The project's test plug-ins only; false when it could not be done.
    Message thread. */
bool editThroughComponentHandler (const juce::File& bundle, juce::AudioPluginInstance& instance,
                                  const juce::String& name, float normalisedValue);

/** Edits the named parameter as the host's generic editor does, with the gesture around it (and
    as JUCE's host passes on an editor's performEdit). False without such a parameter. */
bool editAsTheGenericEditorDoes (juce::AudioPluginInstance& instance, const juce::String& name, float normalisedValue);

/** The named parameter of a new instance from bundle once it has been given state (what an
    editor would show after an open); -1 when that could not be done. */
float parameterAfterRestoring (juce::AudioPluginFormatManager& formats, const juce::File& bundle,
                               const juce::MemoryBlock& state, const juce::String& name);

/** Copies a bundle under another name (the library inside renamed to match). */
bool copyBundle (const juce::File& bundle, const juce::File& folder, const juce::String& newName);

/** This process's children started as scan children. */
std::set<pid_t> scanChildrenOfThisProcess();

} // namespace kestrava::test
