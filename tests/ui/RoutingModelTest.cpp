/*
 * Checks how the routing model presents the mixer and the plug-in host as endpoints and links, and
 * which new links it allows, without an audio device. The fixture joins a real mixer, host and
 * model, and most tests change the mixer or host and then ask the model for a fresh listing. The
 * largest test compares canConnect with what the canvas's makeLink really does, for many pairs of
 * ends. There, endsFit filters out pairs that mean nothing for a kind, and undoFor restores the
 * routing after each link made, so that each answer is about the same graph.
 */
#include "ui/RoutingModel.h"

#include "engine/AudioEngine.h"
#include "mixer/Mixer.h"
#include "plugins/PluginHost.h"
#include "plugins/PluginManager.h"
#include "ui/RoutingCanvas.h"
#include "fixtures/TestFolders.h"
#include "TestPlugins.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace kestrava
{

namespace
{
    /** A mixer and plug-in host with real test plug-ins, no audio device. */
    class RoutingModelTest : public ::testing::Test
    {
    protected:
        // The mixer's callback drops the render plans it is given, because no audio is rendered in
        // these tests.
        RoutingModelTest()
            : mixer ([] (std::unique_ptr<RenderPlan>) {}),
              manager (home.getSettingsFolder()),
              host (engine, mixer, manager),
              model (engine, mixer, host)
        {
        }

        // Inserts a test plug-in at position -1 and pumps messages until the callback has
        // delivered a valid id. An insertion that fails leaves slot invalid, so it shows up as a
        // timeout reported with the variant's name.
        SlotId insert (ChannelId channel, const juce::String& variant)
        {
            juce::PluginDescription description;
            EXPECT_TRUE (test::describePlugin (manager.formatManager, test::testPluginBundle (variant), description));
            SlotId slot;
            host.insertPlugin (channel, description, -1, [&] (SlotId id, const juce::String&) { slot = id; });
            EXPECT_TRUE (test::pumpUntil ([&] { return slot.isValid(); })) << variant;
            return slot;
        }

        // The slot must hold a plug-in: the result of findInsert is used without a check.
        juce::String pluginName (SlotId slot) { return host.findInsert (slot)->getDescription().name; }

        static juce::StringArray namesOf (const std::vector<RoutingEndpoint>& endpoints)
        {
            juce::StringArray names;
            for (const auto& e : endpoints)
                names.add (e.name);
            return names;
        }

        // The order of these members matters. They are constructed from top to bottom and
        // destroyed in reverse, so the settings folder exists before the manager asks for it, and
        // the model and host go before the objects they were built on.
        test::TemporaryHome home;
        AudioEngine engine;
        Mixer mixer;
        PluginManager manager;
        PluginHost host;
        RoutingModel model;
    };

    // Writes an endpoint out for failure messages, with its kind as a number. The ids are included
    // because a name alone can be ambiguous, for example when two channels share one. The stereo
    // flag is left out, so a pair and a single input differ here just by name.
    std::string describe (const RoutingEndpoint& e)
    {
        return std::to_string ((int) e.kind) + ":" + e.name.toStdString() + (e.loopback ? " (loopback)" : "")
               + " index " + std::to_string (e.index) + " ch " + std::to_string (e.channel.value) + " slot "
               + std::to_string (e.slot.value) + " aux " + std::to_string (e.auxIndex);
    }
}

TEST_F (RoutingModelTest, withoutADeviceListsTheSystemSoundTheChannelsAndTheMastersOutputPair)
{
    const auto channel = mixer.addChannel (ChannelKind::input, "Voce");

    const auto sources = model.sources();
    // Asserted because the entries are read by index below. The three are the system sound, the
    // new channel and the master, with no device input among them.
    ASSERT_EQ (sources.size(), 3u);
    EXPECT_TRUE (sources[0].loopback);
    EXPECT_EQ (sources[0].kind, EndpointKind::hardwareInput);
    EXPECT_EQ (sources[0].name, "Loopback  (sunetul sistemului)");
    // Endpoint equality ignores the name, so the name needs a check of its own on the next line.
    EXPECT_EQ (sources[1], model.channelEndpoint (channel));
    EXPECT_EQ (sources[1].name, "Voce");
    EXPECT_EQ (sources[2], model.channelEndpoint (mixer.masterId));
    EXPECT_EQ (sources[2].name, "MASTER");

    const auto destinations = model.destinations();
    // The system sound is a source only, and hardware outputs are missing here because no device
    // is open.
    EXPECT_EQ (namesOf (destinations), juce::StringArray ("Voce", "MASTER"));

    // The master's pair has no box without a device, but its link is still listed.
    const auto links = model.links();
    // Neither link was made by hand: a new channel goes to the master, and the master goes to the
    // first output pair.
    ASSERT_EQ (links.size(), 2u);
    EXPECT_EQ (links[0].kind, LinkKind::mainOutput);
    EXPECT_EQ (links[0].source, model.channelEndpoint (channel));
    EXPECT_EQ (links[0].destination, model.channelEndpoint (mixer.masterId));
    EXPECT_EQ (links[1].kind, LinkKind::mainOutput);
    EXPECT_EQ (links[1].source.name, "MASTER");
    EXPECT_EQ (links[1].destination.kind, EndpointKind::hardwareOutput);
    EXPECT_EQ (links[1].destination.name, "Out 1-2");
}

TEST_F (RoutingModelTest, pluginPortsFollowTheirChannelAndAreLabelledByBusNameOrNumber)
{
    const auto voice = mixer.addChannel (ChannelKind::input, "Voce");
    // The three plug-ins on this channel differ in what they show: named auxiliary outputs, a
    // sidechain input, and more outputs than are listed.
    const auto named = insert (voice, "KestravaTestNamedAux");
    const auto sidechain = insert (voice, "KestravaTestSidechain");
    const auto plain = insert (voice, "KestravaTestMultiOut");
    const auto bus = mixer.addChannel (ChannelKind::bus, "Rev");
    insert (bus, "KestravaTest"); // one input bus, one output bus: no port at all

    // The channel's name is fixed in the prefix, so it serves just for plug-ins inserted into
    // Voce.
    const auto prefixOf = [&] (SlotId slot) { return "Voce / " + pluginName (slot) + " / "; };

    // The sidechain plug-in adds nothing to the sources, as its extra port is an input. Room is a
    // bus's own name, while Aux 2 is the label by number.
    juce::StringArray expectedSources { "Loopback  (sunetul sistemului)", "Voce", prefixOf (named) + "Room",
                                        prefixOf (named) + "Aux 2" };
    // Twenty output buses give sixteen auxiliary outputs, numbered by their own names here.
    for (int k = 1; k <= 16; ++k)
        expectedSources.add (prefixOf (plain) + "Aux " + juce::String (k));
    expectedSources.addArray (juce::StringArray ("Rev", "MASTER"));

    const auto sources = model.sources();
    EXPECT_EQ (namesOf (sources), expectedSources);
    ASSERT_EQ (sources.size(), (size_t) expectedSources.size());
    // Positions count from the system sound at 0 and Voce at 1. The named plug-in takes 2 and 3,
    // so 3 is its auxiliary output 1. The sixteen outputs of plain take 4 to 19, so 19 is its
    // output 15.
    EXPECT_EQ (sources[3], model.auxOutputEndpoint (voice, named, 1));
    EXPECT_EQ (sources[19], model.auxOutputEndpoint (voice, plain, 15));

    const auto destinations = model.destinations();
    // Here it is the other way round: the plug-ins with extra outputs add nothing, and the
    // sidechain input comes straight after its channel.
    EXPECT_EQ (namesOf (destinations),
               juce::StringArray ("Voce", prefixOf (sidechain) + "sidechain", "Rev", "MASTER"));
    ASSERT_EQ (destinations.size(), 4u);
    EXPECT_EQ (destinations[1], model.sidechainEndpoint (voice, sidechain));

    // A slot without a plug-in (or a channel that is gone) leaves only what is known.
    EXPECT_EQ (model.auxOutputEndpoint (voice, SlotId (999), 0).name, "Voce");
    EXPECT_EQ (model.sidechainEndpoint (voice, SlotId (999)).name, "Voce");
    // The plug-in is found by its slot id alone, so its name appears even though the channel is
    // unknown. The channel's part is then empty, but the separators stay.
    EXPECT_EQ (model.sidechainEndpoint (ChannelId (999), sidechain).name, " / " + pluginName (sidechain) + " / sidechain");
    EXPECT_EQ (model.channelEndpoint (ChannelId (999)).name, "");
}

// Sets up a mixer with each kind of link, two of them deliberately odd, and compares the whole
// listing position by position. Links are grouped by channel in the order the channels were added,
// with the master last.
TEST_F (RoutingModelTest, linksListEveryKindPerChannelInOrder)
{
    const auto voice = mixer.addChannel (ChannelKind::input, "Voce");
    const auto room = mixer.addChannel (ChannelKind::input, "Sala");
    const auto bus = mixer.addChannel (ChannelKind::bus, "Rev");
    const auto group = mixer.addChannel (ChannelKind::group, "Grup");
    const auto scSlot = insert (bus, "KestravaTestSidechain");
    const auto auxSlot = insert (voice, "KestravaTestMultiOut");

    ASSERT_TRUE (mixer.setInput (voice, { InputType::hardware, 2, false }));
    ASSERT_TRUE (mixer.setInput (room, { InputType::loopback, 0, true }));
    ASSERT_TRUE (mixer.setOutput (voice, { OutputType::channel, 0, group }));
    ASSERT_TRUE (mixer.setOutput (room, { OutputType::hardware, 2, {} }));
    // Both sends join the same two channels and differ just by id, which is what the
    // isSameConnection check further down relies on.
    const auto firstSend = mixer.addSend (voice, bus);
    const auto secondSend = mixer.addSend (voice, bus);
    ASSERT_NE (secondSend, 0);
    ChannelMidi midi;
    midi.enabled = false; // the link is listed whether or not the devices' MIDI is taken
    midi.source = voice;
    ASSERT_TRUE (mixer.setMidi (group, midi));
    ASSERT_TRUE (host.setSidechain (scSlot, room));
    ASSERT_TRUE (host.setAuxRoute (auxSlot, 3, bus));
    // A group's input setting is not a link; a bus's output to a channel that is gone is.
    mixer.findChannel (group)->input = { InputType::hardware, 0, true };
    // Written straight into the channel instead of through setOutput, so the model meets a target
    // that does not exist whatever the setter would say to it.
    mixer.findChannel (bus)->output = { OutputType::channel, 0, ChannelId (999) };

    // A sendId of 0 stands for links that are not sends. The test treats 0 from addSend as a
    // failure, so it cannot be mistaken for a real id.
    struct Expected
    {
        LinkKind kind;
        RoutingEndpoint source, destination;
        int sendId = 0;
    };
    // Five links belong to Voce, two each to Sala, Rev and Grup, and one to the master, twelve in
    // all. Incoming sidechain and MIDI links are listed under the channel that receives them,
    // after its main output.
    const std::vector<Expected> expected {
        { LinkKind::hardwareInput, model.hardwareInputEndpoint (2, false), model.channelEndpoint (voice) },
        { LinkKind::mainOutput, model.channelEndpoint (voice), model.channelEndpoint (group) },
        { LinkKind::send, model.channelEndpoint (voice), model.channelEndpoint (bus), firstSend },
        { LinkKind::send, model.channelEndpoint (voice), model.channelEndpoint (bus), secondSend },
        { LinkKind::auxOutput, model.auxOutputEndpoint (voice, auxSlot, 3), model.channelEndpoint (bus) },
        { LinkKind::hardwareInput, model.loopbackEndpoint(), model.channelEndpoint (room) },
        { LinkKind::mainOutput, model.channelEndpoint (room), model.hardwareOutputEndpoint (2) },
        { LinkKind::mainOutput, model.channelEndpoint (bus), model.channelEndpoint (ChannelId (999)) },
        { LinkKind::sidechain, model.channelEndpoint (room), model.sidechainEndpoint (bus, scSlot) },
        { LinkKind::mainOutput, model.channelEndpoint (group), model.channelEndpoint (mixer.masterId) },
        { LinkKind::midi, model.channelEndpoint (voice), model.channelEndpoint (group) },
        { LinkKind::mainOutput, model.channelEndpoint (mixer.masterId), model.hardwareOutputEndpoint (0) },
    };

    const auto links = model.links();
    // The loop runs over links but also indexes expected, so unequal sizes have to stop the test
    // here.
    ASSERT_EQ (links.size(), expected.size());
    for (size_t i = 0; i < links.size(); ++i)
    {
        SCOPED_TRACE ("link " + std::to_string (i));
        EXPECT_EQ (links[i].kind, expected[i].kind);
        EXPECT_EQ (links[i].source, expected[i].source) << describe (links[i].source);
        EXPECT_EQ (links[i].destination, expected[i].destination) << describe (links[i].destination);
        // Names are compared separately because endpoint equality leaves them out; a wrong label
        // would otherwise pass.
        EXPECT_EQ (links[i].source.name, expected[i].source.name);
        EXPECT_EQ (links[i].destination.name, expected[i].destination.name);
        EXPECT_EQ (links[i].sendId, expected[i].sendId);
        // This includes the MIDI link at position 10, whose own enabled setting was turned off
        // above.
        EXPECT_TRUE (links[i].enabled);
    }
    // The expected endpoints come from the model too, so a wrong label could appear on both sides.
    // These literals tie two of them down: input index 2 reads In 3, and a channel that is gone
    // has an empty name.
    EXPECT_EQ (links[0].source.name, "In 3");
    EXPECT_EQ (links[7].destination.name, "");
    EXPECT_FALSE (links[2].isSameConnection (links[3])) << "two sends between one pair are two links";

    // The view finds a link again in a later listing, where its level, switch and names may have changed.
    auto& first = *mixer.findChannel (voice)->sends.front().rt;
    first.gain = 0.5f;
    first.enabled = false;
    mixer.findChannel (voice)->name = "Solist";
    // The listing in links is a snapshot and still says Voce, while this one says Solist. The last
    // check therefore shows that a connection is recognised by its kind, ends and send id, across
    // a change of gain, switch and name.
    const auto later = model.links();
    ASSERT_EQ (later.size(), links.size());
    EXPECT_FALSE (later[2].enabled);
    EXPECT_EQ (later[2].source.name, "Solist");
    EXPECT_TRUE (later[2].isSameConnection (links[2]));
}

TEST_F (RoutingModelTest, sendsCarryTheirLevelInDecibelsAndTheirSwitch)
{
    const auto voice = mixer.addChannel (ChannelKind::input, "Voce");
    const auto bus = mixer.addChannel (ChannelKind::bus, "Rev");
    const auto send = mixer.addSend (voice, bus);

    // The level is 20 times the base-10 logarithm of the gain, held at -100 dB from below. A gain
    // of 0.5 gives -6.0206, silence has no finite logarithm and takes the floor, 0.00001 lands
    // exactly on it, and 0.0000102 gives about -99.83.
    struct Case { const char* name; float gain; bool enabled; float levelDb; };
    for (const auto c : { Case { "unity", 1.0f, true, 0.0f }, Case { "silence", 0.0f, true, -100.0f },
                          Case { "half", 0.5f, false, -6.0206f }, Case { "at the floor", 0.00001f, true, -100.0f },
                          Case { "just above the floor", 0.0000102f, true, -99.83f } })
    {
        SCOPED_TRACE (c.name);
        auto& rt = *mixer.findChannel (voice)->sends.front().rt;
        // The values are stored in the send's live state, and the model is asked again in each
        // round because a listing made earlier would keep the old ones.
        rt.gain.store (c.gain);
        rt.enabled.store (c.enabled);

        const auto links = model.links();
        // The send is looked up by kind because the channels' main outputs are in the same
        // listing.
        const auto found = std::find_if (links.begin(), links.end(), [] (const RoutingLink& l) { return l.kind == LinkKind::send; });
        ASSERT_NE (found, links.end());
        EXPECT_EQ (found->sendId, send);
        // The tolerance is fine enough to tell -99.83 from the floor at -100, so a floor set
        // slightly too high would be caught.
        EXPECT_NEAR (found->levelDb, c.levelDb, 0.01f);
        EXPECT_EQ (found->enabled, c.enabled);
    }
}

TEST (RoutingEndpoint, equalityComparesWhatIdentifiesThePlaceAndNeverTheName)
{
    // Builds an endpoint by hand with every field given, so a case can differ in exactly the
    // fields it is about, including ones the model itself would not combine.
    const auto make = [] (EndpointKind kind, int index, bool stereo, bool loopback, int channel, int slot, int aux,
                          const char* name)
    {
        RoutingEndpoint e;
        e.kind = kind;
        e.index = index;
        e.stereo = stereo;
        e.loopback = loopback;
        e.channel = ChannelId (channel);
        e.slot = SlotId (slot);
        e.auxIndex = aux;
        e.name = name;
        return e;
    };
    using K = EndpointKind;
    struct Case { const char* name; RoutingEndpoint a, b; bool equal; };
    // What counts depends on the kind. The system sound equals itself whatever its index, width or
    // channel. Other inputs compare index and width, output pairs the index alone, channels their
    // id, sidechains their slot, and auxiliary outputs slot and index. A kind that is not known
    // equals nothing, so such an endpoint differs even from an identical copy.
    const Case cases[] = {
        { "system sound, whatever its index", make (K::hardwareInput, 0, true, true, 0, 0, 0, "a"),
          make (K::hardwareInput, 4, false, true, 7, 0, 0, "b"), true },
        { "system sound against In 1-2", make (K::hardwareInput, 0, true, true, 0, 0, 0, ""),
          make (K::hardwareInput, 0, true, false, 0, 0, 0, ""), false },
        { "a single input against the pair it starts", make (K::hardwareInput, 0, false, false, 0, 0, 0, ""),
          make (K::hardwareInput, 0, true, false, 0, 0, 0, ""), false },
        { "the same pair, other names", make (K::hardwareInput, 2, true, false, 0, 0, 0, "In 3-4"),
          make (K::hardwareInput, 2, true, false, 5, 0, 0, "x"), true },
        { "output pairs by index", make (K::hardwareOutput, 2, true, false, 0, 0, 0, ""),
          make (K::hardwareOutput, 2, false, false, 3, 0, 0, ""), true },
        { "other output pairs", make (K::hardwareOutput, 0, true, false, 0, 0, 0, ""),
          make (K::hardwareOutput, 2, true, false, 0, 0, 0, ""), false },
        { "channels by id", make (K::channel, 0, true, false, 3, 1, 0, "A"), make (K::channel, 5, true, false, 3, 2, 0, "B"), true },
        { "other channels", make (K::channel, 0, true, false, 3, 0, 0, ""), make (K::channel, 0, true, false, 4, 0, 0, ""), false },
        { "sidechains by slot, whatever channel", make (K::sidechainInput, 0, true, false, 3, 9, 0, ""),
          make (K::sidechainInput, 0, true, false, 4, 9, 0, ""), true },
        { "aux outputs by slot and index", make (K::auxOutput, 0, true, false, 3, 9, 1, ""),
          make (K::auxOutput, 0, true, false, 3, 9, 2, ""), false },
        { "kinds differ", make (K::channel, 0, true, false, 3, 0, 0, ""), make (K::sidechainInput, 0, true, false, 3, 0, 0, ""), false },
        { "an unknown kind, even with itself", make ((K) 7, 0, true, false, 3, 0, 0, ""), make ((K) 7, 0, true, false, 3, 0, 0, ""), false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Both orders are tried because the operator has to be symmetric, and != is checked as its
        // exact opposite.
        EXPECT_EQ (c.a == c.b, c.equal);
        EXPECT_EQ (c.b == c.a, c.equal);
        EXPECT_EQ (c.a != c.b, ! c.equal);
    }
}

//==============================================================================
namespace
{
    /** Whether the ends are of the kinds that this kind of link joins: only such pairs mean
        anything to the mixer and the plug-in host. */
    bool endsFit (const RoutingEndpoint& source, const RoutingEndpoint& destination, LinkKind kind)
    {
        using E = EndpointKind;
        // The test uses this as its own statement of the rule, written apart from the model, so
        // that canConnect is not measured against itself.
        switch (kind)
        {
            case LinkKind::hardwareInput: return source.kind == E::hardwareInput && destination.kind == E::channel;
            case LinkKind::mainOutput:
                return source.kind == E::channel && (destination.kind == E::channel || destination.kind == E::hardwareOutput);
            case LinkKind::send:
            case LinkKind::midi:          return source.kind == E::channel && destination.kind == E::channel;
            case LinkKind::sidechain:     return source.kind == E::channel && destination.kind == E::sidechainInput;
            case LinkKind::auxOutput:     return source.kind == E::auxOutput && destination.kind == E::channel;
            // The test tries seven numbers as kinds and six are named above, so at least one of
            // them ends here and has to be refused.
            default:                      return false;
        }
    }

    /** Takes back whatever a link of this kind between these ends would add or replace, as
        things stand now. */
    std::function<void()> undoFor (Mixer& mixer, PluginHost& host, const RoutingEndpoint& source,
                                   const RoutingEndpoint& destination, LinkKind kind)
    {
        // Searches all channels by slot id and ignores the endpoint's channel, which may be stale.
        // The pointer is used at once to copy the old value and is not kept in the returned
        // functions, because a change to the inserts could leave it dangling.
        const auto slotOf = [&mixer] (SlotId id) -> const InsertSlot*
        {
            for (const auto& channel : mixer.channels)
                for (const auto& slot : channel.inserts)
                    if (slot.id == id)
                        return &slot;
            return nullptr;
        };

        // Each branch copies the old setting now and returns a function that puts it back, so
        // undoFor must be called before the link is made. An end that does not exist yields a
        // default value.
        switch (kind)
        {
            case LinkKind::hardwareInput:
            {
                const auto* channel = mixer.findChannel (destination.channel);
                // A channel has one input setting, so a new link replaces it. The old one is held
                // by value, as the pointer shows the new setting once the link is made.
                const auto old = channel != nullptr ? channel->input : ChannelInput();
                return [&mixer, destination, old] { mixer.setInput (destination.channel, old); };
            }
            case LinkKind::mainOutput:
            {
                const auto* channel = mixer.findChannel (source.channel);
                const auto old = channel != nullptr ? channel->output : ChannelOutput();
                return [&mixer, source, old] { mixer.setOutput (source.channel, old); };
            }
            case LinkKind::send:
            {
                const auto* channel = mixer.findChannel (source.channel);
                // Sends add up instead of replacing each other, so the count is remembered and not
                // a setting. With one send before and two after, 2 > 1 and the last is removed. If
                // none was added, the comparison keeps an existing send from being taken away.
                const auto old = channel != nullptr ? channel->sends.size() : 0;
                return [&mixer, source, old]
                {
                    if (const auto* now = mixer.findChannel (source.channel); now != nullptr && now->sends.size() > old)
                        mixer.removeSend (source.channel, now->sends.back().id);
                };
            }
            case LinkKind::sidechain:
            {
                const auto* slot = slotOf (destination.slot);
                // A slot with no sidechain source gives a default ChannelId, and handing that back
                // to setSidechain clears the link again.
                const auto old = slot != nullptr ? slot->sidechainSource : ChannelId();
                return [&host, destination, old] { host.setSidechain (destination.slot, old); };
            }
            case LinkKind::auxOutput:
            {
                // Stays a default id unless this very output already has a route. For the
                // splitter, output 0 goes back to the spare bus, while output 1 ends up with no
                // target.
                ChannelId old;
                if (const auto* slot = slotOf (source.slot))
                    for (const auto& route : slot->auxRoutes)
                        if (route.auxIndex == source.auxIndex)
                            old = route.target;
                return [&host, source, old] { host.setAuxRoute (source.slot, source.auxIndex, old); };
            }
            case LinkKind::midi:
            {
                const auto* channel = mixer.findChannel (destination.channel);
                const auto old = channel != nullptr ? channel->midi : ChannelMidi();
                // Captured values are const in a lambda that is not mutable, so setMidi is given a
                // copy of its own.
                return [&mixer, destination, old] { auto m = old; mixer.setMidi (destination.channel, m); };
            }
            default:
                // An empty function rather than a null one, because calling an empty std::function
                // throws.
                return [] {};
        }
    }
}

// Asks canConnect first, then really makes the link and compares the two answers, for each fitting
// pair and kind. A link that was made is checked and taken back before the next pair. The named
// cycles at the end cover the refusals that matter most, whatever the sweep has met.
TEST_F (RoutingModelTest, canConnectAgreesWithTheMixerForEveryPairAndKindIncludingCycles)
{
    // voice -> group -> master; voice sends to fx; fx feeds the sidechain of keys' compressor;
    // the group's splitter routes an auxiliary output into spare; keys takes its MIDI from pad.
    // Each of these is the only path between its two channels.
    const auto voice = mixer.addChannel (ChannelKind::input, "Voce");
    const auto keys = mixer.addChannel (ChannelKind::input, "Clape");
    const auto pad = mixer.addChannel (ChannelKind::input, "Pad");
    const auto fx = mixer.addChannel (ChannelKind::bus, "Efecte");
    const auto spare = mixer.addChannel (ChannelKind::bus, "Rezerva");
    const auto group = mixer.addChannel (ChannelKind::group, "Grup");
    const auto compressor = insert (keys, "KestravaTestSidechain");
    const auto splitter = insert (group, "KestravaTestMultiOut");
    // The gate gets no sidechain source, which leaves it free as a target for the sidechain checks
    // at the end.
    const auto gate = insert (group, "KestravaTestSidechain");
    const auto passThrough = insert (spare, "KestravaTest");

    ASSERT_TRUE (mixer.setOutput (voice, { OutputType::channel, 0, group }));
    ASSERT_NE (mixer.addSend (voice, fx), 0);
    ASSERT_TRUE (host.setSidechain (compressor, fx));
    ASSERT_TRUE (host.setAuxRoute (splitter, 0, spare));
    ChannelMidi midi;
    midi.source = pad;
    ASSERT_TRUE (mixer.setMidi (keys, midi));

    // These are copies of the model's lists, so the extra ends added below do not touch the model.
    auto sources = model.sources();
    auto destinations = model.destinations();
    // Ends the lists never hold but a caller might pass.
    sources.push_back (model.hardwareInputEndpoint (0, true));
    sources.push_back (model.hardwareInputEndpoint (3, false));
    sources.push_back (model.hardwareInputEndpoint (-1, false));
    // The splitter's auxiliary outputs run from 0 to 15, so 16 and -1 are the first indices
    // outside on either side.
    sources.push_back (model.auxOutputEndpoint (group, splitter, 16));
    sources.push_back (model.auxOutputEndpoint (group, splitter, -1));
    sources.push_back (model.auxOutputEndpoint (group, SlotId (999), 0));
    sources.push_back (model.channelEndpoint (ChannelId (999)));
    destinations.push_back (model.hardwareOutputEndpoint (0));
    destinations.push_back (model.hardwareOutputEndpoint (2));
    destinations.push_back (model.hardwareOutputEndpoint (-2));
    destinations.push_back (model.sidechainEndpoint (voice, compressor)); // a stale channel field
    destinations.push_back (model.sidechainEndpoint (spare, passThrough)); // one input bus only
    destinations.push_back (model.sidechainEndpoint (keys, SlotId (999)));
    destinations.push_back (model.channelEndpoint (ChannelId (999)));

    // The reference that each undo is measured against. The comparison goes by position, so a link
    // that came back in a different place would also count as a change.
    const auto before = model.links();
    const auto unchanged = [&]
    {
        const auto now = model.links();
        if (now.size() != before.size())
            return false;
        for (size_t i = 0; i < now.size(); ++i)
            if (! now[i].isSameConnection (before[i]))
                return false;
        return true;
    };

    // Counts both outcomes, because agreement alone would also hold if the model and the mixer
    // refused everything.
    int accepted = 0, refused = 0;
    for (const auto& source : sources)
    {
        for (const auto& destination : destinations)
        {
            for (int k = 0; k <= 6; ++k)
            {
                const auto kind = (LinkKind) k;
                SCOPED_TRACE (describe (source) + " -> " + describe (destination) + " kind " + std::to_string (k));
                // Asked before the link is made: afterwards the new edge would be part of the
                // graph and the answer would be about a different state.
                const auto allowed = model.canConnect (source, destination, kind);
                // Ends of the wrong kind are put to the model only. Their ids mean nothing to the
                // mixer's setters, so makeLink is not tried with them.
                if (! endsFit (source, destination, kind))
                {
                    EXPECT_FALSE (allowed);
                    continue;
                }

                // The canvas's own call, without the model's check in front of it.
                const auto undo = undoFor (mixer, host, source, destination, kind);
                // The undo function already holds the old settings at this point; taken after this
                // call, it would restore the new link instead.
                const auto made = RoutingView::Canvas::makeLink (mixer, host, source, destination, kind);
                // A disagreement ends the whole test, since the remaining pairs would be tried on
                // a graph that can no longer be relied on.
                ASSERT_EQ (allowed, made);
                if (! made)
                {
                    ++refused;
                    continue;
                }

                ++accepted;
                const auto now = model.links();
                // Looks for the link by kind and both ends, so a call that reported success but
                // joined something else does not pass.
                EXPECT_TRUE (std::any_of (now.begin(), now.end(), [&] (const RoutingLink& l)
                                          { return l.kind == kind && l.source == source && l.destination == destination; }))
                    << "the link made is not the one asked for";
                // Without this the graph would grow with each accepted pair, and later answers
                // would depend on the order of the loops. If the routing is not restored, the test
                // stops here.
                undo();
                ASSERT_TRUE (unchanged());
            }
        }
    }
    EXPECT_GT (accepted, 100);
    EXPECT_GT (refused, 100);

    // Each kind of edge closes a cycle the other way round, for every kind of new link.
    const auto ch = [&] (ChannelId id) { return model.channelEndpoint (id); };
    struct Case { const char* name; RoutingEndpoint source, destination; LinkKind kind; };
    // For example, voice already sends to fx, so a main output from fx to voice would close the
    // loop voice, fx, voice. Likewise the splitter in the group feeds spare, so spare may not feed
    // the gate, which sits in the same group. The last entry is no loop: it shows that the master
    // cannot go into a channel.
    const Case cycles[] = {
        { "main output back along a send", ch (fx), ch (voice), LinkKind::mainOutput },
        { "send back along a main output", ch (group), ch (voice), LinkKind::send },
        { "MIDI back along a sidechain feed", ch (keys), ch (fx), LinkKind::midi },
        { "sidechain back along an aux route", ch (spare), model.sidechainEndpoint (group, gate), LinkKind::sidechain },
        { "aux route back along a main output", model.auxOutputEndpoint (group, splitter, 1), ch (voice), LinkKind::auxOutput },
        { "send back along a MIDI source", ch (keys), ch (pad), LinkKind::send },
        { "a send into itself", ch (fx), ch (fx), LinkKind::send },
        { "the master as a source", ch (mixer.masterId), ch (spare), LinkKind::mainOutput },
    };
    for (const auto& c : cycles)
    {
        SCOPED_TRACE (c.name);
        EXPECT_FALSE (model.canConnect (c.source, c.destination, c.kind));
    }
    // The counterpart of the last case above: the master is refused as a source for channels but
    // may go to a hardware output.
    EXPECT_TRUE (model.canConnect (ch (mixer.masterId), model.hardwareOutputEndpoint (0), LinkKind::mainOutput));
    EXPECT_TRUE (model.canConnect (ch (voice), ch (fx), LinkKind::midi)) << "a second edge along an existing one";
    // Index 15 is the last valid auxiliary output. The group already feeds spare through output 0,
    // so this adds a second edge in the same direction and closes no loop.
    EXPECT_TRUE (model.canConnect (model.auxOutputEndpoint (group, splitter, 15), ch (spare), LinkKind::auxOutput));
    // Nothing leads from the group back to pad: the group reaches just the master and spare. A
    // sidechain in this direction is therefore free of cycles.
    EXPECT_TRUE (model.canConnect (ch (pad), model.sidechainEndpoint (group, gate), LinkKind::sidechain));
}

} // namespace kestrava
