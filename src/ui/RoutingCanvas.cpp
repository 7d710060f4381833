/*
 * Draws the routing as boxes joined by wires and turns mouse and key input into changes of the
 * mixer or the plug-in host. A press on a source box starts a drag, mouseDrag tracks the
 * destination under the pointer, and mouseUp hands the pair to dropOn, which settles the kind of
 * link and ends in connectLink. That call changes the routing and has the view refresh, which
 * refills the node and wire lists, so references and indices into them must not be kept across it.
 * The selection is therefore held as a copy of a link and matched against the wires by comparison.
 */
#include "ui/RoutingCanvas.h"

#include "mixer/Mixer.h"
#include "plugins/PluginHost.h"
#include "ui/Palette.h"

#include <algorithm>
#include <cmath>

namespace kestrava
{

namespace
{
    // Boxes 30 high at a pitch of 36 leave a gap of 6 between rows; the vertical drop tolerance
    // depends on that gap.
    constexpr int boxHeight = 30;
    constexpr int rowPitch = 36;
    constexpr int columnMargin = 18;
    /** How far beside a destination box a drop still counts as on it. */
    constexpr int dropToleranceX = 10;
    // Half the gap between rows, so the grown areas of two neighbours meet without overlapping:
    // the first box spans 10 to 40 and takes drops from 7 to 43, the second from 43 to 79.
    constexpr int dropToleranceY = 3;

    juce::String menuTextFor (LinkKind kind)
    {
        switch (kind)
        {
            case LinkKind::hardwareInput: return "Intrare hardware";
            case LinkKind::mainOutput:    return "Iesire principala (inlocuieste destinatia curenta)";
            case LinkKind::send:          return "Send (cu nivel propriu)";
            case LinkKind::sidechain:     return "Sidechain";
            case LinkKind::auxOutput:     return "Iesire auxiliara de plugin";
            case LinkKind::midi:          return "MIDI (iesirea MIDI a sursei catre destinatie)";
            default:                      return {};
        }
    }

    juce::String badgeFor (EndpointKind kind)
    {
        switch (kind)
        {
            case EndpointKind::hardwareInput:  return "IN";
            case EndpointKind::hardwareOutput: return "OUT";
            case EndpointKind::channel:        return "CH";
            case EndpointKind::sidechainInput: return "SC";
            case EndpointKind::auxOutput:      return "AUX";
            default:                           return {};
        }
    }

    juce::Point<float> firstPointOf (const juce::Path& path)
    {
        // A wire's path opens with startNewSubPath, whose point the iterator gives as x1, y1. An
        // empty path yields the origin.
        juce::Path::Iterator it (path);
        return it.next() ? juce::Point<float> (it.x1, it.y1) : juce::Point<float>();
    }

    /** A wire's end: the last point of its cubic, which is where its path ends. */
    juce::Point<float> lastPointOf (const juce::Path& path)
    {
        juce::Point<float> last;
        juce::Path::Iterator it (path);
        while (it.next())
        {
            // Each element type keeps its end point in a different pair of coordinates: a cubic's
            // x1, y1 and x2, y2 are control points, and its end is x3, y3.
            switch (it.elementType)
            {
                case juce::Path::Iterator::startNewSubPath:
                case juce::Path::Iterator::lineTo:        last = { it.x1, it.y1 }; break;
                case juce::Path::Iterator::quadraticTo:   last = { it.x2, it.y2 }; break;
                case juce::Path::Iterator::cubicTo:       last = { it.x3, it.y3 }; break;
                case juce::Path::Iterator::closePath:
                default:                                  break;
            }
        }
        return last;
    }
}

juce::Path makeWirePath (juce::Point<float> start, juce::Point<float> end)
{
    // The control points lie level with their ends, which makes the curve leave and enter
    // horizontally. Ends 400 apart put them 180 out; ends 60 apart would give 27, so the minimum
    // of 50 keeps a visible bend, also when the end lies left of the start during a drag.
    const auto dx = std::max (0.45f * std::abs (end.x - start.x), 50.0f);
    juce::Path path;
    path.startNewSubPath (start);
    path.cubicTo (start.x + dx, start.y, end.x - dx, end.y, end.x, end.y);
    return path;
}

//==============================================================================
RoutingView::Canvas::Canvas (RoutingView& owner)
    : view (owner)
{
    // Without this the canvas could not take the focus in mouseDown, and Delete would not reach
    // keyPressed.
    setWantsKeyboardFocus (true);
}

RoutingView::Canvas::~Canvas() = default;

void RoutingView::Canvas::layoutNodes()
{
    const auto width = getWidth();
    // A third of the width within limits: 600 gives 200, 1200 gives 300 rather than 400, and below
    // 450 the column stays at 150.
    const auto column = juce::jlimit (150, 300, width / 3);

    for (size_t i = 0; i < sources.size(); ++i)
        sources[i].bounds = { columnMargin, 10 + rowPitch * (int) i, column, boxHeight };
    for (size_t i = 0; i < destinations.size(); ++i)
        destinations[i].bounds = { width - column - columnMargin, 10 + rowPitch * (int) i, column, boxHeight };

    for (auto& wire : wires)
    {
        // Cleared before the ends are looked up, so that a wire whose box has gone does not keep
        // its former path. Such wires stay in the list but are skipped by drawing and hit testing.
        wire.path.clear();
        const auto from = std::find_if (sources.begin(), sources.end(),
                                        [&wire] (const Node& n) { return n.endpoint == wire.link.source; });
        const auto to = std::find_if (destinations.begin(), destinations.end(),
                                      [&wire] (const Node& n) { return n.endpoint == wire.link.destination; });
        if (from == sources.end() || to == destinations.end())
            continue;

        // Wires of different kinds between the same boxes lie side by side.
        const auto offset = ((float) (int) wire.link.kind - 2.5f) * 3.0f;
        const auto& a = from->bounds;
        const auto& b = to->bounds;
        // Kind values 0 to 5 shift the wire by -7.5 to 7.5 pixels from the middle in steps of 3,
        // which stays within a box 30 high. Two sends between the same channels share one kind and
        // so lie exactly on each other.
        const juce::Point<float> start ((float) a.getRight(), (float) (a.getY() + a.getHeight() / 2) + offset);
        const juce::Point<float> end ((float) b.getX(), (float) (b.getY() + b.getHeight() / 2) + offset);
        wire.path = makeWirePath (start, end);
    }

    repaint();
}

void RoutingView::Canvas::selectLink (std::optional<RoutingLink> link)
{
    // The selection is set before the view updates its bottom bar, which reads it. Being a copy of
    // the link, it outlives a rebuild of the wires; std::nullopt clears it.
    selectedLink = std::move (link);
    view.updateSelectionInfo();
    repaint();
}

bool RoutingView::Canvas::isSelected (const Wire& wire) const noexcept
{
    // Compared by connection rather than by address, so a wire rebuilt by a refresh is still the
    // selected one even if its send level has changed.
    return selectedLink.has_value() && wire.link.isSameConnection (*selectedLink);
}

std::vector<LinkKind> RoutingView::Canvas::possibleLinkKinds (const RoutingEndpoint& source,
                                                              const RoutingEndpoint& destination) const
{
    std::vector<LinkKind> kinds;
    // Walks the kinds by number, which also fixes their order in the drop menu. A kind numbered
    // above 5 would not be offered unless this bound is raised.
    for (int k = 0; k <= 5; ++k)
        if (view.model.canConnect (source, destination, (LinkKind) k))
            kinds.push_back ((LinkKind) k);
    return kinds;
}

bool RoutingView::Canvas::makeLink (Mixer& mixer, PluginHost& host, const RoutingEndpoint& source,
                                    const RoutingEndpoint& destination, LinkKind kind)
{
    switch (kind)
    {
        case LinkKind::hardwareInput:
        {
            // Loopback has no input index, so the endpoint's index and stereo flag are ignored and
            // a fixed stereo input starting at 0 is used.
            const auto input = source.loopback ? ChannelInput { InputType::loopback, 0, true }
                                               : ChannelInput { InputType::hardware, source.index, source.stereo };
            return mixer.setInput (destination.channel, input);
        }
        case LinkKind::mainOutput:
        {
            // The unused half of ChannelOutput is filled with a neutral value: a hardware output
            // carries a first output index and an empty channel, a channel output carries index 0
            // and the channel's id.
            const auto output = destination.kind == EndpointKind::hardwareOutput
                                    ? ChannelOutput { OutputType::hardware, destination.index, {} }
                                    : ChannelOutput { OutputType::channel, 0, destination.channel };
            return mixer.setOutput (source.channel, output);
        }
        case LinkKind::send:
            // addSend returns an id rather than a bool; 0 counts as a refusal.
            return mixer.addSend (source.channel, destination.channel) != 0;
        case LinkKind::sidechain:
            return host.setSidechain (destination.slot, source.channel);
        case LinkKind::auxOutput:
            return host.setAuxRoute (source.slot, source.auxIndex, destination.channel);
        case LinkKind::midi:
        {
            // Connecting a MIDI link leaves the channel's own MIDI switch as it is.
            const auto* channel = mixer.findChannel (destination.channel);
            if (channel == nullptr)
                return false;
            // setMidi takes the whole MIDI setting, so the current one is copied and just its
            // source replaced. Building a new one here would reset the channel's other MIDI
            // settings.
            auto midi = channel->midi;
            midi.source = source.channel;
            return mixer.setMidi (destination.channel, midi);
        }
        default:
            return false;
    }
}

void RoutingView::Canvas::connectLink (const RoutingEndpoint& source, const RoutingEndpoint& destination, LinkKind kind)
{
    // The model is asked again although dropOn has already filtered the kinds: a choice from the
    // drop menu arrives later, when the mixer may have changed. If it says no, makeLink is not
    // called.
    const auto made = view.model.canConnect (source, destination, kind)
                      && makeLink (view.mixer, view.pluginHost, source, destination, kind);

    if (! made)
    {
        view.reportStatus ("Legatura " + source.name + " -> " + destination.name + " a fost refuzata.");
        return;
    }

    // Has to come before the search below, since the new link has no wire until the lists are
    // refilled.
    view.refresh();

    // The last match is the newest: for a send, the one just made beside older ones.
    std::optional<RoutingLink> newest;
    // Compares kind and ends instead of using isSameConnection, because that also needs the send's
    // id, which makeLink does not hand back.
    for (const auto& wire : wires)
        if (wire.link.kind == kind && wire.link.source == source && wire.link.destination == destination)
            newest = wire.link;
    // If no wire matched, newest is empty and this clears the selection.
    selectLink (newest);
}

//==============================================================================
const RoutingView::Canvas::Wire* RoutingView::Canvas::wireAt (juce::Point<float> point) const
{
    // The bounds test is a cheap filter before the costly stroking. Its margin of 6 is half the
    // 12-pixel stroke, so a nearly level wire can still be hit up to 6 pixels off its line.
    const auto hits = [point] (const Wire& wire)
    {
        if (wire.path.isEmpty() || ! wire.path.getBounds().expanded (6.0f).contains (point))
            return false;
        juce::Path outline;
        juce::PathStrokeType (12.0f).createStrokedPath (outline, wire.path);
        return outline.contains (point);
    };

    for (const auto& wire : wires)
        if (isSelected (wire) && hits (wire))
            return &wire;
    // Backwards, because paint draws later wires over earlier ones and the click should go to the
    // one on top. The returned pointer points into wires and holds until that list is refilled.
    for (auto it = wires.rbegin(); it != wires.rend(); ++it)
        if (! isSelected (*it) && hits (*it))
            return &*it;
    return nullptr;
}

void RoutingView::Canvas::mouseDown (const juce::MouseEvent& e)
{
    // Needed for Delete and Backspace to arrive in keyPressed after a click.
    grabKeyboardFocus();
    const auto* hit = wireAt (e.position);

    if (e.mods.isPopupMenu())
    {
        if (hit != nullptr)
        {
            // The menu's delete command acts on the selection, so the wire under the pointer must
            // be selected before the menu opens. A right click that misses the wires leaves the
            // selection alone, and neither case starts a drag.
            selectLink (hit->link);
            showWireMenu();
        }
        return;
    }

    const auto point = e.getPosition();
    // Boxes are tested before the wire hit is used, since they are painted over the wires.
    // Starting a drag leaves the selection as it was.
    for (size_t i = 0; i < sources.size(); ++i)
    {
        if (sources[i].bounds.contains (point))
        {
            dragSource = (int) i;
            dragPosition = e.position;
            hoveredDestination = -1;
            hoveredDestinationFits = false;
            repaint();
            return;
        }
    }

    // A left click that misses both source boxes and wires clears the selection.
    selectLink (hit != nullptr ? std::optional<RoutingLink> (hit->link) : std::nullopt);
}

void RoutingView::Canvas::showWireMenu()
{
    juce::PopupMenu menu;
    menu.addItem (1, "Sterge legatura");
    // The callback runs after this method has returned, and the canvas may be gone by then, which
    // the SafePointer shows as null. Dismissing the menu gives 0 and deletes nothing.
    menu.showMenuAsync (juce::PopupMenu::Options().withMousePosition(),
                        [safe = juce::Component::SafePointer<Canvas> (this)] (int result)
                        {
                            if (result == 1 && safe != nullptr)
                                safe->view.deleteSelectedLink();
                        });
}

void RoutingView::Canvas::mouseDrag (const juce::MouseEvent& e)
{
    // The press did not start on a source box, so there is no link to pull.
    if (dragSource < 0)
        return;

    dragPosition = e.position;
    hoveredDestination = -1;
    hoveredDestinationFits = false;

    const auto point = e.getPosition();
    for (size_t i = 0; i < destinations.size(); ++i)
    {
        const auto area = destinations[i].bounds.expanded (dropToleranceX, dropToleranceY);
        if (area.contains (point))
        {
            hoveredDestination = (int) i;
            // The model is asked during the drag so that paint can show whether a drop here would
            // be accepted; one possible kind is enough.
            hoveredDestinationFits = ! possibleLinkKinds (sources[(size_t) dragSource].endpoint,
                                                          destinations[i].endpoint).empty();
            break;
        }
    }

    // A destination may lie outside the visible part, so the viewport scrolls while the pointer is
    // within 24 pixels of its edge, by at most 8 pixels a call. It expects the position in its own
    // coordinates, hence the conversion.
    if (auto* viewport = findParentComponentOfClass<juce::Viewport>())
    {
        const auto inViewport = viewport->getLocalPoint (this, point);
        viewport->autoScroll (inViewport.x, inViewport.y, 24, 8);
    }

    repaint();
}

void RoutingView::Canvas::mouseUp (const juce::MouseEvent&)
{
    if (dragSource < 0)
        return;

    // The drag state is saved and reset before the drop is handled, because a connection refills
    // the lists and the old indices must not be left standing. A release away from the destination
    // boxes gives -1 and just cancels the drag.
    const auto from = dragSource;
    const auto to = hoveredDestination;
    dragSource = -1;
    hoveredDestination = -1;
    hoveredDestinationFits = false;
    repaint();

    if (to >= 0)
        dropOn (sources[(size_t) from].endpoint, destinations[(size_t) to].endpoint);
}

void RoutingView::Canvas::dropOn (const RoutingEndpoint& sourceToCopy, const RoutingEndpoint& destinationToCopy)
{
    // Copies: the lists are rebuilt by the refresh that a connection ends in.
    const auto source = sourceToCopy;
    const auto destination = destinationToCopy;
    const auto kinds = possibleLinkKinds (source, destination);

    if (kinds.empty())
    {
        view.reportStatus ("Legatura " + source.name + " -> " + destination.name
                           + " nu este posibila: tipurile nu se potrivesc sau s-ar crea o bucla.");
        return;
    }

    // With a single possible kind there is nothing to ask, so the link is made at once.
    if (kinds.size() == 1)
    {
        connectLink (source, destination, kinds.front());
        return;
    }

    juce::PopupMenu menu;
    menu.addSectionHeader (source.name + " -> " + destination.name);
    // Item ids start at 1 because a dismissed menu returns 0: picking the second item returns 2
    // and connects kinds[1].
    for (size_t i = 0; i < kinds.size(); ++i)
        menu.addItem ((int) i + 1, menuTextFor (kinds[i]));

    // The ends and the kinds are captured by value, since the locals of this call no longer exist
    // when the choice arrives.
    menu.showMenuAsync (juce::PopupMenu::Options().withMousePosition(),
                        [safe = juce::Component::SafePointer<Canvas> (this), source, destination, kinds] (int result)
                        {
                            if (result >= 1 && result <= (int) kinds.size() && safe != nullptr)
                                safe->connectLink (source, destination, kinds[(size_t) result - 1]);
                        });
}

bool RoutingView::Canvas::keyPressed (const juce::KeyPress& key)
{
    const auto code = key.getKeyCode();
    const auto mods = key.getModifiers();
    // Combinations with Shift, Command or Alt, and the bare keys while nothing is selected, return
    // false so that they can be handled elsewhere.
    if ((code == juce::KeyPress::deleteKey || code == juce::KeyPress::backspaceKey)
        && ! mods.isShiftDown() && ! mods.isCommandDown() && ! mods.isAltDown() && selectedLink.has_value())
    {
        view.deleteSelectedLink();
        return true;
    }
    return false;
}

//==============================================================================
void RoutingView::Canvas::paint (juce::Graphics& g)
{
    // Only what meets the area being repainted is drawn: a large mixer has far more wires
    // and boxes than the viewport shows.
    const auto clip = g.getClipBounds().toFloat();
    const auto visible = [&clip] (const juce::Rectangle<float>& area) { return clip.intersects (area); };

    // The margin of 5 covers what is painted outside the path's own bounds: 4 pixels of the 8-wide
    // glow and the 3.5-pixel radius of the end dots. The selected wire waits for the second pass
    // so that it lies on top.
    for (const auto& wire : wires)
        if (! isSelected (wire) && visible (wire.path.getBounds().expanded (5.0f)))
            drawLink (g, wire, false);
    for (const auto& wire : wires)
        if (isSelected (wire) && visible (wire.path.getBounds().expanded (5.0f)))
            drawLink (g, wire, true);

    if (dragSource >= 0 && dragSource < (int) sources.size())
    {
        const auto& a = sources[(size_t) dragSource].bounds;
        const juce::Point<float> start ((float) a.getRight(), (float) (a.getY() + a.getHeight() / 2));
        auto end = dragPosition;
        auto colour = Palette::textDim;
        if (hoveredDestination >= 0 && hoveredDestination < (int) destinations.size())
        {
            // Over a destination the wire snaps to the middle of the box's left edge, where
            // drawNode puts the port, and its colour tells whether a drop would fit.
            const auto& b = destinations[(size_t) hoveredDestination].bounds;
            end = { (float) b.getX(), (float) (b.getY() + b.getHeight() / 2) };
            colour = hoveredDestinationFits ? Palette::text : Palette::red;
        }

        juce::Path dashed;
        const float dashes[] = { 6.0f, 5.0f };
        juce::PathStrokeType (2.0f).createDashedStroke (dashed, makeWirePath (start, end), dashes, 2);
        g.setColour (colour);
        g.fillPath (dashed);
    }

    // Drawn after the wires so that the ports cover their ends. The margin of 6 takes in the port,
    // which reaches 5.5 pixels beyond the box.
    for (size_t i = 0; i < sources.size(); ++i)
        if (visible (sources[i].bounds.toFloat().expanded (6.0f)))
            drawNode (g, sources[i], true, (int) i == dragSource, false);
    for (size_t i = 0; i < destinations.size(); ++i)
    {
        if (! visible (destinations[i].bounds.toFloat().expanded (6.0f)))
            continue;
        const auto hovered = (int) i == hoveredDestination;
        drawNode (g, destinations[i], false, hovered && hoveredDestinationFits, hovered && ! hoveredDestinationFits);
    }
}

void RoutingView::Canvas::drawLink (juce::Graphics& g, const Wire& wire, bool selected) const
{
    if (wire.path.isEmpty())
        return;

    // Sends are the one kind whose enabled flag affects drawing; a disabled one is drawn at 89 of
    // 255, about 35 % opacity.
    const auto dimmed = wire.link.kind == LinkKind::send && ! wire.link.enabled;
    auto colour = linkKindColour (wire.link.kind);
    if (dimmed)
        colour = colour.withAlpha ((juce::uint8) 89);

    const auto stroke = [&g, &wire] (float width)
    {
        g.strokePath (wire.path, juce::PathStrokeType (width, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    };

    if (selected)
    {
        // A wide stroke at a quarter of the opacity forms the glow, and the narrower one goes over
        // it in the full link colour.
        g.setColour (colour.withAlpha ((juce::uint8) 64));
        stroke (8.0f);
        g.setColour (colour);
        stroke (3.0f);
    }
    else
    {
        // With a selection the other wires recede; a disabled send is already dim.
        if (selectedLink.has_value() && ! dimmed)
            colour = colour.withAlpha ((juce::uint8) 140);
        g.setColour (colour);
        stroke (2.0f);
    }

    // The dots take the colour set for the last stroke, so they are dimmed together with their
    // wire.
    const auto start = firstPointOf (wire.path);
    const auto end = lastPointOf (wire.path);
    g.fillEllipse (start.x - 3.5f, start.y - 3.5f, 7.0f, 7.0f);
    g.fillEllipse (end.x - 3.5f, end.y - 3.5f, 7.0f, 7.0f);
}

void RoutingView::Canvas::drawNode (juce::Graphics& g, const Node& node, bool isSource, bool highlighted, bool invalid) const
{
    const auto& bounds = node.bounds;
    const auto body = juce::Rectangle<float> ((float) bounds.getX() + 0.5f, (float) bounds.getY() + 0.5f,
                                              std::max (0.0f, (float) bounds.getWidth() - 1.0f),
                                              std::max (0.0f, (float) bounds.getHeight() - 1.0f));
    g.setColour (highlighted ? Palette::control.brighter (0.12f) : Palette::panel);
    g.fillRoundedRectangle (body, 6.0f);

    g.setColour (invalid ? Palette::red : highlighted ? Palette::accent : Palette::outline);
    g.drawRoundedRectangle (body, 6.0f, highlighted || invalid ? 1.6f : 1.0f);

    // The badge is cut off the outer side first, and the name gets what remains: a box 150 wide
    // has 130 inside its margins, 34 for the badge and 96 for the name.
    auto text = bounds.reduced (10, 0);
    const auto badgeWidth = std::min (34, text.getWidth());
    const auto badge = isSource ? text.removeFromLeft (badgeWidth) : text.removeFromRight (badgeWidth);
    const auto justification = isSource ? juce::Justification::centredLeft : juce::Justification::centredRight;

    g.setFont (juce::Font (10.0f, juce::Font::bold));
    g.setColour (Palette::textDim);
    g.drawText (badgeFor (node.endpoint.kind), badge, justification, false);

    g.setFont (juce::Font (13.0f));
    g.setColour (Palette::text);
    g.drawFittedText (node.endpoint.name, text, justification, 1, 0.75f);

    // The port sits on the edge that faces the other column, half of it outside the box.
    const juce::Point<float> port ((float) (isSource ? bounds.getRight() : bounds.getX()),
                                   (float) (bounds.getY() + bounds.getHeight() / 2));
    g.setColour (Palette::well);
    g.fillEllipse (port.x - 5.5f, port.y - 5.5f, 11.0f, 11.0f);
    g.setColour (highlighted ? Palette::accent : Palette::textDim);
    g.drawEllipse (port.x - 4.5f, port.y - 4.5f, 9.0f, 9.0f, 1.5f);
}

} // namespace kestrava
