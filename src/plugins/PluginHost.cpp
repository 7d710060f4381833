/*
 * Loads plug-ins into the mixer's channel chains and keeps, for each slot, the insert it shares
 * with the mixer and the editor window it may have open. Loading finishes in a later callback,
 * where the insert is built, added to the chain and recorded in the slot map that the other
 * methods look slots up in. Sidechain and auxiliary routing keep two things in step: the route
 * stored in the mixer and the plug-in's own bus, which is switched and then prepared again.
 * Deferred callbacks carry a shared flag that the destructor clears, so one arriving late finds
 * the host gone and does nothing. Where several edits belong together, a mixer batch merges their
 * plan rebuilds.
 */
#include "plugins/PluginHost.h"

#include "engine/AudioEngine.h"
#include "mixer/Mixer.h"
#include "plugins/PluginManager.h"
#include "plugins/WindowManagerHints.h"

#include <algorithm>

namespace kestrava
{

// The last argument keeps JUCE from creating the native window here. showEditor does that with
// addToDesktop, once the title bar style, content and size limits are set.
PluginWindow::PluginWindow (const juce::String& title)
    : juce::DocumentWindow (title, juce::Colour (0xff1c1d20),
                            juce::DocumentWindow::minimiseButton | juce::DocumentWindow::closeButton, false)
{
}

PluginWindow::~PluginWindow()
{
    // The editor goes first, while everything it may reach still exists.
    clearContentComponent();
    onClose = nullptr;
}

void PluginWindow::closeButtonPressed()
{
    if (onClose)
        onClose();
}

void PluginWindow::visibilityChanged()
{
    // The base class brings a window that comes on screen to the front and has the window
    // manager give it the keyboard focus, with no way to say otherwise. What it does besides,
    // keep the last position and hand on the size limits, it does when the window moves.
    moved();
}

//==============================================================================
PluginHost::PluginHost (AudioEngine& engineToUse, Mixer& mixerToUse, PluginManager& managerToUse)
    : engine (engineToUse), mixer (mixerToUse), manager (managerToUse), alive (std::make_shared<bool> (true))
{
    lastSampleRate = currentSampleRate();
    engine.deviceManager.addChangeListener (this);
}

// With the flag cleared first, pending load, latency and window-close callbacks do nothing.
// Windows go before the inserts because an editor must not outlive its processor, and the mixer
// lets go of the inserts before the slots drop their own references.
PluginHost::~PluginHost()
{
    *alive = false;
    engine.deviceManager.removeChangeListener (this);

    for (auto& [id, slot] : slots)
    {
        slot.window.reset();
        // The insert is shared and may live on in a plan after its slot is gone, so its link back
        // to this host is cut here.
        slot.insert->onLatencyChanged = nullptr;
    }

    {
        Mixer::ScopedBatch batch (mixer);
        for (auto& [id, slot] : slots)
            mixer.removeInsert (slot.channel, id);
    }

    slots.clear();
}

// A rate of zero or below counts as no device and gives 48000, the same fallback
// PluginInsert::prepare uses.
double PluginHost::currentSampleRate() const
{
    const auto rate = engine.getDeviceInfo().sampleRate;
    return rate > 0.0 ? rate : 48000.0;
}

// When the channel is already missing, done runs before this call returns; otherwise it runs from
// the load's callback. It may be empty.
void PluginHost::insertPlugin (ChannelId channel, const juce::PluginDescription& description, int index,
                               InsertCallback done)
{
    if (mixer.findChannel (channel) == nullptr)
    {
        if (done)
            done ({}, "Canalul nu mai exista.");
        return;
    }

    // 2048 is the largest block the plug-in is prepared for, and completeInsert gives the same
    // figure to PluginInsert, whose process outputs silence for any longer block.
    const auto rate = currentSampleRate();
    manager.formatManager.createPluginInstanceAsync (
        description, rate, 2048,
        [this, token = alive, channel, description, index, done] (std::unique_ptr<juce::AudioPluginInstance> instance,
                                                                       const juce::String& error) mutable
        {
            // The token is a copy of the shared flag, so it can be read even after the host is
            // destroyed. It has to be tested before any member is touched.
            if (! *token)
                return; // the instance goes with this call

            completeInsert (std::move (instance), error, channel, description, index, done);
        });
}

void PluginHost::completeInsert (std::unique_ptr<juce::AudioPluginInstance> instance, const juce::String& error,
                                 ChannelId channel, const juce::PluginDescription& description, int index,
                                 const InsertCallback& done)
{
    if (instance == nullptr)
    {
        if (done)
            done ({}, error.isNotEmpty() ? error : juce::String ("Plugin-ul nu a putut fi incarcat."));
        return;
    }

    // The device may have changed rate while the plug-in loaded: prepare it at today's rate,
    // or it would stay at the old one (a rate change re-prepares only inserts already in place).
    auto insert = std::make_shared<PluginInsert> (std::move (instance), description, currentSampleRate(), 2048);
    // The report of the latency the plug-in set while it was prepared above arrives after the
    // insertion's rebuild, which already compensates it: only a real change rebuilds.
    insert->onLatencyChanged = [this, token = alive]
    {
        if (*token)
            mixer.rebuildPlanIfLatencyChanged();
    };

    // The channel may have been deleted while the plug-in was loading, so the check made in
    // insertPlugin is repeated.
    if (mixer.findChannel (channel) == nullptr)
    {
        // Nothing else holds the insert yet, so the plug-in is destroyed here, before the callback
        // runs.
        insert.reset();
        if (done)
            done ({}, "Canalul nu mai exista.");
        return;
    }

    SlotId slotId;
    {
        // One insertion, one rebuild: an instrument's MIDI switch would rebuild a second time.
        const Mixer::ScopedBatch batch (mixer);
        slotId = mixer.addInsert (channel, insert, index);
        if (slotId.isValid())
        {
            // The record is made only for a valid id, so a refused insertion leaves no slot
            // behind.
            slots[slotId] = Slot { channel, insert, nullptr };

            if (description.isInstrument)
            {
                if (auto* ch = mixer.findChannel (channel); ch != nullptr && ! ch->midi.enabled)
                {
                    // The settings are copied and only the enabled flag changes, so the channel's
                    // other MIDI choices survive.
                    auto midi = ch->midi;
                    midi.enabled = true;
                    mixer.setMidi (channel, midi);
                }
            }
        }
    }

    if (done)
    {
        if (slotId.isValid())
            done (slotId, {});
        else
            done ({}, "Canalul nu mai exista.");
    }
}

bool PluginHost::removePlugin (SlotId slotId)
{
    const auto it = slots.find (slotId);
    if (it == slots.end())
        return false;

    // The editor closes while its plug-in still exists. The mixer call must also come before the
    // insert is moved out and the record erased, since it reads the channel from that record.
    it->second.window.reset();
    it->second.insert->onLatencyChanged = nullptr;
    mixer.removeInsert (it->second.channel, slotId);

    // The editor just closed; its plug-in may go only in a later turn of the message loop.
    released.add (std::move (it->second.insert));
    slots.erase (it);
    return true;
}

void PluginHost::removeChannelPlugins (ChannelId channel)
{
    // removePlugin erases from the map, which would invalidate the iterator of a loop walking it,
    // so the ids are gathered first.
    std::vector<SlotId> ids;
    for (const auto& [id, slot] : slots)
        if (slot.channel == channel)
            ids.push_back (id);

    Mixer::ScopedBatch batch (mixer);
    for (auto id : ids)
        removePlugin (id);
}

void PluginHost::disconnectChannel (ChannelId channel)
{
    struct Link
    {
        SlotId slot;
        int auxIndex; // -1: the sidechain
    };

    // Collected first: each call below edits the records being walked.
    std::vector<Link> links;
    for (const auto& ch : mixer.channels)
    {
        for (const auto& insertSlot : ch.inserts)
        {
            // Inserts without a record here are skipped, as setSidechain and setAuxRoute would
            // refuse them anyway.
            if (slots.count (insertSlot.id) == 0)
                continue;
            // One insert can give several links: fed by this channel and sending auxiliary outputs
            // 0 and 2 to it, it yields -1, 0 and 2.
            if (insertSlot.sidechainSource == channel)
                links.push_back ({ insertSlot.id, -1 });
            for (const auto& route : insertSlot.auxRoutes)
                if (route.target == channel)
                    links.push_back ({ insertSlot.id, route.auxIndex });
        }
    }

    Mixer::ScopedBatch batch (mixer);
    for (const auto& link : links)
    {
        if (link.auxIndex < 0)
            setSidechain (link.slot, {});
        else
            setAuxRoute (link.slot, link.auxIndex, {});
    }
}

// The pointer is not an owning one; it is null for an unknown slot and must not be kept past the
// slot's removal.
PluginInsert* PluginHost::findInsert (SlotId slotId) const
{
    const auto it = slots.find (slotId);
    return it != slots.end() ? it->second.insert.get() : nullptr;
}

bool PluginHost::readPluginState (SlotId slotId, juce::MemoryBlock& state) const
{
    auto* insert = findInsert (slotId);
    if (insert == nullptr)
    {
        state.reset();
        return false;
    }
    return insert->readState (state, engine.isDeviceRunning());
}

PluginWindow* PluginHost::findWindow (SlotId slotId) const
{
    const auto it = slots.find (slotId);
    return it != slots.end() ? it->second.window.get() : nullptr;
}

void PluginHost::setBypassed (SlotId slotId, bool bypassed)
{
    if (auto* insert = findInsert (slotId))
        insert->setBypassed (bypassed);
}

bool PluginHost::isBypassed (SlotId slotId) const
{
    const auto* insert = findInsert (slotId);
    return insert != nullptr && insert->isBypassed();
}

// The bus is switched on before the mixer is asked for the route, and switched off again if the
// request fails and no earlier route needs it.
bool PluginHost::setSidechain (SlotId slotId, ChannelId source, juce::String* error)
{
    const auto it = slots.find (slotId);
    if (it == slots.end())
        return false;

    auto& slot = it->second;
    auto& insert = *slot.insert;

    if (! source.isValid())
    {
        mixer.setInsertSidechain (slot.channel, slotId, {});
        // prepare suspends the plug-in and blocks meanwhile are silent, so it is skipped when the
        // bus is already off.
        if (insert.isSidechainBusEnabled())
        {
            insert.setSidechainBusEnabled (false);
            insert.prepare (insert.getSampleRate());
        }
        return true;
    }

    // Input bus 0 is the main input and bus 1 the sidechain, so at least two are needed. This
    // refusal writes no error text.
    if (insert.getInstance().getBusCount (true) <= 1)
        return false;

    if (! insert.isSidechainBusEnabled())
    {
        insert.setSidechainBusEnabled (true);
        // prepare applies the bus layout and reads back what the plug-in accepted, so it has to
        // run before the bus is checked below.
        insert.prepare (insert.getSampleRate());
    }

    // A plug-in may turn the bus down; the feed would then go nowhere.
    const auto busTaken = insert.hasSidechainBus();
    if (busTaken && mixer.setInsertSidechain (slot.channel, slotId, source))
        return true;

    // A refusal by the mixer leaves the text untouched; only the plug-in's own refusal fills it.
    if (! busTaken && error != nullptr)
        *error = "Plugin-ul nu accepta intrarea de sidechain.";

    // Refused: an earlier route that stays keeps the bus on.
    bool earlierSource = false;
    // If channel 3 feeds the sidechain and a request for channel 5 is refused, the route from 3 is
    // still recorded and the bus stays on.
    if (const auto* ch = mixer.findChannel (slot.channel))
        for (const auto& s : ch->inserts)
            if (s.id == slotId)
                earlierSource = s.sidechainSource.isValid();

    if (! earlierSource)
    {
        insert.setSidechainBusEnabled (false);
        insert.prepare (insert.getSampleRate());
    }
    return false;
}

bool PluginHost::setAuxRoute (SlotId slotId, int auxIndex, ChannelId target, juce::String* error)
{
    const auto it = slots.find (slotId);
    if (it == slots.end() || auxIndex < 0)
        return false;

    auto& slot = it->second;
    auto& insert = *slot.insert;
    // The main output is not counted: with 5 output buses n is 4, so indices 0 to 3 pass, subject
    // to the cap. Index i stands for output bus i + 1.
    const auto n = insert.getInstance().getBusCount (false) - 1;
    if (n < 0 || auxIndex >= std::min (n, PluginInsert::maxAuxOutputs))
        return false;

    // One switch covers all auxiliary outputs, so only the first route turns it on. Clearing a
    // route never does.
    if (target.isValid() && ! insert.areAuxOutputsEnabled())
    {
        insert.setAuxOutputsEnabled (true);
        insert.prepare (insert.getSampleRate());
    }

    // A plug-in may turn its auxiliary buses down; the route would then carry nothing.
    bool result = false;
    if (target.isValid() && ! insert.hasAuxOutput (auxIndex))
    {
        if (error != nullptr)
            *error = "Plugin-ul nu accepta iesirea auxiliara.";
    }
    else
    {
        result = mixer.setInsertAuxRoute (slot.channel, slotId, auxIndex, target);
    }

    bool any = false;
    if (const auto* ch = mixer.findChannel (slot.channel))
        for (const auto& s : ch->inserts)
            if (s.id == slotId)
                any = ! s.auxRoutes.empty();

    // Covers both a first route that was refused and the removal of the last one. With routes on 0
    // and 2, clearing 0 leaves the buses on; clearing 2 as well switches them off.
    if (any != insert.areAuxOutputsEnabled())
    {
        insert.setAuxOutputsEnabled (any);
        insert.prepare (insert.getSampleRate());
    }

    return result;
}

void PluginHost::showEditor (SlotId slotId)
{
    const auto it = slots.find (slotId);
    if (it == slots.end())
        return;

    auto& slot = it->second;
    if (slot.window != nullptr)
    {
        slot.window->setVisible (true);
        slot.window->toFront (true);
        return;
    }

    const auto& description = slot.insert->getDescription();
    juce::String title = description.name;
    if (const auto* ch = mixer.findChannel (slot.channel))
        title = juce::String::fromUTF8 (ch->name.c_str()) + " - " + description.name;

    auto window = std::make_unique<PluginWindow> (title);
    window->onClose = [this, token = alive, slotId]
    {
        // The close arrives from inside the window's own code, so deleting it there would destroy
        // the object and the callback while they run. closeWindow looks the slot up again, since
        // it may be gone by then.
        juce::MessageManager::callAsync ([this, token, slotId]
        {
            if (*token)
                closeWindow (slotId);
        });
    };
    window->setUsingNativeTitleBar (true);

    auto& instance = slot.insert->getInstance();
    juce::AudioProcessorEditor* editor = nullptr;
    // A processor has one active editor at a time, and createEditorIfNeeded would return the
    // existing one, which this window would then wrongly own. In that case the generic editor is
    // shown instead.
    if (instance.hasEditor() && instance.getActiveEditor() == nullptr)
        editor = instance.createEditorIfNeeded();

    bool resizable = true;
    bool ownResizable = false;
    if (editor != nullptr)
    {
        // The window takes ownership and fits itself to the editor's size; the raw pointer stays
        // usable below because the window keeps it.
        window->setContentOwned (editor, true);
        resizable = editor->isResizable();
        ownResizable = resizable;
    }
    else
    {
        auto generic = std::make_unique<juce::GenericAudioProcessorEditor> (instance);
        // Width is at least 480 and height stays within 200 to 640: a 300 by 900 editor opens at
        // 480 by 640.
        generic->setSize (std::max (480, generic->getWidth()), std::clamp (generic->getHeight(), 200, 640));
        window->setContentOwned (generic.release(), true);
    }

    if (resizable)
    {
        window->setResizable (true, false);
        auto* constrainer = ownResizable ? editor->getConstrainer() : nullptr;
        if (constrainer != nullptr)
        {
            // Each maximum is raised to its minimum so the limits never cross: a minimum width of
            // 100 with a maximum of 120 becomes 160 and 160.
            const auto minW = std::max (160, constrainer->getMinimumWidth());
            const auto minH = std::max (80, constrainer->getMinimumHeight());
            window->setResizeLimits (minW, minH, std::max (minW, constrainer->getMaximumWidth()),
                                     std::max (minH, constrainer->getMaximumHeight()));
        }
        else
        {
            window->setResizeLimits (320, 200, 16384, 16384);
        }
    }
    else
    {
        window->setResizable (false, false);
    }

    // Centring comes first; the constrainer then gets those bounds, so a starting size outside the
    // limits is corrected before the window is shown.
    window->centreWithSize (window->getWidth(), window->getHeight());
    if (auto* c = window->getConstrainer())
        c->setBoundsForComponent (window.get(), window->getBounds(), false, false, false, false);

    // A click in the main window would bury a free-standing editor. The user is working there
    // when an editor opens, so the keyboard focus stays there too.
    window->addToDesktop();
    // The native window exists only after addToDesktop, and both hints are set before it becomes
    // visible. The owner is a safe pointer, null once that component is deleted.
    if (windowOwner != nullptr)
        setTransientFor (*window, *windowOwner);
    setNotFocusedWhenShown (*window);
    window->setVisible (true);

    slot.window = std::move (window);
}

void PluginHost::closeWindow (SlotId slotId)
{
    const auto it = slots.find (slotId);
    if (it != slots.end())
        it->second.window.reset();
}

// Entries follow the mixer's chain order, not the slot map's; an unknown channel gives an empty
// list.
std::vector<PluginHost::InsertInfo> PluginHost::listInserts (ChannelId channel) const
{
    std::vector<InsertInfo> result;
    const auto* ch = mixer.findChannel (channel);
    if (ch == nullptr)
        return result;

    for (const auto& insertSlot : ch->inserts)
    {
        const auto it = slots.find (insertSlot.id);
        if (it == slots.end())
            continue;

        const auto& insert = *it->second.insert;
        const auto& instance = insert.getInstance();
        InsertInfo info;
        info.slot = insertSlot.id;
        info.name = insert.getDescription().name;
        info.formatName = insert.getDescription().pluginFormatName;
        info.latency = insert.latencySamples();
        info.bypassed = insert.isBypassed();
        info.editorOpen = it->second.window != nullptr;
        // This counts the buses the plug-in offers, so it is true even while the sidechain bus is
        // switched off.
        info.hasSidechainInput = instance.getBusCount (true) > 1;
        info.sidechainSource = insertSlot.sidechainSource;
        const auto outputs = instance.getBusCount (false);
        info.auxOutputs = outputs > 0 ? std::min (PluginInsert::maxAuxOutputs, outputs - 1) : 0;
        result.push_back (info);
    }
    return result;
}

void PluginHost::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    if (source != &engine.deviceManager)
        return;

    const auto rate = currentSampleRate();
    // The device manager also reports changes that leave the rate alone; preparing for those would
    // interrupt the sound for nothing.
    if (juce::approximatelyEqual (rate, lastSampleRate))
        return;

    lastSampleRate = rate;
    for (auto& [id, slot] : slots)
        slot.insert->prepare (rate);
    // A new rate can change the latency that prepare stores for each insert, so the plan is
    // rebuilt once after all of them are ready.
    mixer.rebuildPlan();
}

} // namespace kestrava
