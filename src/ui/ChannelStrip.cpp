/*
 * Builds one mixer channel's strip and keeps it in step with the mixer. refresh is the thorough
 * path: it rewrites the texts, remakes the insert buttons and ends in syncFromMixer and resized.
 * syncFromMixer is the light path for polling, which copies the channel's atomic values to the
 * switches and fader and repaints only on a visible change. A click writes to the channel or the
 * mixer first and then calls syncFromMixer, so the controls show what was stored, not what was
 * clicked. Each method looks the channel up anew, since a pointer to it may not outlive a change
 * to the mixer.
 */
#include "ui/ChannelStrip.h"

#include "engine/AudioEngine.h"
#include "engine/MidiLearn.h"
#include "mixer/Mixer.h"
#include "plugins/PluginHost.h"
#include "ui/MidiLearnMenu.h"
#include "ui/Palette.h"

#include <cmath>

namespace kestrava
{

namespace
{
    // Built from code points, so the arrows do not depend on the encoding of the source text.
    const juce::String leftArrow = juce::String::charToString ((juce::juce_wchar) 0x2190);
    const juce::String rightArrow = juce::String::charToString ((juce::juce_wchar) 0x2192);

    juce::Colour bandColour (ChannelKind kind)
    {
        switch (kind)
        {
            case ChannelKind::bus:    return Palette::orange;
            case ChannelKind::group:  return juce::Colour (0xff8f7be8);
            case ChannelKind::master: return Palette::text;
            case ChannelKind::input:
            default:                  return Palette::accent;
        }
    }

}

// fader is declared ahead of the mixer reference and so is constructed first: it has to be given
// the parameter mixerToUse, as the member is not bound yet.
ChannelStrip::ChannelStrip (AudioEngine& audioEngine, Mixer& mixerToUse, PluginManager& manager, PluginHost& host,
                            MidiLearn& learn, ChannelId channel)
    : fader (mixerToUse, channel),
      engine (audioEngine),
      mixer (mixerToUse),
      pluginManager (manager),
      pluginHost (host),
      midiLearn (learn),
      channelId (channel)
{
    // A channel's kind never changes; one not found counts as an input channel.
    if (const auto* c = findChannel())
        kind = c->kind;
    // Both flags are fixed here and decide which controls this strip ever shows: the input button
    // only on input channels, solo on everything but the master.
    isMaster = kind == ChannelKind::master;
    isInput = kind == ChannelKind::input;

    nameLabel.setFont (juce::Font (13.0f, juce::Font::bold));
    nameLabel.setColour (juce::Label::textColourId, Palette::text);
    nameLabel.setColour (juce::Label::backgroundWhenEditingColourId, Palette::well);
    nameLabel.setColour (juce::Label::textWhenEditingColourId, Palette::text);
    nameLabel.setColour (juce::Label::outlineWhenEditingColourId, Palette::accent);
    nameLabel.setJustificationType (juce::Justification::centredLeft);
    nameLabel.setMinimumHorizontalScale (0.7f);
    // Editing starts on a double click, never on a single one, and the last false means that
    // losing the focus keeps the typed text instead of discarding it.
    nameLabel.setEditable (false, ! isMaster, false);
    nameLabel.setTooltip (isMaster ? juce::String() : juce::String ("Dublu clic pentru redenumire"));
    nameLabel.onTextChange = [this] { rename(); };
    addAndMakeVisible (nameLabel);

    menuButton.setTooltip ("Meniul canalului");
    menuButton.onClick = [this] { showChannelMenu(); };
    addAndMakeVisible (menuButton);

    inputButton.fontHeight = 12.0f;
    inputButton.setTooltip ("Sursa de intrare");
    inputButton.onClick = [this] { showInputMenu(); };
    // Added hidden, then shown by kind. resized asks isVisible to decide whether this row takes up
    // any room.
    addChildComponent (inputButton);
    inputButton.setVisible (isInput);

    addInsertButton.fontHeight = 12.0f;
    addInsertButton.dimText = true;
    addInsertButton.setTooltip ("Adauga un plugin in lant");
    addInsertButton.onClick = [this] { showInsertMenu(); };
    addAndMakeVisible (addInsertButton);

    // The first argument is a MidiLearnTarget::Kind as a number: 0 here, then 1 for mute, 2 for
    // solo and 3 for arm.
    fader.onRightClick = [this] { showLearnMenu (0, fader); };
    addAndMakeVisible (fader);

    // The switches never toggle themselves: their lit state always comes from the channel.
    muteButton.bold = true;
    muteButton.onColour = Palette::red;
    muteButton.setTooltip ("Mute");
    muteButton.onClick = [this] { toggleMute(); };
    muteButton.onRightClick = [this] { showLearnMenu (1, muteButton); };
    addAndMakeVisible (muteButton);

    soloButton.bold = true;
    soloButton.onColour = Palette::orange;
    soloButton.setTooltip ("Solo");
    soloButton.onClick = [this] { toggleSolo(); };
    soloButton.onRightClick = [this] { showLearnMenu (2, soloButton); };
    addChildComponent (soloButton);
    soloButton.setVisible (! isMaster);

    armButton.bold = true;
    armButton.onColour = Palette::red;
    armButton.setTooltip ("Armeaza canalul pentru inregistrare");
    armButton.onClick = [this] { toggleArm(); };
    armButton.onRightClick = [this] { showLearnMenu (3, armButton); };
    addAndMakeVisible (armButton);

    outputButton.fontHeight = 12.0f;
    outputButton.setTooltip ("Destinatia de iesire");
    outputButton.onClick = [this] { showOutputMenu(); };
    addAndMakeVisible (outputButton);

    // Comes last because it fills in and lays out the children set up above.
    refresh();
}

ChannelStrip::~ChannelStrip() = default;

Channel* ChannelStrip::findChannel() const
{
    return mixer.findChannel (channelId);
}

// Names are stored as UTF-8 in a std::string; fromUTF8 with the byte count decodes them, where
// String's plain char constructor expects ASCII.
juce::String ChannelStrip::channelName (ChannelId id) const
{
    if (const auto* c = mixer.findChannel (id))
        return juce::String::fromUTF8 (c->name.c_str(), (int) c->name.size());
    return "?";
}

// Joins an audio part and a MIDI part, leaving out whichever is empty. Channel numbers are stored
// from 0 and shown from 1: a stereo input with first = 2 and MIDI channel 5 enabled reads "In 3-4
// + MIDI 5".
juce::String ChannelStrip::inputText (const Channel& channel) const
{
    juce::String audio;
    switch (channel.input.type)
    {
        case InputType::hardware:
            audio = "In " + juce::String (channel.input.first + 1);
            if (channel.input.stereo)
                audio << "-" << juce::String (channel.input.first + 2);
            break;
        case InputType::loopback: audio = "Loopback"; break;
        case InputType::none:
        default: break;
    }

    juce::String midi;
    // A MIDI source counts even when enabled is false. A channel number outside 1 to 16 gives
    // plain "MIDI" with no number.
    if (channel.midi.enabled || channel.midi.source.isValid())
    {
        midi = channel.midi.channel >= 1 && channel.midi.channel <= 16 ? "MIDI " + juce::String (channel.midi.channel)
                                                                       : juce::String ("MIDI");
        if (channel.midi.source.isValid())
            midi << " " << leftArrow << " " << channelName (channel.midi.source);
    }

    if (audio.isNotEmpty() && midi.isNotEmpty())
        return audio + " + " + midi;
    if (audio.isNotEmpty())
        return audio;
    if (midi.isNotEmpty())
        return midi;
    return "Fara intrare";
}

// A hardware output is always shown as a pair, so first = 0 reads "Out 1-2". A target channel that
// no longer exists shows as "?", from channelName.
juce::String ChannelStrip::outputText (const Channel& channel) const
{
    switch (channel.output.type)
    {
        case OutputType::hardware:
            return "Out " + juce::String (channel.output.first + 1) + "-" + juce::String (channel.output.first + 2);
        case OutputType::channel:
            return rightArrow + " " + channelName (channel.output.channel);
        case OutputType::none:
        default:
            return "Fara iesire";
    }
}

// Appends only the parts that apply: a latency of 64 on a bypassed plug-in adds ", latenta 64
// esantioane, bypass" after the format, and the click hints always close the text.
juce::String ChannelStrip::insertTooltip (const juce::String& name, const juce::String& formatName, int latency,
                                          bool bypassed, ChannelId sidechainSource) const
{
    auto tip = name + "  [" + formatName + "]";
    if (latency > 0)
        tip << ", latenta " << latency << " esantioane";
    if (bypassed)
        tip << ", bypass";
    if (sidechainSource.isValid())
        tip << ", sidechain de la " << channelName (sidechainSource);
    return tip + ". Clic: fereastra. Clic dreapta: optiuni.";
}

void ChannelStrip::refresh()
{
    const auto* channel = findChannel();
    if (channel == nullptr)
        return;

    // Setting a label's text closes its editor, so a refresh in the middle of a rename would throw
    // away what has been typed. The notification is held back because it would call rename.
    if (! nameLabel.isBeingEdited())
        nameLabel.setText (channelName (channelId), juce::dontSendNotification);

    inputButton.setButtonText (inputText (*channel));
    outputButton.setButtonText (outputText (*channel));

    // The insert buttons are destroyed and made again on each refresh, so no pointer to one may be
    // kept across it.
    for (auto& button : insertButtons)
        removeChildComponent (button.get());
    insertButtons.clear();

    for (const auto& info : pluginHost.listInserts (channelId))
    {
        auto button = std::make_unique<PillButton> (info.name);
        button->fontHeight = 12.0f;
        button->justification = juce::Justification::centredLeft;
        button->dimText = info.bypassed;
        button->offColour = Palette::control.brighter (0.06f);
        button->setTooltip (insertTooltip (info.name, info.formatName, info.latency, info.bypassed, info.sidechainSource));
        // Copied for the lambdas: info refers to an element of a list that is gone by the time the
        // button is clicked.
        const auto slot = info.slot;
        button->onClick = [this, slot] { pluginHost.showEditor (slot); };
        button->onRightClick = [this, slot] { showSlotMenu (slot); };
        addAndMakeVisible (*button);
        insertButtons.push_back (std::move (button));
    }

    // resized is called by hand because the number of insert buttons can change while the strip's
    // own size does not, and JUCE would then not call it.
    syncFromMixer();
    resized();
    repaint();
}

// Setting the switches sends no notification, so showing a state never counts as a click. The
// relaxed loads suffice because each value is shown by itself and nothing relies on the order in
// which they were written.
void ChannelStrip::syncFromMixer()
{
    const auto* channel = findChannel();
    if (channel == nullptr)
        return;

    const auto& rt = *channel->rt;
    muteButton.setToggleState (rt.mute.load (std::memory_order_relaxed), juce::dontSendNotification);
    soloButton.setToggleState (rt.solo.load (std::memory_order_relaxed), juce::dontSendNotification);
    armButton.setToggleState (rt.recordArm.load (std::memory_order_relaxed), juce::dontSendNotification);

    const auto left = rt.meter[0].load (std::memory_order_relaxed);
    const auto right = rt.meter[1].load (std::memory_order_relaxed);
    const auto clip = rt.clip.load (std::memory_order_relaxed);
    const auto gainDb = mixer.getGainDb (channelId);
    // Compared with what was last painted, not last read, so a slow drift still shows. A gain
    // moving 0.004 dB per call differs by 0.004, 0.008 and then 0.012, which passes 0.01 and
    // repaints; comparing neighbouring readings would never do so.
    auto& painted = fader.lastPainted;
    if (std::abs (left - painted.left) > 2.0e-6f || std::abs (right - painted.right) > 2.0e-6f
        || clip != painted.clip || std::abs (gainDb - painted.gainDb) > 0.01f)
    {
        painted = { left, right, gainDb, clip };
        fader.repaint();
    }

    // Solo elsewhere rebuilds no plan, so nothing else would repaint the dimming.
    const auto soloMuted = rt.soloMuted.load (std::memory_order_relaxed);
    // paint reads the channel's flag itself; soloMutedShown only serves to notice a change here.
    if (soloMuted != soloMutedShown)
    {
        soloMutedShown = soloMuted;
        repaint();
    }
}

// Writes the channel's flag directly and syncs at once, so the button lights without waiting for
// the next poll.
void ChannelStrip::toggleMute()
{
    if (auto* channel = findChannel())
    {
        auto& mute = channel->rt->mute;
        mute.store (! mute.load (std::memory_order_relaxed), std::memory_order_relaxed);
        syncFromMixer();
    }
}

// Unlike mute and arm, solo goes through the mixer instead of being stored in the channel's flag
// here. The master is refused, in line with its hidden solo button.
void ChannelStrip::toggleSolo()
{
    auto* channel = findChannel();
    if (channel == nullptr || channel->id == mixer.masterId)
        return;

    mixer.setSolo (channelId, ! channel->rt->solo.load (std::memory_order_relaxed));
    syncFromMixer();
}

void ChannelStrip::toggleArm()
{
    if (auto* channel = findChannel())
    {
        auto& arm = channel->rt->recordArm;
        arm.store (! arm.load (std::memory_order_relaxed), std::memory_order_relaxed);
        syncFromMixer();
    }
}

// targetKind is cast unchecked, so the numbers passed in the constructor must stay equal to the
// values of MidiLearnTarget::Kind.
void ChannelStrip::showLearnMenu (int targetKind, juce::Component& anchor)
{
    MidiLearnTarget target;
    target.kind = static_cast<MidiLearnTarget::Kind> (targetKind);
    target.channel = channelId;
    showMidiLearnMenu (midiLearn, target, anchor, &mixer);
}

// Runs when the user has finished editing the label. An emptied label leaves the channel's name
// alone, and the closing setText puts the old name back on show.
void ChannelStrip::rename()
{
    auto* channel = findChannel();
    if (channel == nullptr)
        return;

    const auto text = nameLabel.getText();
    if (text.isNotEmpty())
    {
        // channel is not used after onChanged, which may have altered the mixer; the lookup is
        // repeated below instead.
        channel->name = text.toStdString();
        if (mixer.onChanged != nullptr)
            mixer.onChanged();
    }

    // onChanged may have rebuilt the strips, but this strip's channel is still there.
    if (auto* current = findChannel())
        nameLabel.setText (juce::String::fromUTF8 (current->name.c_str(), (int) current->name.size()),
                           juce::dontSendNotification);
}

// The panel is drawn before the lookup, so a strip whose channel is gone still shows as an empty
// panel. Child components are painted after this, so the solo dimming covers the panel and colour
// band but not the controls.
void ChannelStrip::paint (juce::Graphics& g)
{
    const auto w = (float) getWidth();
    const auto h = (float) getHeight();
    const juce::Rectangle<float> body (3.0f, 0.0f, juce::jmax (w - 6.0f, 0.0f), h);
    g.setColour (Palette::panel);
    g.fillRoundedRectangle (body, 8.0f);

    const auto* channel = findChannel();
    if (channel == nullptr)
        return;

    g.setColour (bandColour (kind));
    g.fillRoundedRectangle (11.0f, 4.0f, juce::jmax (w - 22.0f, 0.0f), 4.0f, 2.0f);

    if (channel->rt->soloMuted.load (std::memory_order_relaxed))
    {
        // 89 of 255 is about 35 % opacity. The cast picks the 8-bit overload; a bare int would be
        // ambiguous between that and the float one.
        g.setColour (Palette::well.withAlpha ((juce::uint8) 89));
        g.fillRoundedRectangle (body, 8.0f);
    }
}

// Takes rows off the top and the bottom and gives the fader what is left, so each insert shortens
// it by 25. At a height of 500, an input strip with three inserts has 254 left for the fader.
void ChannelStrip::resized()
{
    auto area = getLocalBounds().reduced (10, 8);
    area.removeFromTop (6);

    auto header = area.removeFromTop (24);
    menuButton.setBounds (header.removeFromRight (26));
    header.removeFromRight (2);
    nameLabel.setBounds (header);
    area.removeFromTop (5);

    if (inputButton.isVisible())
    {
        inputButton.setBounds (area.removeFromTop (22));
        area.removeFromTop (6);
    }

    for (auto& button : insertButtons)
    {
        button->setBounds (area.removeFromTop (22));
        area.removeFromTop (3);
    }

    addInsertButton.setBounds (area.removeFromTop (22));
    area.removeFromTop (8);

    // Taken from the bottom up: the output button goes lowest and the switches above it.
    outputButton.setBounds (area.removeFromBottom (24));
    area.removeFromBottom (6);
    auto row = area.removeFromBottom (26);
    area.removeFromBottom (6);
    fader.setBounds (area);

    // Three equal widths with gaps of 4. A strip 138 wide has a row of 118, so each switch gets
    // 110 / 3 = 36, at x = 10, 50 and 90; the 2 left over stay empty on the right. Solo gets its
    // place even when hidden, so mute and arm line up across all strips.
    const auto switchWidth = (row.getWidth() - 8) / 3;
    muteButton.setBounds (row.getX(), row.getY(), switchWidth, row.getHeight());
    soloButton.setBounds (row.getX() + switchWidth + 4, row.getY(), switchWidth, row.getHeight());
    armButton.setBounds (row.getX() + 2 * (switchWidth + 4), row.getY(), switchWidth, row.getHeight());
}

} // namespace kestrava
