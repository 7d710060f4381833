#pragma once

#include "ui/ChannelStrip.h"
#include "ui/Palette.h"
#include "PopupMenuInput.h"
#include "UiTestSupport.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace kestrava::test
{

/** A strip for every channel of the mixer side by side, as the main window holds them: after
    each mixer change it drops the strips of deleted channels, adds strips for new ones and
    refreshes the rest, asynchronously. It keeps what the strips report through their
    callbacks. The strips sit at the left; the room to their right is for the menus.
*/
class StripRack final : public juce::Component
{
public:
    explicit StripRack (UiCore& coreToUse) : core (coreToUse)
    {
        core.mixer.onChanged = [this]
        {
            ++changes;
            juce::MessageManager::callAsync ([safe = juce::Component::SafePointer<StripRack> (this)]
            {
                if (safe != nullptr)
                    safe->rebuild();
            });
        };
        rebuild();
    }

    ~StripRack() override { core.mixer.onChanged = nullptr; }

    ChannelStrip* stripFor (ChannelId id) const
    {
        for (const auto& strip : strips)
            if (strip->getChannelId() == id)
                return strip.get();
        return nullptr;
    }

    /** Deletes a strip whose channel stays, as closing the window does. */
    void dropStrip (ChannelId id)
    {
        strips.erase (std::remove_if (strips.begin(), strips.end(), [id] (const auto& s) { return s->getChannelId() == id; }),
                      strips.end());
        dropped.push_back (id);
    }

    /** Handles every rebuild the changes so far have posted. */
    bool settle() { return drainMessages(); }

    void rebuild()
    {
        strips.erase (std::remove_if (strips.begin(), strips.end(),
                                      [this] (const auto& s) { return core.mixer.findChannel (s->getChannelId()) == nullptr; }),
                      strips.end());

        std::vector<std::unique_ptr<ChannelStrip>> ordered;
        for (const auto& channel : core.mixer.channels)
        {
            if (std::find (dropped.begin(), dropped.end(), channel.id) != dropped.end())
                continue;
            auto found = std::find_if (strips.begin(), strips.end(), [&] (const auto& s) { return s->getChannelId() == channel.id; });
            if (found != strips.end())
            {
                ordered.push_back (std::move (*found));
                ordered.back()->refresh();
            }
            else
            {
                ordered.push_back (makeStrip (channel.id));
            }
        }
        strips = std::move (ordered);
        resized();
    }

    void resized() override
    {
        int x = 0;
        for (auto& strip : strips)
        {
            strip->setBounds (x, 0, ChannelStrip::width, std::min (getHeight(), 520));
            x += ChannelStrip::width;
        }
    }

    void paint (juce::Graphics& g) override { g.fillAll (Palette::well); }

    /** A point on the rack that no strip and no menu covers. */
    juce::Point<int> emptySpot() const { return localPointToGlobal (juce::Point<int> (getWidth() - 10, getHeight() - 10)); }

    juce::StringArray statuses;
    std::vector<SlotId> savedPluginPresets, loadedPluginPresets;
    std::vector<ChannelId> savedChannelPresets;
    int changes = 0;

private:
    std::unique_ptr<ChannelStrip> makeStrip (ChannelId id)
    {
        auto strip = std::make_unique<ChannelStrip> (core.engine, core.mixer, core.pluginManager, core.pluginHost,
                                                     core.midiLearn, id);
        strip->onStatus = [this] (const juce::String& text) { statuses.add (text); };
        strip->onSavePluginPreset = [this] (SlotId slot) { savedPluginPresets.push_back (slot); };
        strip->onLoadPluginPreset = [this] (SlotId slot) { loadedPluginPresets.push_back (slot); };
        strip->onSaveChannelPreset = [this] (ChannelId channel) { savedChannelPresets.push_back (channel); };
        addAndMakeVisible (*strip);
        return strip;
    }

    UiCore& core;
    std::vector<std::unique_ptr<ChannelStrip>> strips;
    std::vector<ChannelId> dropped;

    JUCE_DECLARE_NON_COPYABLE (StripRack)
};

/** The core, a rack of its strips in a real window, and real input for the strips and their
    menus. Make it once the test's display runs. */
struct StripsOnScreen
{
    StripsOnScreen() = default;

    bool ready() { return window.waitUntilReady() && input.isOpen(); }

    void click (juce::Component& c, int button = XTestInput::left) { input.click (XTestInput::centreOf (c), button); }

    /** Loads a plug-in of the catalogue's folders into channel as setup, not as a user would. */
    SlotId insertNow (ChannelId channel, const juce::PluginDescription& description)
    {
        SlotId slot;
        bool done = false;
        core.pluginHost.insertPlugin (channel, description, -1, [&] (SlotId id, const juce::String&)
        {
            slot = id;
            done = true;
        });
        pumpUntil ([&] { return done; });
        rack.settle();
        return slot;
    }

    UiCore core;
    StripRack rack { core };
    TestWindow window { rack, 1000, 640 };
    XTestInput input;
    PopupMenuInput menus { input };
};

} // namespace kestrava::test
