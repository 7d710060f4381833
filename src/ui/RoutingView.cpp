/*
 * Draws and edits the mixer's connections by working on a copy: refresh() reads the model's
 * sources, destinations and links into the canvas, sizes it and then brings the bottom bar in
 * line. The one piece of shared state is the canvas's selected link, which the slider, the switch
 * and the delete button all act on. Deleting and switching change the mixer or plug-in host first
 * and then refresh, so the view shows what was really stored; moving the level slider writes
 * straight through without a refresh. Updates made by the code itself send no notifications, so
 * they do not come back as edits.
 */
#include "ui/RoutingView.h"

#include "mixer/Mixer.h"
#include "plugins/PluginHost.h"
#include "ui/Palette.h"
#include "ui/RoutingCanvas.h"

#include <algorithm>
#include <cmath>

namespace kestrava
{

namespace
{
    // Pixels. paint() and resized() both use the heights and the margin, so the painted strips and
    // the child components stay aligned.
    constexpr int headerHeight = 34;
    constexpr int barHeight = 40;
    constexpr int scrollBarThickness = 10;
    constexpr int margin = 18;

    /** The level box's text as a level: "-inf" is the slider's bottom, and text that is not
        a number keeps the current level (JUCE would read it as 0 dB and turn a silent send
        up to full). */
    double levelFromText (const juce::String& typed, const juce::Slider& slider)
    {
        // Example: " +3,5 dB " is trimmed, loses its unit and its plus sign, and becomes "3.5"
        // further down. Range is not checked here; the slider limits the returned value itself.
        auto text = typed.trim();
        if (text.endsWithIgnoreCase ("db"))
            text = text.dropLastCharacters (2).trimEnd();
        while (text.startsWithChar ('+'))
            text = text.substring (1).trimStart();

        // Has to come before the character check, which would refuse the letters and keep the
        // current level.
        if (text.equalsIgnoreCase ("-inf"))
            return slider.getMinimum();

        // A comma counts as a decimal point. A minus may stand only at the front and one point is
        // allowed, so "1-2", "1,000.5" and a lone "-" all keep the current level.
        const auto number = text.replaceCharacter (',', '.');
        if (number.isEmpty() || ! number.containsOnly ("0123456789.-")
            || number.lastIndexOfChar ('-') > 0 || number.indexOfChar ('.') != number.lastIndexOfChar ('.')
            || ! number.containsAnyOf ("0123456789"))
            return slider.getValue();

        // A very long run of digits can overflow to infinity, which also keeps the current level.
        const auto value = number.getDoubleValue();
        return std::isfinite (value) ? value : slider.getValue();
    }
}

// Keeps references only, so the mixer and the plug-in host must outlive the view.
RoutingView::RoutingView (AudioEngine& engine, Mixer& mixerToUse, PluginHost& hostToUse)
    : mixer (mixerToUse), pluginHost (hostToUse), model (engine, mixerToUse, hostToUse)
{
    // Comes first because refresh(), layoutCanvas() and updateSelectionInfo() all dereference the
    // canvas without a check.
    canvas.reset (new Canvas (*this));

    // The false leaves ownership with the unique_ptr; the viewport must not delete the canvas too.
    viewport.setViewedComponent (canvas.get(), false);
    viewport.setScrollBarsShown (true, false);
    viewport.setScrollBarThickness (scrollBarThickness);
    addAndMakeVisible (viewport);

    infoLabel.setFont (juce::Font (13.0f));
    infoLabel.setColour (juce::Label::textColourId, Palette::textDim);
    infoLabel.setMinimumHorizontalScale (0.75f);
    addAndMakeVisible (infoLabel);

    // Narrower than what a send can hold: a silent send is at -100, and updateSelectionInfo()
    // limits that to -60 for display.
    levelSlider.setRange (-60.0, 6.0, 0.1);
    levelSlider.setDoubleClickReturnValue (true, 0.0);
    levelSlider.setTextValueSuffix (" dB");
    levelSlider.setTextBoxStyle (juce::Slider::TextBoxRight, false, 78, 22);
    levelSlider.setColour (juce::Slider::trackColourId, Palette::orange);
    levelSlider.setColour (juce::Slider::backgroundColourId, Palette::control);
    levelSlider.setColour (juce::Slider::thumbColourId, Palette::text);
    levelSlider.setColour (juce::Slider::textBoxTextColourId, Palette::text);
    levelSlider.setColour (juce::Slider::textBoxBackgroundColourId, Palette::panel);
    levelSlider.setColour (juce::Slider::textBoxOutlineColourId, Palette::outline);
    levelSlider.setTooltip ("Nivelul send-ului selectat. Dublu clic: 0 dB.");
    levelSlider.valueFromTextFunction = [this] (const juce::String& text) { return levelFromText (text, levelSlider); };
    levelSlider.onValueChange = [this] { levelChanged(); };
    addAndMakeVisible (levelSlider);

    // The button flips before onClick runs, so activeClicked() reads the state the user has just
    // chosen.
    activeButton.setClickingTogglesState (true);
    activeButton.onColour = Palette::orange;
    activeButton.setTooltip ("Porneste sau opreste send-ul selectat fara sa il stearga");
    activeButton.onClick = [this] { activeClicked(); };
    addAndMakeVisible (activeButton);

    deleteButton.setTooltip ("Sterge legatura selectata (Delete)");
    deleteButton.onClick = [this] { deleteSelectedLink(); };
    addAndMakeVisible (deleteButton);

    // Last, because it touches the canvas, the label, the slider and both buttons.
    refresh();
}

// The canvas is declared after the viewport and so is destroyed before it; detaching it here keeps
// the viewport from holding a component that is going away.
RoutingView::~RoutingView()
{
    viewport.setViewedComponent (nullptr, false);
}

void RoutingView::reportStatus (const juce::String& text) const
{
    if (onStatus)
        onStatus (text);
}

//==============================================================================
void RoutingView::refresh()
{
    const auto links = model.links();
    const auto destinations = model.destinations();
    const auto sources = model.sources();

    auto& c = *canvas;
    // Only the endpoints and links are filled in below; the layout follows once all three lists
    // are complete.
    c.sources.clear();
    c.destinations.clear();
    c.wires.clear();
    c.sources.reserve (sources.size());
    c.destinations.reserve (destinations.size());
    c.wires.reserve (links.size());
    for (const auto& endpoint : sources)
        c.sources.push_back ({ endpoint, {} });
    for (const auto& endpoint : destinations)
        c.destinations.push_back ({ endpoint, {} });
    for (const auto& link : links)
        c.wires.push_back ({ link, {} });

    // The link found again replaces the stored one, so that its level and switch are current.
    if (c.selectedLink.has_value())
    {
        // Stays empty when the connection no longer exists, which clears the selection.
        std::optional<RoutingLink> found;
        for (const auto& wire : c.wires)
            if (wire.link.isSameConnection (*c.selectedLink))
                found = wire.link;
        c.selectedLink = found;
    }

    // These belong to the boxes just replaced. Carried over, an old position could point at a
    // different box or past the end of a shorter list.
    c.dragSource = -1;
    c.hoveredDestination = -1;
    c.hoveredDestinationFits = false;

    // The canvas is sized for the new number of boxes first. updateSelectionInfo() ends in
    // resized(), which lays the canvas out again only if the viewport's bounds have changed.
    layoutCanvas();
    updateSelectionInfo();
}

void RoutingView::layoutCanvas()
{
    auto& c = *canvas;
    // Sources and destinations stand side by side, so the longer list decides the height.
    const auto rows = (int) std::max (c.sources.size(), c.destinations.size());
    // Room for the scroll bar is set aside even when none shows, so the width does not depend on
    // whether the rows fit.
    const auto width = std::max (200, viewport.getWidth() - scrollBarThickness);
    // With 20 rows the canvas needs 36 * 20 + 20 = 740 pixels and scrolls in a 400 pixel viewport;
    // with 5 rows it needs 200 and is stretched to fill the 400.
    const auto height = std::max (viewport.getHeight(), 36 * rows + 20);
    c.setSize (width, height);
    // Called explicitly because setSize() does nothing when the size is unchanged, while the boxes
    // may be new.
    c.layoutNodes();
}

void RoutingView::updateSelectionInfo()
{
    const auto& selection = canvas->selectedLink;
    const auto isSend = selection.has_value() && selection->kind == LinkKind::send;

    if (selection.has_value())
    {
        infoLabel.setColour (juce::Label::textColourId, linkKindColour (selection->kind));
        infoLabel.setText (linkKindName (selection->kind) + ":  " + selection->source.name + "  ->  "
                               + selection->destination.name,
                           juce::dontSendNotification);

        // The level is limited to the slider's range without a notification. Otherwise merely
        // selecting a send at -100 would run levelChanged() and store -60 in the mixer.
        if (isSend)
        {
            // A refresh while the user holds the slider would snap it back under the mouse.
            if (! levelSlider.isMouseButtonDown())
                levelSlider.setValue (juce::jlimit (-60.0, 6.0, (double) selection->levelDb), juce::dontSendNotification);
            activeButton.setToggleState (selection->enabled, juce::dontSendNotification);
        }
    }
    else
    {
        infoLabel.setColour (juce::Label::textColourId, Palette::textDim);
        infoLabel.setText ("Trage de la o sursa (stanga) la o destinatie (dreapta). Clic pe o curba pentru a o selecta.",
                           juce::dontSendNotification);
    }

    // Visibility is settled before resized(), which gives space only to visible controls and
    // leaves the rest to the text.
    levelSlider.setVisible (isSend);
    activeButton.setVisible (isSend);
    deleteButton.setVisible (selection.has_value());
    resized();
}

void RoutingView::deleteSelectedLink()
{
    if (! canvas->selectedLink.has_value())
        return;

    // A copy, since clearing the selection destroys the original. The selection is dropped even if
    // the removal is refused.
    const auto link = *canvas->selectedLink;
    canvas->selectedLink.reset();

    // Stays false when the channel is gone, is of the wrong kind or the call refuses; each of
    // these ends in the status message.
    bool removed = false;
    switch (link.kind)
    {
        case LinkKind::hardwareInput:
        {
            auto* channel = mixer.findChannel (link.destination.channel);
            if (channel != nullptr && channel->kind == ChannelKind::input)
            {
                // An input that is already empty counts as removed, but then the plan is not
                // rebuilt for nothing.
                removed = true;
                const ChannelInput none { InputType::none, 0, true };
                if (channel->input != none)
                {
                    channel->input = none;
                    mixer.rebuildPlan();
                }
            }
            break;
        }
        case LinkKind::mainOutput:
        {
            if (auto* channel = mixer.findChannel (link.source.channel))
            {
                // As with the input, an output that is already empty is a success. A real change
                // also calls updateSolo() before the rebuild, which the input case does not.
                removed = true;
                const ChannelOutput none { OutputType::none, 0, {} };
                if (channel->output != none)
                {
                    channel->output = none;
                    mixer.updateSolo();
                    mixer.rebuildPlan();
                }
            }
            break;
        }
        case LinkKind::send:
            removed = mixer.removeSend (link.source.channel, link.sendId);
            break;
        // The sidechain and auxiliary cases clear a route by passing an empty value as its other
        // end, addressed by the plug-in's slot.
        case LinkKind::sidechain:
            removed = pluginHost.setSidechain (link.destination.slot, {});
            break;
        case LinkKind::auxOutput:
            removed = pluginHost.setAuxRoute (link.source.slot, link.source.auxIndex, {});
            break;
        case LinkKind::midi:
        {
            if (const auto* channel = mixer.findChannel (link.destination.channel))
            {
                // The whole MIDI setting is copied and only its source emptied, so the channel's
                // other MIDI settings are handed back unchanged.
                auto midi = channel->midi;
                midi.source = {};
                removed = mixer.setMidi (link.destination.channel, midi);
            }
            break;
        }
        default:
            break;
    }

    if (! removed)
        reportStatus ("Legatura nu a putut fi stearsa.");

    // Runs after a refusal as well, so the wires show what the mixer still holds.
    refresh();
}

//==============================================================================
void RoutingView::levelChanged()
{
    auto& selection = canvas->selectedLink;
    if (! selection.has_value() || selection->kind != LinkKind::send)
        return;

    // A plain value the running plan ramps to: no rebuild.
    const auto value = (float) levelSlider.getValue();
    // Kept in the selected link because no refresh follows; without it, a later
    // updateSelectionInfo() would put the slider back to the old level.
    selection->levelDb = value;
    mixer.setSendGainDb (selection->source.channel, selection->sendId, value);
}

void RoutingView::activeClicked()
{
    const auto& selection = canvas->selectedLink;
    if (! selection.has_value() || selection->kind != LinkKind::send)
        return;

    // The channel and send are looked up by id on each click, so no pointer has to survive a
    // change to the mixer. If either is gone nothing is written, and the refresh below clears the
    // selection. The switch is a single atomic flag, and no plan rebuild is requested.
    if (auto* channel = mixer.findChannel (selection->source.channel))
        for (auto& send : channel->sends)
            if (send.id == selection->sendId)
                send.rt->enabled.store (activeButton.getToggleState(), std::memory_order_relaxed);

    refresh();
}

//==============================================================================
void RoutingView::paint (juce::Graphics& g)
{
    const auto w = getWidth();
    const auto h = getHeight();
    g.fillAll (Palette::well);

    const auto top = std::min (h, headerHeight);
    const auto inner = std::max (w - 2 * margin, 0);
    // On a narrow panel the left caption takes its width first: 150 pixels inside the margins give
    // 80 to the sources and 70 to the destinations.
    const auto sourcesWidth = std::min (inner, 80);
    const auto destinationsWidth = std::min (inner - sourcesWidth, 90);

    g.setFont (juce::Font (11.0f, juce::Font::bold));
    g.setColour (Palette::textDim);
    g.drawText ("SURSE", margin, 0, sourcesWidth, top, juce::Justification::centredLeft, false);
    g.drawText ("DESTINATII", margin + inner - destinationsWidth, 0, destinationsWidth, top,
                juce::Justification::centredRight, false);

    // The legend sits centred between the captions and shows as many kinds as fit.
    const auto between = inner - sourcesWidth - destinationsWidth;
    // Six kinds at 86 pixels each make 516. From here on left is the width still free: with 300
    // pixels three entries fit, and the remaining 42 end the loop.
    auto left = std::min (between, 516);
    auto x = margin + sourcesWidth + (between - left) / 2;
    g.setFont (juce::Font (11.0f));
    // Steps through the LinkKind values 0 to 5, so a new kind needs both this limit and the 516
    // above raised.
    for (int k = 0; k <= 5 && left >= 86; ++k)
    {
        const auto kind = (LinkKind) k;
        g.setColour (linkKindColour (kind));
        // Each entry is a 16 pixel swatch inside the first 22 pixels, then 64 pixels of text, 86
        // in total.
        g.fillRoundedRectangle ((float) x + 3.0f, (float) (top - 3) * 0.5f, 16.0f, 3.0f, 1.5f);
        g.setColour (Palette::textDim);
        g.drawText (linkKindName (kind), x + 22, 0, 64, top, juce::Justification::centredLeft, false);
        x += 86;
        left -= 86;
    }

    const auto bar = std::min (h, barHeight);
    g.setColour (Palette::panelDark);
    g.fillRect (0, h - bar, w, bar);
    g.setColour (Palette::outline);
    g.fillRect (0, h - bar, w, 1);
}

void RoutingView::resized()
{
    const auto w = getWidth();
    const auto h = getHeight();
    const auto top = std::min (h, headerHeight);
    // When height runs short the header is served first, then the bar, then the viewport: 50
    // pixels give 34, 16 and 0.
    const auto bar = std::min (h - top, barHeight);
    const auto middle = h - top - bar;

    const auto y = top + middle + 7;
    const auto controlHeight = std::max (bar - 14, 0);
    auto room = std::max (w - 2 * margin, 0);
    // Takes width off the right end of the free room and returns the left edge of the piece taken.
    // The width must not exceed room, hence the std::min before each call.
    const auto takeRight = [&] (int width) { room -= width; return margin + room; };

    // Controls are placed from the right edge inwards, and a hidden one leaves no gap. In a panel
    // 436 pixels wide room starts at 400; the delete button lands at x = 344, and 318 remain after
    // the gap.
    if (deleteButton.isVisible())
    {
        const auto width = std::min (room, 74);
        deleteButton.setBounds (takeRight (width), y, width, controlHeight);
        room -= std::min (room, 8);
    }
    if (activeButton.isVisible())
    {
        const auto width = std::min (room, 64);
        activeButton.setBounds (takeRight (width), y, width, controlHeight);
        room -= std::min (room, 8);
    }
    if (levelSlider.isVisible())
    {
        // Half the free room, held between 180 and 340, but never more than there is. With 246
        // pixels left, half is 123, so the slider takes 180 and the text gets 54 after the gap.
        const auto width = std::min (room, juce::jlimit (180, 340, room / 2));
        levelSlider.setBounds (takeRight (width), y, width, controlHeight);
        room -= std::min (room, 12);
    }
    infoLabel.setBounds (margin, y, room, controlHeight);

    const juce::Rectangle<int> viewportBounds (0, top, w, middle);
    // updateSelectionInfo() calls resized() on every selection change, so the canvas is laid out
    // again only when the viewport really changed. The bounds are set first because layoutCanvas()
    // reads them.
    if (viewport.getBounds() != viewportBounds)
    {
        viewport.setBounds (viewportBounds);
        layoutCanvas();
    }
}

} // namespace kestrava
