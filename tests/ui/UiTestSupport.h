#pragma once

#include "app/XEventQueueWatch.h"
#include "engine/AudioEngine.h"
#include "engine/MidiLearn.h"
#include "fixtures/FakeLinkSession.h"
#include "fixtures/FakeLoopbackSource.h"
#include "fixtures/FakeMidiDevices.h"
#include "fixtures/TestFolders.h"
#include "mixer/Mixer.h"
#include "plugins/PluginHost.h"
#include "plugins/PluginManager.h"
#include "recording/Recorder.h"
#include "session/DocumentFile.h"
#include "session/Session.h"
#include "ui/ChannelStrip.h"
#include "fixtures/VirtualDisplay.h"
#include "fixtures/XTestInput.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace kestrava::test
{

/** The core objects the user interface works on, as the application builds them, with MIDI
    devices and system sound of the test's own and settings in a temporary home. No audio
    device is opened unless a test opens one. */
struct UiCore
{
    /** midiInputs: the MIDI input devices there are when the engine opens them. */
    explicit UiCore (std::vector<std::string> midiInputs = {})
        : midiDevices (makeMidiDevices (std::move (midiInputs)))
    {
    }

    /** systemSound: a real capture instead of the test's own. */
    UiCore (std::vector<std::string> midiInputs, std::unique_ptr<LoopbackSource> capture)
        : midiDevices (makeMidiDevices (std::move (midiInputs))), systemSound (std::move (capture))
    {
    }

    /** pluginFolders: the user's plug-in folders, written before the catalogue reads them. */
    UiCore (std::vector<std::string> midiInputs, const juce::StringArray& pluginFolders)
        : pluginFoldersWritten (home.getSettingsFolder().getChildFile ("PluginFolders.txt").create().wasOk()
                                && home.getSettingsFolder().getChildFile ("PluginFolders.txt")
                                       .replaceWithText (pluginFolders.joinIntoString ("\n"))),
          midiDevices (makeMidiDevices (std::move (midiInputs)))
    {
    }

    static std::shared_ptr<FakeMidiDevices> makeMidiDevices (std::vector<std::string> inputs)
    {
        auto devices = std::make_shared<FakeMidiDevices>();
        devices->setInputs (std::move (inputs));
        return devices;
    }

    TemporaryHome home;
    bool pluginFoldersWritten = false;
    std::shared_ptr<FakeMidiDevices> midiDevices;
    std::shared_ptr<FakeLoopbackSource::Controls> loopback = std::make_shared<FakeLoopbackSource::Controls>();
    std::unique_ptr<LoopbackSource> systemSound;
    AudioEngine engine { systemSound != nullptr ? std::move (systemSound) : std::make_unique<FakeLoopbackSource> (loopback),
                         midiDevices, std::make_unique<FakeLinkSession>() };
    FakeLinkSession& link = static_cast<FakeLinkSession&> (engine.link.getSession());
    Mixer mixer { [this] (std::unique_ptr<RenderPlan> plan) { engine.planMailbox.publish (std::move (plan)); } };
    PluginManager pluginManager { home.getSettingsFolder() };
    PluginHost pluginHost { engine, mixer, pluginManager };
    MidiLearn midiLearn { engine, mixer };
    Recorder recorder { engine, mixer, home.getFolder().getChildFile ("Recordings") };
    Session session { engine, mixer, pluginHost, midiLearn, recorder, [this] (const juce::PluginDescription& stored)
                      {
                          return CatalogueMatch::find (pluginManager.knownList.getTypes(),
                                                       pluginManager.knownList.getBlacklistedFiles(), stored);
                      } };

    /** Writes the current setup as a session document, as saving does. */
    bool saveSessionAs (const juce::File& file)
    {
        session.currentFile = file;
        return writeJsonFile (file, session.createDocument());
    }

    /** Deletes a channel with the strip's own delete command. */
    void deleteChannel (ChannelId id) { kestrava::deleteChannel (mixer, pluginHost, midiLearn, id); }
};

/** Opens a pop-up menu with real input through open (a click, a drop), then clicks the menu's
    item at childIndex (section headers and separators count). JUCE ignores a release within
    250 ms of the menu's opening, so this waits that long first. A menu that closes by itself
    meanwhile (the window manager's focus handling on the opening click, or its configure
    events for a window that has just appeared, can make JUCE close it) is opened again, twice
    at most. False when no menu could be used. */
inline bool openMenuAndChoose (XTestInput& input, const std::function<void()>& open, int childIndex)
{
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        open();
        juce::Component::SafePointer<juce::Component> menu;
        if (! pumpUntil ([&] { menu = juce::Component::getCurrentlyModalComponent(); return menu != nullptr && menu->isShowing(); }))
        {
            ADD_FAILURE() << "no menu came";
            return false;
        }

        const auto seen = juce::Time::getMillisecondCounter();
        pumpUntil ([&] { return menu == nullptr || juce::Time::getMillisecondCounter() > seen + 300; });
        if (menu == nullptr)
            continue;

        auto* item = menu->getChildComponent (childIndex);
        if (item == nullptr)
        {
            ADD_FAILURE() << "the menu has no such item";
            return false;
        }

        input.moveTo (XTestInput::centreOf (*item));
        input.press (XTestInput::left);
        input.release (XTestInput::left);
        if (! pumpUntil ([&] { return menu == nullptr || ! menu->isShowing(); }))
        {
            ADD_FAILURE() << "the menu stayed open after the click on its item";
            return false;
        }
        return true;
    }

    ADD_FAILURE() << "the menu kept closing by itself";
    return false;
}

/** Clicks at a point with a button to open a pop-up menu, then chooses as above. */
inline bool openMenuAndChoose (XTestInput& input, juce::Point<int> at, int button, int childIndex)
{
    return openMenuAndChoose (input, [&] { input.click (at, button); }, childIndex);
}

/** A real top-level window on the test's virtual display showing one component (not owned),
    placed where input can reach it. */
class TestWindow final : public juce::DocumentWindow
{
public:
    TestWindow (juce::Component& content, int width, int height)
        : juce::DocumentWindow ("Kestrava test", juce::Colours::black, 0, true)
    {
        setUsingNativeTitleBar (true);
        content.setSize (width, height);
        setContentNonOwned (&content, true);
        setTopLeftPosition (40, 40);
        intended = getBounds();
        setVisible (true);
    }

    ~TestWindow() override { clearContentComponent(); }

    /** False when the window did not come up where input reaches it, at its place and size. */
    bool waitUntilReady() { return waitUntilOnScreenAt (*this, intended); }

private:
    juce::Rectangle<int> intended;
    // Keeps X events that a round trip read from waiting unseen.
    XEventQueueWatch eventWatch;
};

/** Counts what a click did. */
struct ClickCounts
{
    int clicks = 0;
    int rightClicks = 0;
};

/** The right-click contract shared by both button widgets, driven with real X input. */
template <typename ButtonType>
void checkRightClickContract (std::function<std::unique_ptr<ButtonType>()> make)
{
    ASSERT_NE (VirtualDisplay::forThisProcess(), nullptr);
    XTestInput input;
    ASSERT_TRUE (input.isOpen());

    struct Case
    {
        const char* name;
        int button;
        bool withRightClickCallback;
        int dragPixels;
        int clicks, rightClicks;
        bool toggled;
    };
    const Case cases[] = {
        { "left click", XTestInput::left, true, 0, 1, 0, true },
        { "right click with a callback", XTestInput::right, true, 0, 0, 1, false },
        { "right click that moves while held", XTestInput::right, true, 3, 0, 1, false },
        { "right click without a callback acts as JUCE's button", XTestInput::right, false, 0, 1, 0, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto button = make();
        ClickCounts counts;
        button->setClickingTogglesState (true);
        button->onClick = [&] { ++counts.clicks; };
        if (c.withRightClickCallback)
            button->onRightClick = [&] { ++counts.rightClicks; };

        TestWindow window (*button, 80, 40);
        ASSERT_TRUE (window.waitUntilReady());

        if (c.dragPixels == 0)
        {
            ASSERT_TRUE (input.clickOn (*button, c.button));
        }
        else
        {
            ASSERT_TRUE (input.hover (*button));
            input.press (c.button);
            input.moveTo (XTestInput::centreOf (*button) + juce::Point<int> (c.dragPixels, 0));
            input.release (c.button);
        }
        // Either effect shows once the release has been handled; then nothing more comes.
        ASSERT_TRUE (pumpUntil ([&] { return counts.clicks + counts.rightClicks > 0 && ! button->isDown(); }));
        input.moveTo ({ 0, 0 });
        ASSERT_TRUE (pumpUntil ([&] { return ! button->isOver(); }));

        EXPECT_EQ (counts.clicks, c.clicks);
        EXPECT_EQ (counts.rightClicks, c.rightClicks);
        EXPECT_EQ (button->getToggleState(), c.toggled);
    }
}

/** The component painted alone into an image (JUCE's software renderer, as on screen). */
inline juce::Image snapshotOf (juce::Component& component)
{
    return component.createComponentSnapshot (component.getLocalBounds(), false, 1.0f);
}

/** Colours equal up to rounding of the renderer's blending. */
inline bool nearColour (juce::Colour a, juce::Colour b, int tolerance = 2)
{
    return std::abs ((int) a.getRed() - (int) b.getRed()) <= tolerance
        && std::abs ((int) a.getGreen() - (int) b.getGreen()) <= tolerance
        && std::abs ((int) a.getBlue() - (int) b.getBlue()) <= tolerance
        && std::abs ((int) a.getAlpha() - (int) b.getAlpha()) <= tolerance;
}

inline bool sameImages (const juce::Image& a, const juce::Image& b)
{
    if (a.getBounds() != b.getBounds())
        return false;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                return false;
    return true;
}

} // namespace kestrava::test
