#pragma once

#include "mixer/StrongId.h"
#include "plugins/DeferredRelease.h"
#include "plugins/PluginInsert.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace kestrava
{

class AudioEngine;
class Mixer;
class PluginManager;

/** One plug-in's editor window. Closing it only calls onClose; the owner deletes it later.
    It goes on the desktop only when shown, so that it is made once with all it needs. */
class PluginWindow final : public juce::DocumentWindow
{
public:
    PluginWindow (const juce::String& title);
    ~PluginWindow() override;

    void closeButtonPressed() override;
    /** Coming on screen leaves the keyboard focus where it was (JUCE would take it). */
    void visibilityChanged() override;

    std::function<void()> onClose;

private:
    JUCE_DECLARE_NON_COPYABLE (PluginWindow)
};

/** Owns every loaded plug-in by slot: creates instances asynchronously, wraps them in
    PluginInserts placed in the mixer's chains, and removes, bypasses, routes and shows them.
    Re-prepares every insert when the device's sample rate changes. Message thread throughout.
*/
class PluginHost final : private juce::ChangeListener
{
public:
    /** What a channel strip shows of one insert. */
    struct InsertInfo
    {
        SlotId slot;
        juce::String name;
        juce::String formatName;
        int latency = 0;
        bool bypassed = false;
        bool editorOpen = false;
        bool hasSidechainInput = false;
        ChannelId sidechainSource;
        int auxOutputs = 0;
    };

    /** Success: the new slot id and an empty text; failure: slot 0 and the error. */
    using InsertCallback = std::function<void (SlotId, const juce::String& error)>;

    PluginHost (AudioEngine& engine, Mixer& mixer, PluginManager& manager);
    ~PluginHost() override;

    /** The current device's sample rate, 48000 without one. */
    double currentSampleRate() const;

    /** Starts loading; returns at once. A negative index or one past the chain appends. */
    void insertPlugin (ChannelId channel, const juce::PluginDescription& description, int index, InsertCallback done);

    /** Closes the slot's window and takes the plug-in out of its chain; the instance itself
        goes once the plans holding it are gone, in a later turn of the message loop. */
    bool removePlugin (SlotId slot);

    /** Removes every plug-in of the channel with one plan rebuild. */
    void removeChannelPlugins (ChannelId channel);

    /** Clears every sidechain that channel feeds and every auxiliary route into it, as
        setSidechain and setAuxRoute with 0 do, so that a bus nothing feeds any more is switched
        off again. One plan rebuild at most. For a channel about to be deleted. */
    void disconnectChannel (ChannelId channel);

    PluginInsert* findInsert (SlotId slot) const;

    /** The slot's plug-in state with every edit its editor made (PluginInsert::readState): the
        one read of every save, preset and recovery document. False when there is no such slot
        or the plug-in threw. */
    bool readPluginState (SlotId slot, juce::MemoryBlock& state) const;

    void setBypassed (SlotId slot, bool bypassed);
    bool isBypassed (SlotId slot) const;

    /** Source 0 removes the sidechain. False when refused; when the plug-in itself refused
        its sidechain bus, error (if given) says so. */
    bool setSidechain (SlotId slot, ChannelId source, juce::String* error = nullptr);

    /** Target 0 removes the route. False when refused; when the plug-in itself refused the
        auxiliary output, error (if given) says so. */
    bool setAuxRoute (SlotId slot, int auxIndex, ChannelId target, juce::String* error = nullptr);

    /** Opens the slot's window, or brings the open one to the front with the focus. A new
        window leaves the keyboard focus where it was and stays above the window owner's
        (see setWindowOwner). */
    void showEditor (SlotId slot);

    /** The component (the main window's content) whose window plug-in windows opened from now
        on stay above, as its transient windows; null for none. */
    void setWindowOwner (juce::Component* owner) { windowOwner = owner; }

    std::vector<InsertInfo> listInserts (ChannelId channel) const;

    /** The window of a slot, null when none is shown. */
    PluginWindow* findWindow (SlotId slot) const;

private:
    struct Slot
    {
        ChannelId channel;
        std::shared_ptr<PluginInsert> insert;
        std::unique_ptr<PluginWindow> window;
    };

    void changeListenerCallback (juce::ChangeBroadcaster* source) override;
    void completeInsert (std::unique_ptr<juce::AudioPluginInstance> instance, const juce::String& error,
                         ChannelId channel, const juce::PluginDescription& description, int index,
                         const InsertCallback& done);
    void closeWindow (SlotId slot);

    AudioEngine& engine;
    Mixer& mixer;
    PluginManager& manager;
    std::map<SlotId, Slot> slots;
    /** Removed plug-ins: JUCE's VST3 host must not free the last instance in the turn of the
        message loop in which its editor closed. */
    DeferredRelease released;
    double lastSampleRate = 48000.0;
    juce::Component::SafePointer<juce::Component> windowOwner;
    std::shared_ptr<bool> alive;

    JUCE_DECLARE_NON_COPYABLE (PluginHost)
};

} // namespace kestrava
