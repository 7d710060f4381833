/*
 * Shows a strip's input, output and channel menus and applies the choice to the mixer. Each method
 * ticks and greys its items from the present routing, notes channel or send ids in vectors, and
 * encodes the index into the item id. The asynchronous callback finds the channel afresh, then
 * decodes the id by its range and calls the matching mixer setter. Deleting a channel goes through
 * a free function that clears what refers to the channel before the channel itself.
 */
#include "ui/ChannelStrip.h"

#include "engine/AudioEngine.h"
#include "engine/MidiLearn.h"
#include "mixer/Mixer.h"
#include "plugins/PluginHost.h"

namespace kestrava
{

namespace
{
    // The ranges must not overlap, as the callback knows a choice by its number alone. MIDI
    // channels take 51 to 66, stereo pairs 100 to 999, mono inputs 1000 to 4999, and MIDI sources
    // everything from 5000.
    enum InputMenuItem : int
    {
        noAudioItem = 1,
        midiOffItem = 2,
        midiAllChannelsItem = 3,
        noMidiSourceItem = 4,
        loopbackItem = 5,
        firstMidiChannelItem = 50, // + MIDI channel 1 to 16
        firstStereoItem = 100,     // + left device input
        firstMonoItem = 1000,      // + device input
        firstMidiSourceItem = 5000 // + index into the captured list
    };

    // Hardware pairs can use 100 to 999 before they would run into the channel targets.
    enum OutputMenuItem : int
    {
        noOutputItem = 1,
        firstHardwareOutputItem = 100, // + left device output
        firstChannelOutputItem = 1000  // + index into the captured list
    };

    // Id 1 has two meanings, which works because the master's menu and the other channels' menu
    // are never built together. The callback must know which one was shown before it compares ids.
    enum ChannelMenuItem : int
    {
        limiterItem = 1,       // on the master's menu
        deleteChannelItem = 1, // on every other channel's
        midiToDevicesItem = 2,
        saveChannelPresetItem = 3,
        firstAddSendItem = 100,   // + index into the captured targets
        firstRemoveSendItem = 1000 // + index into the captured sends
    };

    // The range is half open, and a count of 0 matches nothing. With first 51 and count 16, id 66
    // is accepted and 67 is not.
    bool inRange (int id, int first, int count) { return id >= first && id < first + count; }
}

// Audio input and MIDI settings share this menu, but a choice changes one of them at a time.
void ChannelStrip::showInputMenu()
{
    const auto* channel = findChannel();
    if (channel == nullptr)
        return;

    const auto& input = channel->input;
    const auto& midi = channel->midi;
    const auto numInputs = engine.getDeviceInfo().numActiveInputs;
    const auto names = engine.getActiveInputChannelNames();
    // Guards the ticks below: the first input index has a meaning for a hardware input, and
    // without this test another input type with index 0 would tick "In 1" or "In 1-2" as well.
    const auto hardware = input.type == InputType::hardware;

    juce::PopupMenu menu;
    menu.addSectionHeader ("Audio");
    menu.addItem (noAudioItem, "Fara intrare audio", true, input.type == InputType::none);
    if (engine.getLoopbackStatus().available)
        menu.addItem (loopbackItem, "Sunetul sistemului (loopback)", true, input.type == InputType::loopback);

    if (numInputs >= 2)
    {
        menu.addSectionHeader ("Stereo");
        // Pairs start at even indices and an unpaired last input is left out. Five inputs give In
        // 1-2 and In 3-4, and the fifth can be chosen under Mono alone.
        for (int i = 0; i + 1 < numInputs; i += 2)
            menu.addItem (firstStereoItem + i, "In " + juce::String (i + 1) + "-" + juce::String (i + 2), true,
                          hardware && input.stereo && input.first == i);
    }

    if (numInputs > 0)
    {
        menu.addSectionHeader ("Mono");
        for (int i = 0; i < numInputs; ++i)
        {
            auto text = "In " + juce::String (i + 1);
            // The name list may be shorter than the input count, in which case the item shows just
            // its number.
            if (i < names.size())
                text << "   " << names[i];
            menu.addItem (firstMonoItem + i, text, true, hardware && ! input.stereo && input.first == i);
        }
    }

    menu.addSectionHeader ("MIDI catre plugin-uri");
    menu.addItem (midiOffItem, "Oprit", true, ! midi.enabled);
    // Channel 0 stands for all sixteen. While MIDI is off neither this item nor a single channel
    // is ticked, even though a channel is still stored.
    menu.addItem (midiAllChannelsItem, "Toate canalele", true, midi.enabled && midi.channel == 0);

    juce::PopupMenu single;
    for (int c = 1; c <= 16; ++c)
        single.addItem (firstMidiChannelItem + c, "Canal " + juce::String (c), true, midi.enabled && midi.channel == c);
    menu.addSubMenu ("Un singur canal", single);

    juce::PopupMenu sourceMenu;
    sourceMenu.addItem (noMidiSourceItem, "Niciunul", true, ! midi.source.isValid());
    std::vector<ChannelId> sources;
    for (const auto& other : mixer.channels)
    {
        // The channel itself and the master are never offered as MIDI sources.
        if (other.id == channelId || other.id == mixer.masterId)
            continue;
        const auto ticked = other.id == midi.source;
        // Routing is tested from the other channel to this one, the direction in which the MIDI
        // would flow. The present source stays selectable whatever the answer.
        sourceMenu.addItem (firstMidiSourceItem + (int) sources.size(), channelName (other.id),
                            ticked || mixer.canRoute (other.id, channelId), ticked);
        sources.push_back (other.id);
    }
    menu.addSubMenu ("MIDI de la canalul", sourceMenu);

    juce::Component::SafePointer<ChannelStrip> safe (this);
    menu.showMenuAsync (juce::PopupMenu::Options().withTargetComponent (&inputButton), [safe, sources] (int result)
    {
        if (safe == nullptr)
            return;
        auto& strip = *safe;
        // Looked up again rather than captured, because a pointer taken when the menu was built
        // could be dangling by now.
        const auto* current = strip.findChannel();
        if (current == nullptr || result == 0)
            return;

        // Mixer::setInput stores only a changed input, and only for an input channel.
        if (result == noAudioItem)
            strip.mixer.setInput (strip.channelId, { InputType::none, 0, true });
        else if (result == loopbackItem)
            strip.mixer.setInput (strip.channelId, { InputType::loopback, 0, true });
        else if (inRange (result, firstStereoItem, firstMonoItem - firstStereoItem))
            strip.mixer.setInput (strip.channelId, { InputType::hardware, result - firstStereoItem, true });
        else if (inRange (result, firstMonoItem, firstMidiSourceItem - firstMonoItem))
            strip.mixer.setInput (strip.channelId, { InputType::hardware, result - firstMonoItem, false });

        // Switching MIDI off keeps its channel and source, so switching it on again restores them.
        auto midiSettings = current->midi;
        // The audio ids match none of these branches, so an audio choice passes through here
        // without touching the MIDI settings.
        if (result == midiOffItem)
        {
            midiSettings.enabled = false;
            strip.mixer.setMidi (strip.channelId, midiSettings);
        }
        else if (result == midiAllChannelsItem || inRange (result, firstMidiChannelItem + 1, 16))
        {
            // Picking a channel also switches MIDI on, so there is no separate item for that.
            midiSettings.enabled = true;
            // Id 60 becomes channel 60 - 50 = 10, and the item for all channels becomes 0.
            midiSettings.channel = result == midiAllChannelsItem ? 0 : result - firstMidiChannelItem;
            strip.mixer.setMidi (strip.channelId, midiSettings);
        }
        else if (result == noMidiSourceItem)
        {
            midiSettings.source = {};
            strip.mixer.setMidi (strip.channelId, midiSettings);
        }
        else if (inRange (result, firstMidiSourceItem, (int) sources.size()))
        {
            // The enabled flag is left as it is, so a source chosen while MIDI is off is stored
            // without switching MIDI on.
            midiSettings.source = sources[(size_t) (result - firstMidiSourceItem)];
            // The menu greyed out loops as they stood when it was built; setMidi has the last
            // word, and the user is told when it refuses.
            if (! strip.mixer.setMidi (strip.channelId, midiSettings) && strip.onStatus)
                strip.onStatus ("Legatura MIDI ar inchide o bucla.");
        }
    });
}

// Offers no output, another channel or a hardware pair; the three exclude each other, as one
// output setting holds them all.
void ChannelStrip::showOutputMenu()
{
    const auto* channel = findChannel();
    if (channel == nullptr)
        return;

    const auto& output = channel->output;
    const auto numOutputs = engine.getDeviceInfo().numActiveOutputs;

    juce::PopupMenu menu;
    menu.addItem (noOutputItem, "Fara iesire", true, output.type == OutputType::none);

    std::vector<ChannelId> targets;
    // The master gets no channel targets, so its list stays empty and the callback can't match a
    // channel id for it.
    if (! isMaster)
    {
        menu.addSectionHeader ("Canale");
        for (const auto& other : mixer.channels)
        {
            if (other.id == channelId)
                continue;
            // The type is tested first, because the stored channel counts just for an output of
            // the channel type.
            const auto ticked = output.type == OutputType::channel && output.channel == other.id;
            // Here the route runs from this channel to the other, the reverse of the input menu.
            // The master isn't skipped, so it appears among the targets.
            menu.addItem (firstChannelOutputItem + (int) targets.size(), channelName (other.id),
                          ticked || mixer.canRoute (channelId, other.id), ticked);
            targets.push_back (other.id);
        }
    }

    // Pairs from every active output; with an odd count the last pair names one that is missing.
    menu.addSectionHeader ("Iesiri hardware");
    for (int i = 0; i < numOutputs; i += 2)
        menu.addItem (firstHardwareOutputItem + i, "Out " + juce::String (i + 1) + "-" + juce::String (i + 2), true,
                      output.type == OutputType::hardware && output.first == i);

    juce::Component::SafePointer<ChannelStrip> safe (this);
    menu.showMenuAsync (juce::PopupMenu::Options().withTargetComponent (&outputButton), [safe, targets] (int result)
    {
        if (safe == nullptr)
            return;
        auto& strip = *safe;
        if (strip.findChannel() == nullptr || result == 0)
            return;

        // Mixer::setOutput stores only a changed output and refuses a loop; a refusal is silent,
        // as the menu greys out every target it would refuse.
        if (result == noOutputItem)
            strip.mixer.setOutput (strip.channelId, { OutputType::none, 0, {} });
        else if (inRange (result, firstHardwareOutputItem, firstChannelOutputItem - firstHardwareOutputItem))
            strip.mixer.setOutput (strip.channelId, { OutputType::hardware, result - firstHardwareOutputItem, {} });
        else if (inRange (result, firstChannelOutputItem, (int) targets.size()))
            strip.mixer.setOutput (strip.channelId,
                                   { OutputType::channel, 0, targets[(size_t) (result - firstChannelOutputItem)] });
    });
}

// Builds one of two different menus: the master has just its limiter, while other channels have
// sends, MIDI forwarding, presets and deletion.
void ChannelStrip::showChannelMenu()
{
    const auto* channel = findChannel();
    if (channel == nullptr)
        return;

    juce::PopupMenu menu;
    std::vector<ChannelId> sendTargets;
    std::vector<int> sendIds;
    const auto onMaster = channelId == mixer.masterId;

    if (onMaster)
    {
        // Relaxed order is enough, as the flag stands alone and no other data is published through
        // it.
        menu.addItem (limiterItem, "Limiter pe master", true, channel->rt->limiterEnabled.load (std::memory_order_relaxed));
    }
    else
    {
        juce::PopupMenu sendMenu;
        for (const auto& other : mixer.channels)
        {
            if (other.id == channelId || other.id == mixer.masterId)
                continue;
            // A target that would be refused is greyed out but still takes a place in sendTargets,
            // so that index and id stay aligned.
            sendMenu.addItem (firstAddSendItem + (int) sendTargets.size(), channelName (other.id),
                              mixer.canRoute (channelId, other.id));
            sendTargets.push_back (other.id);
        }
        // With no other channel to send to, the submenu itself is disabled instead of opening
        // empty.
        menu.addSubMenu ("Adauga send catre", sendMenu, ! sendTargets.empty());

        for (const auto& send : channel->sends)
        {
            // The item leads to the send's own id rather than its position or target. Two sends to
            // the same channel can thus be removed separately, and a change to the list while the
            // menu is open doesn't redirect the choice.
            menu.addItem (firstRemoveSendItem + (int) sendIds.size(), "Sterge send-ul catre " + channelName (send.target));
            sendIds.push_back (send.id);
        }

        menu.addSeparator();
        menu.addItem (midiToDevicesItem, "Trimite MIDI-ul canalului la iesirile MIDI", true, channel->midiToDevices);
        menu.addSeparator();
        menu.addItem (saveChannelPresetItem, "Salveaza presetul canalului...");
        menu.addItem (deleteChannelItem, "Sterge canalul");
    }

    juce::Component::SafePointer<ChannelStrip> safe (this);
    const auto options = juce::PopupMenu::Options().withTargetComponent (&menuButton);
    menu.showMenuAsync (options, [safe, onMaster, sendTargets, sendIds] (int result)
    {
        if (safe == nullptr)
            return;
        auto& strip = *safe;
        auto* current = strip.findChannel();
        if (current == nullptr || result == 0)
            return;

        // Must come before the chain below: id 1 is the limiter here but deletion there, so
        // without this return toggling the limiter would go on to the delete branch.
        if (onMaster)
        {
            if (result == limiterItem)
            {
                // A plain value the running plan reads: no rebuild.
                auto& limiter = current->rt->limiterEnabled;
                limiter.store (! limiter.load (std::memory_order_relaxed), std::memory_order_relaxed);
            }
            return;
        }

        // Nothing may use strip after this branch. The channel id is passed by value, so it stays
        // valid inside deleteChannel even if the strip goes.
        if (result == deleteChannelItem)
            deleteChannel (strip.mixer, strip.pluginHost, strip.midiLearn, strip.channelId); // may delete the strip
        else if (result == midiToDevicesItem)
            strip.mixer.setMidiToDevices (strip.channelId, ! current->midiToDevices);
        else if (result == saveChannelPresetItem && strip.onSaveChannelPreset)
            strip.onSaveChannelPreset (strip.channelId);
        else if (inRange (result, firstAddSendItem, (int) sendTargets.size()))
            strip.mixer.addSend (strip.channelId, sendTargets[(size_t) (result - firstAddSendItem)]);
        else if (inRange (result, firstRemoveSendItem, (int) sendIds.size()))
            strip.mixer.removeSend (strip.channelId, sendIds[(size_t) (result - firstRemoveSendItem)]);
    });
}

// Plug-ins and MIDI mappings go first, while the channel still exists, then its connections, and
// the channel last. For the master just the first two steps apply: it loses its plug-ins and
// mappings but stays in the mixer.
void deleteChannel (Mixer& mixer, PluginHost& pluginHost, MidiLearn& midiLearn, ChannelId channel)
{
    // One batch, so no plan ever runs the graph half repaired.
    const Mixer::ScopedBatch batch (mixer);
    pluginHost.removeChannelPlugins (channel);
    midiLearn.removeMappingsForChannel (channel);
    // The batch is a named local, so it also ends properly on this early return.
    if (channel == mixer.masterId)
        return;

    pluginHost.disconnectChannel (channel);
    mixer.removeChannel (channel);
}

} // namespace kestrava
