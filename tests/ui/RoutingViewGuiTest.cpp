/*
 * Drives a RoutingView with real X pointer and keyboard input on a virtual display and checks what
 * comes of it in the mixer, the plug-in host and the view itself. A gesture travels from the
 * test's input through the window to the canvas, which changes the mixer or host and redraws its
 * wires. The test sees the result only when the message loop has run, so gestures are followed by
 * a pumped wait before anything is compared. The fixture holds the engine, mixer, host, view and
 * window together, and its helpers turn box and wire names into screen points. Channels made
 * before openView have boxes at once; a change made directly in the mixer afterwards needs
 * view->refresh() first.
 */
#include "ui/RoutingView.h"

#include "app/XEventQueueWatch.h"
#include "engine/AudioEngine.h"
#include "engine/MidiLearn.h"
#include "mixer/Mixer.h"
#include "plugins/PluginHost.h"
#include "plugins/PluginManager.h"
#include "ui/ChannelStrip.h"
#include "ui/Palette.h"
#include "ui/RoutingCanvas.h"
#include "fixtures/JackServer.h"
#include "fixtures/TestFolders.h"
#include "fixtures/VirtualDisplay.h"
#include "fixtures/XTestInput.h"
#include "TestPlugins.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

namespace kestrava
{

namespace
{
    /** The routing view's parent in the test window; it takes every key the view passes on. */
    class KeyCatcher final : public juce::Component
    {
    public:
        // Returning true ends the key's journey here, so it does not climb on to the window. Tests
        // read the list to tell a key the view used from one it let through.
        bool keyPressed (const juce::KeyPress& key) override
        {
            keys.add (key);
            return true;
        }

        // Fits the first child, the routing view, to the whole area. The child can be missing,
        // since one test destroys the view while the window stays open.
        void resized() override
        {
            if (auto* child = getChildComponent (0))
                child->setBounds (getLocalBounds());
        }

        juce::Array<juce::KeyPress> keys;
    };

    // Shows a component without owning it, so the content must outlive the window.
    class TestWindow final : public juce::DocumentWindow
    {
    public:
        TestWindow (juce::Component& content, int width, int height)
            : juce::DocumentWindow ("Kestrava routing test", juce::Colours::black, 0, true)
        {
            // JUCE's own title bar: with the window manager's, JUCE closes open menus on every
            // configure event, and the manager still restacks a window that has just appeared.
            setUsingNativeTitleBar (false);
            // The content gets its size first, because the call below fits the window around it; a
            // size set later would not be the one the window was built for.
            content.setSize (width, height);
            setContentNonOwned (&content, true);
            // The window lies clear of the screen's corner, so a pointer parked at (0, 0) is
            // outside it and hovers nothing.
            setTopLeftPosition (40, 40);
            setVisible (true);
        }

        // Detaches the content before the base class goes; being non-owned, it is not deleted
        // here.
        ~TestWindow() override { clearContentComponent(); }

    private:
        // X events that a round trip has already read must not wait for unrelated traffic.
        XEventQueueWatch eventWatch;
    };

    /** One item of an open pop-up menu, as a user sees it. */
    struct MenuItem
    {
        juce::String text;
        juce::Rectangle<int> screenBounds;
        // Set for an item that offers no press action, which is how a section header differs from
        // a choice.
        bool header = false;
        // Not owned, and valid only while the menu is open; look the item up again after messages
        // have run.
        juce::Component* component = nullptr;
    };

    // Walks the component tree depth first and adds menu items in child order, which lets tests
    // address the header as item 0. Components without an accessibility handler are still searched
    // for children.
    void collectMenuItems (juce::Component& component, std::vector<MenuItem>& items)
    {
        if (auto* handler = component.getAccessibilityHandler())
        {
            if (handler->getRole() == juce::AccessibilityRole::menuItem)
            {
                const auto pressable = handler->getActions().contains (juce::AccessibilityActionType::press);
                items.push_back ({ handler->getTitle(), component.getScreenBounds(), ! pressable, &component });
                // An item's own children are not searched, so one item cannot be listed twice.
                return;
            }
        }
        for (auto* child : component.getChildren())
            collectMenuItems (*child, items);
    }

    // Lists what is open right now, without waiting; an empty result means no menu. Pop-up menus
    // are desktop windows of their own, so the desktop is searched rather than the test window,
    // and document windows are skipped.
    std::vector<MenuItem> openMenuItems()
    {
        std::vector<MenuItem> items;
        auto& desktop = juce::Desktop::getInstance();
        for (int i = 0; i < desktop.getNumComponents(); ++i)
            if (auto* c = desktop.getComponent (i); c != nullptr && c->isShowing()
                                                    && dynamic_cast<juce::DocumentWindow*> (c) == nullptr)
                collectMenuItems (*c, items);
        return items;
    }

    // Paints the component into a fresh image instead of reading the screen. The area starts at
    // the component's origin and the scale is 1, so local coordinates are pixel coordinates, and a
    // component that is not opaque keeps its alpha for the caller to check.
    juce::Colour pixelOf (juce::Component& component, juce::Point<int> local)
    {
        const auto image = component.createComponentSnapshot (component.getLocalBounds(), false, 1.0f);
        return image.getPixelAt (local.x, local.y);
    }

    /** Equal up to the renderer's rounding. */
    ::testing::AssertionResult nearColour (juce::Colour actual, juce::Colour expected)
    {
        // Each of the four components may differ by up to 3: 100 against 103 passes, 100 against
        // 104 does not.
        const auto near = [] (int a, int b) { return std::abs (a - b) <= 3; };
        if (near (actual.getRed(), expected.getRed()) && near (actual.getGreen(), expected.getGreen())
            && near (actual.getBlue(), expected.getBlue()) && near (actual.getAlpha(), expected.getAlpha()))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << actual.toDisplayString (true) << " is not " << expected.toDisplayString (true);
    }

    /** A routing view in a real window on the virtual display, with a real engine on a private
        JACK server (two inputs, two outputs), mixer and plug-in host; the view's status texts
        and the mixer's plans are counted. */
    class RoutingViewGuiTest : public ::testing::Test
    {
    protected:
        // Starts one JACK server for the whole suite. If it fails to start the pointer is cleared,
        // and SetUp then fails each test on that null with a clear message.
        static void SetUpTestSuite()
        {
            // Before any fixture: its X input connects to the display at construction.
            test::VirtualDisplay::forThisProcess();
            jack = std::make_unique<test::JackServer>();
            if (! jack->start (48000, 256, 2, 2))
                jack.reset();
        }

        static void TearDownTestSuite() { jack.reset(); }

        // A failed ASSERT here keeps the test body from running, so the tests can take the
        // display, the server, the X input and an engine with two active inputs for granted.
        void SetUp() override
        {
            ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
            ASSERT_NE (jack, nullptr) << "the private JACK server did not start";
            ASSERT_TRUE (input.isOpen());
            ASSERT_TRUE (engine.initialiseAudioDevice().isEmpty());
            ASSERT_EQ (engine.getDeviceInfo().numActiveInputs, 2);
        }

        // Open menus go first, while the view that opened them still exists. Then the pointer is
        // parked outside the window, so the next test does not start with something hovered, and
        // the view is closed last.
        void TearDown() override
        {
            juce::PopupMenu::dismissAllActiveMenus();
            input.moveTo ({ 0, 0 });
            closeView();
        }

        // Opens the view on the mixer's present state. The view joins the catcher before the
        // window exists, so that the window's sizing of the catcher reaches the view through
        // KeyCatcher::resized. The last check proves that it did, and that nothing else resized
        // the window.
        void openView (int width = 1000, int height = 600)
        {
            view = std::make_unique<RoutingView> (engine, mixer, host);
            view->onStatus = [this] (const juce::String& text) { statuses.add (text); };
            catcher.addAndMakeVisible (*view);
            window = std::make_unique<TestWindow> (catcher, width, height);
            ASSERT_TRUE (test::waitUntilOnScreen (*window));
            ASSERT_EQ (view->getWidth(), width);
        }

        // The window goes before the view, so the view is not destroyed while on show. Both resets
        // do nothing on a null pointer, so this also works when a test has destroyed the view
        // itself or never opened one.
        void closeView()
        {
            window.reset();
            view.reset();
        }

        // Inserts a test plug-in and pumps messages until the callback has delivered its slot id.
        // The checks are EXPECTs because ASSERT cannot be used in a function that returns a value;
        // after a failure the returned id is invalid.
        SlotId insert (ChannelId channel, const juce::String& variant)
        {
            juce::PluginDescription description;
            EXPECT_TRUE (test::describePlugin (manager.formatManager, test::testPluginBundle (variant), description));
            SlotId slot;
            host.insertPlugin (channel, description, -1, [&] (SlotId id, const juce::String&) { slot = id; });
            EXPECT_TRUE (test::pumpUntil ([&] { return slot.isValid(); })) << variant;
            return slot;
        }

        RoutingView::Canvas& canvas() { return view->getCanvas(); }

        // Finds a box by its endpoint's name. A missing name is recorded as a failure and 0 is
        // returned, so the test goes on with the first box and later failures may merely follow
        // from this one.
        int sourceIndex (const juce::String& name)
        {
            for (size_t i = 0; i < canvas().sources.size(); ++i)
                if (canvas().sources[i].endpoint.name == name)
                    return (int) i;
            ADD_FAILURE() << "no source box " << name;
            return 0;
        }

        int destinationIndex (const juce::String& name)
        {
            for (size_t i = 0; i < canvas().destinations.size(); ++i)
                if (canvas().destinations[i].endpoint.name == name)
                    return (int) i;
            ADD_FAILURE() << "no destination box " << name;
            return 0;
        }

        // The canvas keeps its boxes and wires in its own coordinates, while the X input works in
        // screen coordinates; points cross from one to the other here.
        juce::Point<int> screenOf (juce::Point<int> canvasPoint) { return canvas().localPointToGlobal (canvasPoint); }
        juce::Point<int> sourceBox (const juce::String& name)
        {
            return screenOf (canvas().sources[(size_t) sourceIndex (name)].bounds.getCentre());
        }
        juce::Point<int> destinationBox (const juce::String& name)
        {
            return screenOf (canvas().destinations[(size_t) destinationIndex (name)].bounds.getCentre());
        }

        /** The first wire of this kind between boxes with these names. */
        const RoutingView::Canvas::Wire* findWire (LinkKind kind, const juce::String& from, const juce::String& to)
        {
            // The result points into the canvas's own list, so fetch it again once the wires may
            // have been rebuilt, as the tests do after view->refresh().
            for (const auto& wire : canvas().wires)
                if (wire.link.kind == kind && wire.link.source.name == from && wire.link.destination.name == to)
                    return &wire;
            return nullptr;
        }

        /** The point of the wire farthest from every other wire, in canvas coordinates, so
            that a click there hits this wire alone. */
        juce::Point<int> pointOnWire (const RoutingView::Canvas::Wire& wire)
        {
            float clearance = 0.0f;
            const auto point = clearestPointOf (wire, clearance);
            // Demands more than 8 px to the next wire, so that a click at the point cannot be
            // taken for a click on a neighbour.
            EXPECT_GT (clearance, 8.0f) << "no point of the wire is clear of the others";
            return point;
        }

        /** The point of the wire farthest from every other wire, and how far that is. */
        juce::Point<int> clearestPointOf (const RoutingView::Canvas::Wire& wire, float& bestDistance)
        {
            // Samples the wire from 15 % to 85 % of its length in steps of 1 %, leaving out the
            // ends, where wires come together at the boxes. On a wire 400 px long that is from 60
            // px to about 340 px, one sample every 4 px. For each sample the nearest other wire is
            // measured, and the sample with the largest such distance wins.
            juce::Point<float> best;
            // Below any real distance, so the first sample is always taken.
            bestDistance = -1.0f;
            const auto length = wire.path.getLength();
            for (float along = 0.15f; along <= 0.85f; along += 0.01f)
            {
                const auto p = wire.path.getPointAlongPath (length * along);
                // Stays this large when there is no other wire, so a lone wire passes any
                // clearance limit and yields its first sample.
                auto nearest = 1.0e9f;
                for (const auto& other : canvas().wires)
                {
                    // The wire is told from the others by address, so it must be an element of
                    // canvas().wires and not a copy; a copy would meet itself at distance 0
                    // everywhere.
                    if (&other == &wire || other.path.isEmpty())
                        continue;
                    juce::Point<float> onOther;
                    other.path.getNearestPoint (p, onOther);
                    nearest = std::min (nearest, p.getDistanceFrom (onOther));
                }
                if (nearest > bestDistance)
                {
                    bestDistance = nearest;
                    best = p;
                }
            }
            return best.roundToInt();
        }

        /** Presses on a source box and moves, with the button held, to a point on the screen;
            true once the canvas has followed the pointer there. */
        bool dragAndHold (juce::Point<int> from, juce::Point<int> to)
        {
            input.moveTo (from);
            input.press (test::XTestInput::left);
            // Moves in ten steps, so the canvas sees a drag and not one jump. Multiplying before
            // dividing keeps the integer steps even and lands the last one exactly on the target:
            // over 7 px, step 3 gives 7 * 3 / 10 = 2.
            for (int step = 1; step <= 10; ++step)
                input.moveTo (from + (to - from) * step / 10);
            const auto target = canvas().getLocalPoint (nullptr, to).toFloat();
            // A dragSource of 0 or more is the box being dragged from, and a negative one means no
            // drag. The position is checked too, because the drag begins before the pointer has
            // arrived.
            return test::pumpUntil ([&] { return canvas().dragSource >= 0 && canvas().dragPosition.getDistanceFrom (target) < 1.0f; });
        }

        /** Releases the held button; true once the canvas has ended the drag. */
        bool release()
        {
            input.release (test::XTestInput::left);
            return test::pumpUntil ([this] { return canvas().dragSource < 0; });
        }

        /** Clicks and waits until the window has handled the press and the release, and
            whatever they posted. */
        bool clickAndWait (juce::Point<int> screen, int button)
        {
            // For clicks that should have no visible effect, where there is nothing else to wait
            // for. The old press time is read before the click: a changed time shows that the
            // press was handled, and no dragging shows that the release was too.
            auto mouse = juce::Desktop::getInstance().getMainMouseSource();
            const auto before = mouse.getLastMouseDownTime();
            input.click (screen, button);
            return test::pumpUntil ([&] { return mouse.getLastMouseDownTime() != before && ! mouse.isDragging(); })
                   && test::drainMessages();
        }

        ::testing::AssertionResult waitForMenu (size_t items)
        {
            // Waits for an exact number of items, the header included, so waitForMenu (0) waits
            // for the menu to close. The time noted here is what pickMenuItem measures from, so
            // call this before picking.
            if (test::pumpUntil ([items] { return openMenuItems().size() == items; }))
            {
                menuSeen = juce::Time::getMillisecondCounter();
                return ::testing::AssertionSuccess();
            }
            auto failure = ::testing::AssertionFailure() << "menu items:";
            for (const auto& item : openMenuItems())
                failure << " \"" << item.text << "\"";
            return failure;
        }

        /** Clicks a menu item as a person does: the menu takes a click only once it has been
            open for a quarter of a second and has seen the pointer over the item. */
        void pickMenuItem (const juce::String& text)
        {
            // Searches afresh on each call, so the wait below does not hold on to a component from
            // a menu that has closed.
            const auto find = [&text] () -> juce::Component*
            {
                for (const auto& item : openMenuItems())
                    if (item.text == text)
                        return item.component;
                return nullptr;
            };
            auto* item = find();
            // ASSERT leaves only this function; the calling test carries on and has to check the
            // effect of the pick for itself.
            ASSERT_NE (item, nullptr) << "no menu item " << text;

            input.moveTo (item->getScreenBounds().getCentre());
            ASSERT_TRUE (test::pumpUntil ([&]
            {
                auto* shown = find();
                // The item itself must have the accessibility focus, which shows it is
                // highlighted; false leaves its children out. The 300 ms leave a margin over the
                // menu's quarter second. The unsigned subtraction survives a wrap of the counter:
                // seen at 4294967200 and now at 104, it gives 200.
                return shown != nullptr && shown->getAccessibilityHandler()->hasFocus (false)
                       && juce::Time::getMillisecondCounter() - menuSeen > 300;
            })) << "the menu never highlighted " << text;
            input.press (test::XTestInput::left);
            // The release waits until JUCE has seen the button go down, so press and release are
            // not handled as one event.
            ASSERT_TRUE (test::pumpUntil ([] { return juce::ModifierKeys::currentModifiers.isLeftButtonDown(); }));
            input.release (test::XTestInput::left);
        }

        static std::unique_ptr<test::JackServer> jack;
        // The members depend on their order. The folder must exist before the plug-in manager
        // reads its path, the engine before the mixer and host that refer to it, and the catcher
        // and view before the window that shows them. Destruction runs the other way, so the
        // window goes before its content.
        test::TemporaryHome home;
        AudioEngine engine;
        // Counts the plans the mixer has made. Tests compare it before and after an action to show
        // that nothing was rebuilt. It stands before the mixer because the mixer's callback
        // increments it.
        int plans = 0;
        Mixer mixer { [this] (std::unique_ptr<RenderPlan> plan)
                      {
                          ++plans;
                          // Passed on to the real engine, so links are tested with the plans
                          // actually in use rather than merely counted.
                          engine.planMailbox.publish (std::move (plan));
                      } };
        PluginManager manager { home.getSettingsFolder() };
        PluginHost host { engine, mixer, manager };
        MidiLearn learn { engine, mixer };
        juce::StringArray statuses;
        KeyCatcher catcher;
        std::unique_ptr<RoutingView> view;
        std::unique_ptr<TestWindow> window;
        test::XTestInput input;
        juce::uint32 menuSeen = 0;
    };

    std::unique_ptr<test::JackServer> RoutingViewGuiTest::jack;
}

// A drop with just one fitting kind makes the link without a menu; one with no fitting kind leaves
// the mixer alone and reports a status text.
TEST_F (RoutingViewGuiTest, dragFromADeviceInputToAnInputChannelConnectsAndSelectsTheWire)
{
    const auto voice = mixer.addChannel (ChannelKind::input, "Voce");
    openView();
    ASSERT_EQ (findWire (LinkKind::hardwareInput, "In 1-2", "Voce"), nullptr);

    input.drag (sourceBox ("In 1-2"), destinationBox ("Voce"));
    // The mixer is the thing to wait on: the drop reaches it only when the window has handled the
    // release.
    ASSERT_TRUE (test::pumpUntil ([&] { return mixer.findChannel (voice)->input.type == InputType::hardware; }));

    // The pair "In 1-2" becomes index 0 with the stereo flag set. The single input dragged in a
    // later test gives the same index with the flag false.
    EXPECT_EQ (mixer.findChannel (voice)->input, (ChannelInput { InputType::hardware, 0, true }));
    // The test has not refreshed the view here, so finding the wire shows that the view did so
    // itself after making the link.
    const auto* wire = findWire (LinkKind::hardwareInput, "In 1-2", "Voce");
    ASSERT_NE (wire, nullptr);
    EXPECT_FALSE (wire->path.isEmpty());
    ASSERT_TRUE (canvas().selectedLink.has_value());
    EXPECT_TRUE (canvas().isSelected (*wire));
    EXPECT_EQ (view->getInfoLabel().getText(), "Intrare:  In 1-2  ->  Voce");
    EXPECT_EQ (view->getInfoLabel().findColour (juce::Label::textColourId), linkKindColour (LinkKind::hardwareInput));
    EXPECT_TRUE (view->getDeleteButton().isVisible());
    EXPECT_FALSE (view->getLevelSlider().isVisible()) << "only a send has a level";
    EXPECT_TRUE (statuses.isEmpty());

    // The same input onto a bus fits no kind of link.
    const auto bus = mixer.addChannel (ChannelKind::bus, "Rev");
    // The bus was added behind the view's back and has no box until the view is refreshed; without
    // this the drag would find no target.
    view->refresh();
    input.drag (sourceBox ("In 1-2"), destinationBox ("Rev"));
    ASSERT_TRUE (test::pumpUntil ([&] { return ! statuses.isEmpty(); }));
    EXPECT_EQ (statuses[0], "Legatura In 1-2 -> Rev nu este posibila: tipurile nu se potrivesc sau s-ar crea o bucla.");
    EXPECT_EQ (mixer.findChannel (bus)->input.type, InputType::none);
}

// When several kinds fit, a menu asks which one to make. The choice must add a new send, select
// that very send and leave the main output alone.
TEST_F (RoutingViewGuiTest, aChannelDroppedOnABusOffersTheKindsThatFitAndSendMakesASelectedSend)
{
    const auto voice = mixer.addChannel (ChannelKind::input, "Voce");
    const auto bus = mixer.addChannel (ChannelKind::bus, "Rev");
    // With an older send between the same two channels, names cannot tell the two apart; only the
    // send id shows which one was selected.
    ASSERT_NE (mixer.addSend (voice, bus), 0); // an older send to the same bus
    openView();

    input.drag (sourceBox ("Voce"), destinationBox ("Rev"));
    ASSERT_TRUE (waitForMenu (4));
    const auto items = openMenuItems();
    EXPECT_TRUE (items[0].header);
    EXPECT_EQ (items[0].text, "Voce -> Rev");
    EXPECT_EQ (items[1].text, "Iesire principala (inlocuieste destinatia curenta)");
    EXPECT_EQ (items[2].text, "Send (cu nivel propriu)");
    EXPECT_EQ (items[3].text, "MIDI (iesirea MIDI a sursei catre destinatie)");

    pickMenuItem ("Send (cu nivel propriu)");
    ASSERT_TRUE (test::pumpUntil ([&] { return mixer.findChannel (voice)->sends.size() == 2; }));
    const auto newest = mixer.findChannel (voice)->sends.back().id;
    ASSERT_TRUE (canvas().selectedLink.has_value());
    EXPECT_EQ (canvas().selectedLink->kind, LinkKind::send);
    EXPECT_EQ (canvas().selectedLink->sendId, newest) << "the send just made, not the older one";
    EXPECT_EQ (view->getInfoLabel().getText(), "Send:  Voce  ->  Rev");
    EXPECT_TRUE (view->getLevelSlider().isVisible());
    EXPECT_TRUE (view->getActiveButton().isVisible());
    EXPECT_EQ (mixer.findChannel (voice)->output.channel, mixer.masterId) << "the main output stays";

    // A menu dismissed makes nothing.
    input.drag (sourceBox ("Voce"), destinationBox ("Rev"));
    ASSERT_TRUE (waitForMenu (4));
    input.key ("Escape");
    ASSERT_TRUE (waitForMenu (0));
    // Lets anything the closing menu posted run first, so the count below would catch a send made
    // late.
    ASSERT_TRUE (test::drainMessages());
    EXPECT_EQ (mixer.findChannel (voice)->sends.size(), 2u);
    EXPECT_TRUE (statuses.isEmpty());
}

// Runs each kind through the same round: no link, drop, menu if needed, link made and selected,
// link removed. Because a round undoes its own link, the next starts without one. The last two
// cases have types that fit but a plug-in that refuses.
TEST_F (RoutingViewGuiTest, everyKindIsMadeByADropAndTakenAwayByTheButtonOrRefusedWithItsMessage)
{
    const auto voice = mixer.addChannel (ChannelKind::input, "Voce");
    const auto keys = mixer.addChannel (ChannelKind::input, "Clape");
    const auto guitar = mixer.addChannel (ChannelKind::input, "Chitara");
    const auto bus = mixer.addChannel (ChannelKind::bus, "Rev");
    const auto group = mixer.addChannel (ChannelKind::group, "Grup");
    const auto gate = insert (group, "KestravaTestSidechain");
    const auto split = insert (guitar, "KestravaTestNamedAux");
    // Its sidechain input and aux outputs exist, but it never lets them be switched on.
    const auto fixed = insert (bus, "KestravaTestFixedBuses");
    openView (1000, 700);

    const auto& model = view->getModel();
    // Looks the channel up on each call instead of keeping a pointer across changes. The return
    // type is spelled out because a lambda would otherwise deduce a value, not a reference.
    const auto channel = [&] (ChannelId id) -> const Channel& { return *mixer.findChannel (id); };
    // Each of these channels holds one plug-in.
    const auto slotOf = [&] (ChannelId id) -> const InsertSlot& { return channel (id).inserts.front(); };

    // Sends are made and taken away by the tests above.
    struct Case
    {
        const char* name;
        juce::String from, to;
        const char* menuItem; // the kind to pick when several fit
        LinkKind kind;
        // Asks the mixer and the host, not the view, whether the link exists. It must be false
        // before the drop, and it stays false in a refused case.
        std::function<bool()> linked;
        bool refused;
    };
    const Case cases[] = {
        { "a device input pair", "In 1-2", "Voce", nullptr, LinkKind::hardwareInput,
          [&] { return channel (voice).input == ChannelInput { InputType::hardware, 0, true }; }, false },
        { "the system sound", "Loopback  (sunetul sistemului)", "Clape", nullptr, LinkKind::hardwareInput,
          [&] { return channel (keys).input == ChannelInput { InputType::loopback, 0, true }; }, false },
        { "a main output to a channel", "Voce", "Rev", "Iesire principala (inlocuieste destinatia curenta)",
          LinkKind::mainOutput, [&] { return channel (voice).output == ChannelOutput { OutputType::channel, 0, bus }; }, false },
        { "a main output to a device pair", "Clape", "Out 1-2", nullptr, LinkKind::mainOutput,
          [&] { return channel (keys).output == ChannelOutput { OutputType::hardware, 0, {} }; }, false },
        { "a sidechain feed", "Chitara", model.sidechainEndpoint (group, gate).name, nullptr, LinkKind::sidechain,
          [&] { return slotOf (group).sidechainSource == guitar && host.findInsert (gate)->isSidechainBusEnabled(); }, false },
        { "an aux output", model.auxOutputEndpoint (guitar, split, 0).name, "Rev", nullptr, LinkKind::auxOutput,
          [&]
          {
              const auto& routes = slotOf (guitar).auxRoutes;
              // The route alone is not enough: the plug-in's aux buses must have been switched on
              // as well, as the sidechain case above checks for its bus.
              return routes.size() == 1 && routes[0].auxIndex == 0 && routes[0].target == bus
                     && host.findInsert (split)->areAuxOutputsEnabled();
          }, false },
        { "a MIDI link", "Voce", "Clape", "MIDI (iesirea MIDI a sursei catre destinatie)", LinkKind::midi,
          [&] { return channel (keys).midi.source == voice && ! channel (keys).midi.enabled; }, false },
        { "a sidechain the plug-in refuses", "Chitara", model.sidechainEndpoint (bus, fixed).name, nullptr,
          LinkKind::sidechain, [&] { return slotOf (bus).sidechainSource.isValid(); }, true },
        { "an aux output the plug-in refuses", model.auxOutputEndpoint (bus, fixed, 0).name, "Grup", nullptr,
          LinkKind::auxOutput, [&] { return ! slotOf (bus).auxRoutes.empty(); }, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_FALSE (c.linked());
        // Both the number of texts so far and the index of the next one: with three texts already
        // there, a refusal must appear at index 3.
        const auto said = statuses.size();

        input.drag (sourceBox (c.from), destinationBox (c.to));
        if (c.menuItem != nullptr)
        {
            ASSERT_TRUE (waitForMenu (4)); // the header, a main output, a send, a MIDI link
            pickMenuItem (c.menuItem);
        }

        if (c.refused)
        {
            ASSERT_TRUE (test::pumpUntil ([&] { return statuses.size() > said; }));
            // Not the text for a drop that fits nothing. Here the ends do fit, and the refusal
            // comes only when the link is tried.
            EXPECT_EQ (statuses[said], "Legatura " + c.from + " -> " + c.to + " a fost refuzata.");
            EXPECT_FALSE (c.linked());
            EXPECT_EQ (findWire (c.kind, c.from, c.to), nullptr);
            EXPECT_FALSE (canvas().selectedLink.has_value());
            continue;
        }

        // Made, drawn and selected.
        ASSERT_TRUE (test::pumpUntil (c.linked));
        const auto* wire = findWire (c.kind, c.from, c.to);
        ASSERT_NE (wire, nullptr);
        EXPECT_FALSE (wire->path.isEmpty());
        EXPECT_TRUE (canvas().isSelected (*wire));
        EXPECT_EQ (view->getInfoLabel().getText(), linkKindName (c.kind) + ":  " + c.from + "  ->  " + c.to);

        // Taken away again by the bottom bar's button.
        ASSERT_TRUE (input.clickOn (view->getDeleteButton()));
        ASSERT_TRUE (test::pumpUntil ([&] { return ! c.linked(); }));
        EXPECT_EQ (findWire (c.kind, c.from, c.to), nullptr);
        EXPECT_FALSE (canvas().selectedLink.has_value());
        // Making and removing a link that works says nothing; only refusals produce a status text.
        EXPECT_EQ (statuses.size(), said);
    }

    // What a removal leaves: no input, no output, no MIDI source, no plug-in route.
    EXPECT_EQ (channel (voice).input, (ChannelInput { InputType::none, 0, true }));
    EXPECT_EQ (channel (keys).input, (ChannelInput { InputType::none, 0, true }));
    // These channels start out feeding the master. Choosing another destination replaced that, and
    // removing the link leaves no output rather than going back to the master.
    EXPECT_EQ (channel (voice).output, (ChannelOutput { OutputType::none, 0, {} }));
    EXPECT_EQ (channel (keys).output, (ChannelOutput { OutputType::none, 0, {} }));
    EXPECT_FALSE (slotOf (group).sidechainSource.isValid());
    EXPECT_FALSE (host.findInsert (gate)->isSidechainBusEnabled());
    EXPECT_TRUE (slotOf (guitar).auxRoutes.empty());
    EXPECT_FALSE (channel (keys).midi.source.isValid());
}

// Covers a selection that has outlived its link: the channel is deleted in the mixer while the
// view still draws the old wire. The attempt to delete must fail with a message, drop the
// selection and bring the view up to date.
TEST_F (RoutingViewGuiTest, removingALinkWhoseChannelWentMeanwhileSaysItCouldNotAndShowsWhatIsLeft)
{
    // The shared far end of the send, sidechain, aux and MIDI links. It is not deleted, so each
    // case removes just the channel that holds its link.
    const auto bus = mixer.addChannel (ChannelKind::bus, "Rev");
    const auto add = [&] (ChannelKind kind, const char* name) { return mixer.addChannel (kind, name); };
    const auto inputs = add (ChannelKind::input, "Intrari");
    const auto outputs = add (ChannelKind::input, "Iesiri");
    const auto sends = add (ChannelKind::input, "Trimite");
    const auto keyed = add (ChannelKind::group, "Cheie");
    const auto split = add (ChannelKind::input, "Imparte");
    const auto played = add (ChannelKind::input, "Cantat");
    ASSERT_TRUE (mixer.setInput (inputs, { InputType::hardware, 0, true }));
    ASSERT_TRUE (mixer.setOutput (outputs, { OutputType::hardware, 0, {} }));
    ASSERT_NE (mixer.addSend (sends, bus), 0);
    const auto gate = insert (keyed, "KestravaTestSidechain");
    ASSERT_TRUE (host.setSidechain (gate, bus));
    const auto aux = insert (split, "KestravaTestNamedAux");
    ASSERT_TRUE (host.setAuxRoute (aux, 0, bus));
    ChannelMidi midi;
    midi.source = bus;
    ASSERT_TRUE (mixer.setMidi (played, midi));
    openView (1000, 700);

    // Each link goes with the channel whose record or plug-in holds it; the view has not been
    // refreshed since, as between a deletion and the main window's next refresh.
    struct Case { const char* name; LinkKind kind; ChannelId deleted; };
    const Case cases[] = {
        { "device input", LinkKind::hardwareInput, inputs },
        { "main output", LinkKind::mainOutput, outputs },
        { "send", LinkKind::send, sends },
        { "sidechain feed", LinkKind::sidechain, keyed },
        { "aux output", LinkKind::auxOutput, split },
        { "MIDI link", LinkKind::midi, played },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Searched anew in each round, because the previous round made the view rebuild its wires.
        // The deleted channel may be at either end: it is the source of a main output but the
        // destination of a device input.
        const auto wire = std::find_if (canvas().wires.begin(), canvas().wires.end(), [&] (const RoutingView::Canvas::Wire& w)
        {
            return w.link.kind == c.kind && (w.link.source.channel == c.deleted || w.link.destination.channel == c.deleted);
        });
        ASSERT_NE (wire, canvas().wires.end());
        canvas().selectLink (wire->link); // what a click on it does
        const auto said = statuses.size();

        deleteChannel (mixer, host, learn, c.deleted);
        view->deleteSelectedLink(); // what Delete does

        // No pumping is needed: deleteSelectedLink is called directly, so the text is there when
        // it returns.
        ASSERT_EQ (statuses.size(), said + 1);
        EXPECT_EQ (statuses[said], "Legatura nu a putut fi stearsa.");
        EXPECT_FALSE (canvas().selectedLink.has_value());
        EXPECT_TRUE (std::none_of (canvas().wires.begin(), canvas().wires.end(), [&] (const RoutingView::Canvas::Wire& w)
                                   { return w.link.source.channel == c.deleted || w.link.destination.channel == c.deleted; }))
            << "the view shows what is left";
    }
}

// Voce already feeds Rev, so a link from Rev back to Voce would close a loop. The canvas must show
// this while the button is still held and refuse the drop without touching the mixer.
TEST_F (RoutingViewGuiTest, aDragThatWouldCloseACycleOutlinesTheTargetRedAndTheDropIsRefused)
{
    const auto voice = mixer.addChannel (ChannelKind::input, "Voce");
    const auto bus = mixer.addChannel (ChannelKind::bus, "Rev");
    ASSERT_TRUE (mixer.setOutput (voice, { OutputType::channel, 0, bus }));
    openView();
    const auto plansBefore = plans;

    const auto target = destinationIndex ("Voce");
    // A copy of the bounds, so the same pixel can be checked again after the drop.
    const auto box = canvas().destinations[(size_t) target].bounds;
    // Holds the button down, since the red outline exists only during the drag.
    ASSERT_TRUE (dragAndHold (sourceBox ("Rev"), destinationBox ("Voce")));
    ASSERT_EQ (canvas().hoveredDestination, target);
    EXPECT_FALSE (canvas().hoveredDestinationFits);

    // The top edge of the hovered box is red; another box keeps its plain outline.
    EXPECT_TRUE (nearColour (pixelOf (canvas(), { box.getCentreX(), box.getY() }), Palette::red));
    const auto other = canvas().destinations[(size_t) destinationIndex ("MASTER")].bounds;
    EXPECT_TRUE (nearColour (pixelOf (canvas(), { other.getCentreX(), other.getY() }), Palette::outline));

    ASSERT_TRUE (release());
    ASSERT_TRUE (test::pumpUntil ([&] { return ! statuses.isEmpty(); }));
    EXPECT_EQ (statuses[0], "Legatura Rev -> Voce nu este posibila: tipurile nu se potrivesc sau s-ar crea o bucla.");
    // A refused drop must not cost a new render plan.
    EXPECT_EQ (plans, plansBefore);
    EXPECT_TRUE (nearColour (pixelOf (canvas(), { box.getCentreX(), box.getY() }), Palette::outline));
}

// Checks both sides of the snapping limit. With a box whose left edge is at x = 700, a drop at 689
// misses and one at 691 counts.
TEST_F (RoutingViewGuiTest, aDropCountsWithinTenPixelsBesideADestinationBox)
{
    const auto voice = mixer.addChannel (ChannelKind::input, "Voce");
    openView();

    struct Case { const char* name; int pixelsLeftOfTheBox; bool connects; };
    // The miss comes first, while the channel still has no input; after the hit, the check for no
    // connection could not hold.
    for (const auto c : { Case { "11 px beside", 11, false }, Case { "9 px beside", 9, true } })
    {
        SCOPED_TRACE (c.name);
        const auto target = destinationIndex ("Voce");
        const auto box = canvas().destinations[(size_t) target].bounds;
        ASSERT_TRUE (dragAndHold (sourceBox ("In 1  (capture_1)"), screenOf ({ box.getX() - c.pixelsLeftOfTheBox, box.getCentreY() })));
        // An index of -1 means that no box is hovered.
        EXPECT_EQ (canvas().hoveredDestination, c.connects ? target : -1);
        ASSERT_TRUE (release());
        if (c.connects)
        {
            ASSERT_TRUE (test::pumpUntil ([&] { return mixer.findChannel (voice)->input.type != InputType::none; }));
        }
        EXPECT_EQ (mixer.findChannel (voice)->input.type == InputType::hardware, c.connects);
        EXPECT_TRUE (statuses.isEmpty()) << "a drop beside every box says nothing";
    }
    // A single device input was dropped, so the stereo flag is false.
    EXPECT_EQ (mixer.findChannel (voice)->input, (ChannelInput { InputType::hardware, 0, false }));
}

// Follows a key to where it ends up: used by the view when it removes a link, passed to the parent
// otherwise.
TEST_F (RoutingViewGuiTest, deleteOrTheButtonRemovesTheClickedWireButNotCtrlDeleteAndBackspaceWithoutSelectionPassesOn)
{
    const auto voice = mixer.addChannel (ChannelKind::input, "Voce");
    const auto bus = mixer.addChannel (ChannelKind::bus, "Rev");
    const auto send = mixer.addSend (voice, bus);
    openView();

    const auto* wire = findWire (LinkKind::send, "Voce", "Rev");
    ASSERT_NE (wire, nullptr);
    input.click (screenOf (pointOnWire (*wire)));
    ASSERT_TRUE (test::pumpUntil ([&] { return canvas().selectedLink.has_value(); }));
    EXPECT_EQ (canvas().selectedLink->sendId, send);

    input.key ("Delete", { "Control_L" });
    // Waiting for the key to reach the parent proves that the view has already dealt with it, so
    // the unchanged send below is not just a check made too early.
    ASSERT_TRUE (test::pumpUntil ([&] { return catcher.keys.size() == 1; }));
    EXPECT_EQ (catcher.keys[0].getKeyCode(), juce::KeyPress::deleteKey);
    EXPECT_EQ (mixer.findChannel (voice)->sends.size(), 1u) << "Ctrl+Delete removes nothing";
    EXPECT_TRUE (canvas().selectedLink.has_value());

    input.key ("Delete");
    ASSERT_TRUE (test::pumpUntil ([&] { return mixer.findChannel (voice)->sends.empty(); }));
    EXPECT_FALSE (canvas().selectedLink.has_value());
    EXPECT_EQ (findWire (LinkKind::send, "Voce", "Rev"), nullptr);
    EXPECT_FALSE (view->getDeleteButton().isVisible());
    EXPECT_TRUE (view->getInfoLabel().getText().startsWith ("Trage de la o sursa"));
    EXPECT_EQ (catcher.keys.size(), 1) << "a key that removed a link is used up";

    // The bottom bar's button removes the selected link as the key does.
    mixer.addSend (voice, bus);
    // The send was added directly to the mixer, so the view has to rebuild its wires, and the old
    // wire pointer must be looked up again.
    view->refresh();
    wire = findWire (LinkKind::send, "Voce", "Rev");
    ASSERT_NE (wire, nullptr);
    input.click (screenOf (pointOnWire (*wire)));
    // The button appears only with a selection, so it must be on screen before it can be clicked.
    ASSERT_TRUE (test::pumpUntil ([&] { return canvas().selectedLink.has_value() && view->getDeleteButton().isShowing(); }));
    ASSERT_TRUE (input.clickOn (view->getDeleteButton()));
    ASSERT_TRUE (test::pumpUntil ([&] { return mixer.findChannel (voice)->sends.empty(); }));
    EXPECT_FALSE (canvas().selectedLink.has_value());
    EXPECT_FALSE (view->getDeleteButton().isVisible());

    // With nothing selected Backspace goes on to the parent, and nothing changes.
    const auto links = view->getModel().links().size();
    input.key ("BackSpace");
    ASSERT_TRUE (test::pumpUntil ([&] { return catcher.keys.size() == 2; }));
    EXPECT_EQ (catcher.keys[1].getKeyCode(), juce::KeyPress::backspaceKey);
    EXPECT_EQ (view->getModel().links().size(), links);
    EXPECT_TRUE (statuses.isEmpty());
}

// Checks the wire's menu twice, once with the view alive and once after the view has been
// destroyed under the open menu. In the second case the choice must change nothing.
TEST_F (RoutingViewGuiTest, theWireMenuRemovesTheLinkAndDoesNothingOnceTheViewIsGone)
{
    const auto voice = mixer.addChannel (ChannelKind::input, "Voce");
    const auto keys = mixer.addChannel (ChannelKind::input, "Clape");
    ChannelMidi midi;
    midi.enabled = true;
    midi.channel = 3;
    midi.source = voice;
    // MIDI is switched on, on channel 3, so the test can tell removing the source from resetting
    // the whole MIDI record.
    ASSERT_TRUE (mixer.setMidi (keys, midi));
    openView();

    // A right click selects the wire before its menu opens; choosing the item removes it.
    const auto* wire = findWire (LinkKind::midi, "Voce", "Clape");
    ASSERT_NE (wire, nullptr);
    input.click (screenOf (pointOnWire (*wire)), test::XTestInput::right);
    ASSERT_TRUE (waitForMenu (1));
    EXPECT_EQ (openMenuItems()[0].text, "Sterge legatura");
    ASSERT_TRUE (canvas().selectedLink.has_value());
    EXPECT_EQ (canvas().selectedLink->kind, LinkKind::midi);
    pickMenuItem ("Sterge legatura");
    ASSERT_TRUE (test::pumpUntil ([&] { return ! mixer.findChannel (keys)->midi.source.isValid(); }));
    EXPECT_TRUE (mixer.findChannel (keys)->midi.enabled) << "only the link goes, not the channel's own MIDI";
    EXPECT_EQ (mixer.findChannel (keys)->midi.channel, 3);

    // A right click beside every wire opens nothing.
    ASSERT_TRUE (clickAndWait (screenOf ({ canvas().getWidth() / 2, canvas().getHeight() - 5 }), test::XTestInput::right));
    EXPECT_TRUE (openMenuItems().empty());

    ASSERT_TRUE (mixer.setMidi (keys, midi));
    view->refresh();
    wire = findWire (LinkKind::midi, "Voce", "Clape");
    ASSERT_NE (wire, nullptr);
    input.click (screenOf (pointOnWire (*wire)), test::XTestInput::right);
    ASSERT_TRUE (waitForMenu (1));

    view.reset(); // the window stays, and with it the menu
    ASSERT_EQ (openMenuItems().size(), 1u) << "the menu outlives the view";
    pickMenuItem ("Sterge legatura");
    ASSERT_TRUE (waitForMenu (0));
    // Gives the menu's result time to arrive; without it the check below could pass before the
    // choice had been handled.
    ASSERT_TRUE (test::drainMessages());
    EXPECT_EQ (mixer.findChannel (keys)->midi.source, voice);
}

// Level and on/off are values the send shares with the engine, so changing them must take effect
// without a new render plan.
TEST_F (RoutingViewGuiTest, theLevelSliderAndSwitchSetTheSelectedSendWithoutARebuild)
{
    const auto voice = mixer.addChannel (ChannelKind::input, "Voce");
    const auto bus = mixer.addChannel (ChannelKind::bus, "Rev");
    mixer.addSend (voice, bus);
    // Refers to the live values of the send, so it sees each change at once. It stays usable
    // because this test does not remove the send.
    auto& rt = *mixer.findChannel (voice)->sends.front().rt;
    rt.gain.store (0.0f); // silent: shown at the slider's bottom
    openView();

    const auto* wire = findWire (LinkKind::send, "Voce", "Rev");
    ASSERT_NE (wire, nullptr);
    const auto onWire = pointOnWire (*wire);
    input.click (screenOf (onWire));
    ASSERT_TRUE (test::pumpUntil ([&] { return canvas().selectedLink.has_value(); }));
    auto& slider = view->getLevelSlider();
    // The slider ends at -60 dB, which as a gain is 0.001 and not 0. Selecting a silent send must
    // therefore not write the slider's value back.
    EXPECT_EQ (slider.getValue(), -60.0);
    EXPECT_EQ (rt.gain.load(), 0.0f) << "selecting changes nothing";
    const auto plansBefore = plans;

    // Drag the thumb to -12 dB.
    const auto at = [&] (double dB)
    {
        return slider.localPointToGlobal (juce::Point<int> (juce::roundToInt (slider.getPositionOfValue (dB)),
                                                            slider.getHeight() / 2));
    };
    input.drag (at (-60.0), at (-12.0));
    // Waits for the button to be up as well as for a gain, since the gain already changes during
    // the drag.
    ASSERT_TRUE (test::pumpUntil ([&] { return ! slider.isMouseButtonDown() && rt.gain.load() > 0.0f; }));
    // Half a decibel of tolerance, because the thumb moves in whole pixels. A level of -12 dB is a
    // gain of about 0.251.
    EXPECT_NEAR (20.0 * std::log10 (rt.gain.load()), -12.0, 0.5);
    // The canvas's copy of the selected link must follow the slider too, not just the send.
    EXPECT_NEAR (canvas().selectedLink->levelDb, slider.getValue(), 1e-4);

    // A double click returns the slider to 0 dB, a gain of 1. It is made at -30 dB, so a value of
    // 0 cannot come from the click's position.
    input.click (at (-30.0), test::XTestInput::left, 2);
    ASSERT_TRUE (test::pumpUntil ([&] { return slider.getValue() == 0.0; }));
    EXPECT_FLOAT_EQ (rt.gain.load(), 1.0f);
    EXPECT_EQ (plans, plansBefore) << "a level is a plain value, not a new plan";

    // Off: still selected, still there, drawn dimmed; on again: full colour.
    const auto alphaOnWire = [&] { return pixelOf (canvas(), pointOnWire (*findWire (LinkKind::send, "Voce", "Rev"))).getAlpha(); };
    EXPECT_EQ (alphaOnWire(), 255);
    input.click (test::XTestInput::centreOf (view->getActiveButton()));
    ASSERT_TRUE (test::pumpUntil ([&] { return ! rt.enabled.load(); }));
    ASSERT_TRUE (canvas().selectedLink.has_value());
    EXPECT_FALSE (canvas().selectedLink->enabled);
    EXPECT_EQ (mixer.findChannel (voice)->sends.size(), 1u);
    // The 3 px stroke at alpha 89 over its glow at alpha 64.
    EXPECT_NEAR (alphaOnWire(), 255 - (255 - 64) * (255 - 89) / 255, 3);
    EXPECT_FALSE (view->getActiveButton().getToggleState());

    input.click (test::XTestInput::centreOf (view->getActiveButton()));
    ASSERT_TRUE (test::pumpUntil ([&] { return rt.enabled.load(); }));
    EXPECT_EQ (alphaOnWire(), 255);
    EXPECT_EQ (plans, plansBefore) << "the switch is a plain value too";
}

// Typed text counts only if it is one number, with or without dB, or minus infinity. Anything else
// must leave the gain as it was and put the old level back in the box.
TEST_F (RoutingViewGuiTest, typingInTheLevelBoxKeepsTheLevelUnlessTheTextIsALevel)
{
    const auto voice = mixer.addChannel (ChannelKind::input, "Voce");
    const auto bus = mixer.addChannel (ChannelKind::bus, "Rev");
    mixer.addSend (voice, bus);
    auto& rt = *mixer.findChannel (voice)->sends.front().rt;
    rt.gain.store (0.0f);
    openView();

    input.click (screenOf (pointOnWire (*findWire (LinkKind::send, "Voce", "Rev"))));
    ASSERT_TRUE (test::pumpUntil ([&] { return canvas().selectedLink.has_value(); }));
    auto& slider = view->getLevelSlider();
    // The slider's text box is a child label with no accessor, so it is found by type.
    juce::Label* box = nullptr;
    for (auto* child : slider.getChildren())
        if (auto* label = dynamic_cast<juce::Label*> (child))
            box = label;
    ASSERT_NE (box, nullptr);

    // A silent send first: none of these may turn it up.
    struct Case { const char* typed; float gain; };
    // The cases run in order on one send, so a rejected text expects the gain of the case before
    // it: "1-2" keeps the 1.4125 of "3 dB". Accepted levels are 10^(dB / 20), so -12 gives 0.2512.
    // "-inf" leaves the silent send at 0 because the slider is already at its bottom, while "-INF
    // dB" later moves it down to -60 dB, or 0.001.
    const Case cases[] = {
        { "-inf", 0.0f },       // the bottom of the slider, where it already is
        { "abc", 0.0f },        // not a number
        { "", 0.0f },           // nothing
        { "-12", 0.2512f },
        { "3 dB", 1.4125f },
        { "1-2", 1.4125f },     // not one number
        { "-6db", 0.5012f },
        { "-INF dB", 0.001f },  // the bottom: -60 dB
        { "x7", 0.001f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string ("typed \"") + c.typed + "\"");
        input.click (test::XTestInput::centreOf (*box));
        ASSERT_TRUE (test::pumpUntil ([&] { return box->isBeingEdited(); }));
        // Selects and deletes the old text, so the box holds just what is typed next; for the
        // empty case it is left blank before Return.
        input.key ("a", { "Control_L" });
        input.key ("BackSpace");
        input.type (c.typed);
        input.key ("Return");
        ASSERT_TRUE (test::pumpUntil ([&] { return ! box->isBeingEdited(); }));
        // The tolerance is below 0.001, so silence and the slider's bottom are still told apart.
        EXPECT_NEAR (rt.gain.load(), c.gain, 0.0005f);
        EXPECT_EQ (box->getText(), slider.getTextFromValue (slider.getValue())) << "the box shows the level kept";
    }
}

// Puts the six kinds of link into one view, selects a send and checks the colour of each wire in a
// real screenshot.
TEST_F (RoutingViewGuiTest, everyKindOfLinkInOneViewWithTheSendSelected)
{
    const auto voice = mixer.addChannel (ChannelKind::input, "Voce");
    const auto guitar = mixer.addChannel (ChannelKind::input, "Chitara");
    const auto bus = mixer.addChannel (ChannelKind::bus, "Reverb");
    const auto group = mixer.addChannel (ChannelKind::group, "Grup");
    const auto gate = insert (group, "KestravaTestSidechain");
    const auto split = insert (guitar, "KestravaTestNamedAux");
    ASSERT_TRUE (mixer.setInput (voice, { InputType::hardware, 0, true }));
    ASSERT_TRUE (mixer.setInput (guitar, { InputType::hardware, 1, false }));
    ASSERT_TRUE (mixer.setOutput (voice, { OutputType::channel, 0, group }));
    const auto send = mixer.addSend (voice, bus);
    mixer.setSendGainDb (voice, send, -6.0f);
    const auto quiet = mixer.addSend (guitar, bus);
    // Switches the second send off through its live value, so its wire is there but should be
    // drawn dim.
    mixer.findChannel (guitar)->sends.back().rt->enabled.store (false);
    ASSERT_NE (quiet, 0);
    ASSERT_TRUE (host.setSidechain (gate, guitar));
    ASSERT_TRUE (host.setAuxRoute (split, 0, bus));
    ChannelMidi midi;
    midi.source = voice;
    ASSERT_TRUE (mixer.setMidi (guitar, midi));
    openView (1100, 640);

    // Walks LinkKind by number and so relies on the kinds being numbered 0 to 5; a further kind
    // would need a higher limit here.
    for (int k = 0; k <= 5; ++k)
    {
        SCOPED_TRACE (k);
        const auto drawn = std::any_of (canvas().wires.begin(), canvas().wires.end(), [k] (const auto& w)
                                        { return (int) w.link.kind == k && ! w.path.isEmpty(); });
        EXPECT_TRUE (drawn);
    }

    input.click (screenOf (pointOnWire (*findWire (LinkKind::send, "Voce", "Reverb"))));
    ASSERT_TRUE (test::pumpUntil ([&] { return canvas().selectedLink.has_value(); }));
    ASSERT_EQ (canvas().selectedLink->sendId, send);
    // Moves the pointer off the window, so no hover effect gets into the screenshot. The wait
    // includes the view's children.
    input.moveTo ({ 0, 0 });
    ASSERT_TRUE (test::pumpUntil ([&] { return ! view->isMouseOver (true); }));

    // On the screen: every kind's wire in its colour, the selected send at full strength, the
    // one switched off dim, and the others receding behind the selection.
    const auto shot = juce::ImageFileFormat::loadFrom (test::saveScreenshot (*view, "routing-view"));
    // Equal sizes mean that a point in the view is the same pixel in the screenshot.
    ASSERT_EQ (shot.getBounds(), view->getLocalBounds());
    // A screenshot has no alpha left, so the expected colour is the wire's colour already blended
    // over the canvas background. At 140 of 255 the wire contributes about 55 %, at 89 about 35 %.
    const auto receding = [] (juce::uint32 argb, int alpha)
    {
        return Palette::well.overlaidWith (juce::Colour (argb).withAlpha ((juce::uint8) alpha));
    };
    const auto& model = view->getModel();
    struct Case { const char* name; LinkKind kind; juce::String from, to; juce::Colour colour; };
    const Case cases[] = {
        { "the selected send", LinkKind::send, "Voce", "Reverb", juce::Colour (0xffe3a73a) },
        { "a send switched off", LinkKind::send, "Chitara", "Reverb", receding (0xffe3a73a, 89) },
        { "a device input", LinkKind::hardwareInput, "In 1-2", "Voce", receding (0xff9fb0c4, 140) },
        { "a main output", LinkKind::mainOutput, "Voce", "Grup", receding (0xff5fd0c8, 140) },
        { "a sidechain feed", LinkKind::sidechain, "Chitara", model.sidechainEndpoint (group, gate).name,
          receding (0xffb07cf0, 140) },
        { "an aux output", LinkKind::auxOutput, model.auxOutputEndpoint (guitar, split, 0).name, "Reverb",
          receding (0xff5aa2f0, 140) },
        { "a MIDI link", LinkKind::midi, "Voce", "Chitara", receding (0xff46c489, 140) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto* wire = findWire (c.kind, c.from, c.to);
        ASSERT_NE (wire, nullptr);
        float clearance = 0.0f;
        // Wire points are in canvas coordinates but the screenshot covers the whole view, so the
        // point is converted first.
        const auto point = view->getLocalPoint (&canvas(), clearestPointOf (*wire, clearance));
        // Calls clearestPointOf directly for a limit of 5 px instead of the 8 px that pointOnWire
        // demands for a click; here the point is only looked at.
        ASSERT_GT (clearance, 5.0f) << "no point of the wire is clear of the others";
        // Takes the best match near the point, because rounding to whole pixels can put the point
        // slightly off the middle of the stroke.
        EXPECT_TRUE (nearColour (test::closestColourAround (shot, point, c.colour), c.colour)) << point.toString();
    }
}

} // namespace kestrava
