#pragma once

#include "mixer/Channel.h"
#include "ui/FaderComponent.h"
#include "ui/PillButton.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <vector>

namespace kestrava
{

class AudioEngine;
class MidiLearn;
class Mixer;
class PluginHost;
class PluginManager;

/** The vertical strip of one mixer channel: name, input, inserts, fader with meter, mute,
    solo, record arm and output. Keeps no copy of the channel's settings: everything is looked
    up by id in the mixer, and every operation does nothing once the channel is gone.
    Message thread only.
*/
class ChannelStrip final : public juce::Component
{
public:
    ChannelStrip (AudioEngine& engine, Mixer& mixer, PluginManager& pluginManager, PluginHost& pluginHost,
                  MidiLearn& midiLearn, ChannelId channel);
    ~ChannelStrip() override;

    std::function<void (ChannelId)> onSaveChannelPreset;
    std::function<void (SlotId)> onSavePluginPreset;
    std::function<void (SlotId)> onLoadPluginPreset;
    /** The strip's messages for the status line; always errors. */
    std::function<void (const juce::String&)> onStatus;

    ChannelId getChannelId() const noexcept { return channelId; }

    /** Null when the channel is gone. */
    Channel* findChannel() const;

    /** Any channel's name, "?" when no channel has that id. */
    juce::String channelName (ChannelId id) const;

    /** Rebuilds texts, tooltips and insert buttons from the mixer and the plug-in host. */
    void refresh();

    /** Brings the switches, the fader, its meters and the solo dimming up to date; repaints
        only what changed visibly. Called 30 times a second. */
    void syncFromMixer();

    void paint (juce::Graphics& g) override;
    void resized() override;

    /** The strip's pop-up menus. Each is built from the mixer as it stands when it opens and
        answered asynchronously; an answer that comes after the strip or its channel has gone
        does nothing. */
    void showInsertMenu();
    void showSlotMenu (SlotId slot);
    void showInputMenu();
    void showOutputMenu();
    void showChannelMenu();

    /** Inserts a plug-in into the channel at index (-1 appends); opens its window once it has
        loaded, or reports the error through onStatus. */
    void addPlugin (const juce::PluginDescription& description, int index);

    /** The texts of the input and output buttons for a channel. */
    juce::String inputText (const Channel& channel) const;
    juce::String outputText (const Channel& channel) const;
    /** An insert button's tooltip. */
    juce::String insertTooltip (const juce::String& name, const juce::String& formatName, int latency,
                                bool bypassed, ChannelId sidechainSource) const;

    juce::Label nameLabel;
    PillButton menuButton { "..." };
    PillButton inputButton { "" };
    std::vector<std::unique_ptr<PillButton>> insertButtons;
    PillButton addInsertButton { "+ Insert" };
    FaderComponent fader;
    PillButton muteButton { "M" };
    PillButton soloButton { "S" };
    PillButton armButton { "R" };
    PillButton outputButton { "" };

    static constexpr int width = 138;

private:
    void rename();
    void toggleMute();
    void toggleSolo();
    void toggleArm();
    void showLearnMenu (int kind, juce::Component& anchor);

    AudioEngine& engine;
    Mixer& mixer;
    PluginManager& pluginManager;
    PluginHost& pluginHost;
    MidiLearn& midiLearn;
    const ChannelId channelId;
    ChannelKind kind = ChannelKind::input;
    bool isMaster = false;
    bool isInput = true;
    bool soloMutedShown = false;

    JUCE_DECLARE_NON_COPYABLE (ChannelStrip)
};

/** The channel menu's "Sterge canalul": removes the channel's plug-ins and MIDI bindings (and
    leaves learn mode waiting for one of its controls), then its record, sending the outputs
    of its feeders to the master and taking away every send, MIDI source, sidechain feed and
    aux route tied to it, in one batch, so one plan. The master keeps its record. Message
    thread.
*/
void deleteChannel (Mixer& mixer, PluginHost& pluginHost, MidiLearn& midiLearn, ChannelId channel);

} // namespace kestrava
