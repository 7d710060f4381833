/*
 * Shows the two plug-in menus of a channel strip, one to insert a plug-in and one to act on an
 * existing insert. Each is built from the current state, shown asynchronously and answered later
 * by a callback that gets just an item id. The callbacks therefore carry copies of what the ids
 * refer to, together with a SafePointer, and look for the channel again before they act. Choices
 * end in calls to the plug-in host, the mixer or the strip's own callbacks, and failures are
 * reported through onStatus.
 */
#include "ui/ChannelStrip.h"

#include "mixer/Mixer.h"
#include "plugins/PluginHost.h"
#include "plugins/PluginManager.h"

#include <algorithm>
#include <map>

namespace kestrava
{

namespace
{
    // JUCE reports a dismissed menu as 0, so the ids start at 1. Sidechain sources occupy an
    // open-ended range from 101, and a new fixed item must stay below it.
    enum SlotMenuItem : int
    {
        openEditorItem = 1,
        bypassItem = 2,
        moveUpItem = 3,
        moveDownItem = 4,
        removeItem = 5,
        savePresetItem = 6,
        loadPresetItem = 7,
        noSidechainItem = 100,
        firstSidechainItem = 101
    };

    /** Manufacturers in code-point order, so upper-case names come before lower-case ones. */
    struct CodePointLess
    {
        bool operator() (const juce::String& a, const juce::String& b) const { return a.compare (b) < 0; }
    };

    // Adds the plug-in format at the end, so that the same plug-in installed in two formats can be
    // told apart.
    juce::String insertMenuText (const juce::PluginDescription& d)
    {
        return d.name + (d.isInstrument ? "  (instrument)" : "") + "   " + d.pluginFormatName;
    }
}

void ChannelStrip::showInsertMenu()
{
    if (findChannel() == nullptr)
        return;

    // A copy taken under the list's own lock: the scan thread may be adding to it.
    auto plugins = pluginManager.knownList.getTypes();
    // Sorted before the submenus are filled, so each manufacturer's entries come out alphabetical
    // too. The sort is stable: names that differ just by case keep the order of the list.
    std::stable_sort (plugins.begin(), plugins.end(), [] (const juce::PluginDescription& a, const juce::PluginDescription& b)
                      { return a.name.compareIgnoreCase (b.name) < 0; });

    juce::PopupMenu menu;
    if (plugins.isEmpty())
    {
        // Disabled, and its id of -1 would also fail the range test in the callback.
        menu.addItem (-1, "Niciun plugin gasit. Ruleaza scanarea din meniul aplicatiei.", false);
    }
    else
    {
        std::map<juce::String, juce::PopupMenu, CodePointLess> byManufacturer;
        for (int i = 0; i < plugins.size(); ++i)
        {
            const auto& d = plugins.getReference (i);
            const auto manufacturer = d.manufacturerName.isEmpty() ? juce::String ("(necunoscut)") : d.manufacturerName;
            // The id is the position in the whole sorted list plus one, not the position within
            // the submenu. The plug-in at index 4 gets id 5, whichever submenu holds it, and the
            // callback reads index 5 - 1 = 4.
            byManufacturer[manufacturer].addItem (i + 1, insertMenuText (d));
        }
        for (auto& [manufacturer, submenu] : byManufacturer)
            menu.addSubMenu (manufacturer, submenu);
    }

    juce::Component::SafePointer<ChannelStrip> safe (this);
    // The lambda holds its own copy of the sorted list, so a scan that finishes while the menu is
    // open can't shift the meaning of the ids.
    menu.showMenuAsync (juce::PopupMenu::Options().withTargetComponent (&addInsertButton),
                        [safe, plugins] (int result)
                        {
                            // Either the strip or its channel may have gone while the menu was
                            // open.
                            if (safe == nullptr || safe->findChannel() == nullptr)
                                return;
                            if (result >= 1 && result <= plugins.size())
                                safe->addPlugin (plugins.getReference (result - 1), -1);
                        });
}

// The outcome arrives through the callback: a valid slot opens the plug-in's editor, an invalid
// one sends the name and error to onStatus. If the strip has been deleted by then, neither
// happens.
void ChannelStrip::addPlugin (const juce::PluginDescription& description, int index)
{
    juce::Component::SafePointer<ChannelStrip> safe (this);
    // Copied because the description is a reference that need not outlive this call, whereas the
    // callback may run after it.
    const auto name = description.name;
    // The new insert's button comes with the strips' rebuild after the mixer's change.
    pluginHost.insertPlugin (channelId, description, index, [safe, name] (SlotId slot, const juce::String& error)
    {
        if (safe == nullptr)
            return;
        if (slot.isValid())
            safe->pluginHost.showEditor (slot);
        else if (safe->onStatus)
            safe->onStatus (name + ": " + error);
    });
}

void ChannelStrip::showSlotMenu (SlotId slot)
{
    const auto* channel = findChannel();
    if (channel == nullptr)
        return;

    const auto& inserts = channel->inserts;
    const auto found = std::find_if (inserts.begin(), inserts.end(), [slot] (const InsertSlot& s) { return s.id == slot; });
    if (found == inserts.end())
        return;

    // The position decides which moves are offered. In a chain of three, position 0 can't move up,
    // and position 2 can't move down, as 2 < 2 is false.
    const auto position = (int) (found - inserts.begin());
    const auto count = (int) inserts.size();
    const auto sidechainSource = found->sidechainSource;

    juce::PopupMenu menu;
    menu.addItem (openEditorItem, "Deschide fereastra");
    menu.addItem (bypassItem, "Bypass", true, pluginHost.isBypassed (slot));
    menu.addSeparator();
    menu.addItem (moveUpItem, "Muta mai sus", position > 0);
    menu.addItem (moveDownItem, "Muta mai jos", position < count - 1);

    // Offered only to a plug-in with a second input bus: there is nowhere else to feed.
    std::vector<ChannelId> sources;
    // With no insert found, or a single input bus, the submenu is left out and sources stays
    // empty, so the callback can't match a sidechain id.
    const auto* insert = pluginHost.findInsert (slot);
    if (insert != nullptr && insert->getInstance().getBusCount (true) > 1)
    {
        juce::PopupMenu sidechain;
        sidechain.addItem (noSidechainItem, "Fara sidechain", true, ! sidechainSource.isValid());
        for (const auto& other : mixer.channels)
        {
            if (other.id == channelId)
                continue;
            // The present source stays enabled even when canRoute refuses it, so the tick is never
            // on a greyed item.
            const auto ticked = other.id == sidechainSource;
            // The size before the push_back is this source's index, so ids and vector entries stay
            // in step even though the strip's own channel is skipped.
            sidechain.addItem (firstSidechainItem + (int) sources.size(), channelName (other.id),
                               ticked || mixer.canRoute (other.id, channelId), ticked);
            sources.push_back (other.id);
        }
        menu.addSubMenu ("Sidechain de la", sidechain);
    }

    menu.addSeparator();
    menu.addItem (savePresetItem, "Salveaza presetul plugin-ului...");
    menu.addItem (loadPresetItem, "Incarca un preset de plugin...");
    menu.addSeparator();
    menu.addItem (removeItem, "Sterge din lant");

    juce::Component::SafePointer<ChannelStrip> safe (this);
    menu.showMenuAsync (juce::PopupMenu::Options(), [safe, slot, position, sources] (int result)
    {
        if (safe == nullptr || safe->findChannel() == nullptr)
            return;

        auto& strip = *safe;
        switch (result)
        {
            case openEditorItem: strip.pluginHost.showEditor (slot); return;
            case bypassItem:
                strip.pluginHost.setBypassed (slot, ! strip.pluginHost.isBypassed (slot));
                // A bypass rebuilds no plan, so no change notification refreshes the strip.
                strip.refresh();
                return;
            case moveUpItem:   strip.mixer.moveInsert (strip.channelId, slot, position - 1); return;
            case moveDownItem: strip.mixer.moveInsert (strip.channelId, slot, position + 1); return;
            case removeItem:   strip.pluginHost.removePlugin (slot); return;
            case savePresetItem:
                // The strip leaves the preset work to its owner; with no callback set, the choice
                // does nothing.
                if (strip.onSavePluginPreset)
                    strip.onSavePluginPreset (slot);
                return;
            case loadPresetItem:
                if (strip.onLoadPluginPreset)
                    strip.onLoadPluginPreset (slot);
                return;
            case noSidechainItem: strip.pluginHost.setSidechain (slot, {}); return;
            default: break;
        }

        // Whatever the switch didn't handle is taken as a sidechain source. Id 103 gives k = 2,
        // the third source, while a dismissed menu gives 0 - 101 = -101 and is dropped.
        const auto k = result - firstSidechainItem;
        if (k < 0 || k >= (int) sources.size())
            return;

        juce::String reason;
        if (! strip.pluginHost.setSidechain (slot, sources[(size_t) k], &reason) && strip.onStatus)
        {
            // The plug-in may say why it refused; a loop or a missing bus says nothing more.
            juce::String message ("Sidechain-ul nu a putut fi conectat.");
            if (reason.isNotEmpty())
                message << " " << reason;
            strip.onStatus (message);
        }
    });
}

} // namespace kestrava
