#pragma once

#include "ui/RoutingView.h"

#include <optional>
#include <vector>

namespace kestrava
{

/** The wire shape from a source port to a destination port: one cubic curve leaving and
    entering horizontally. */
juce::Path makeWirePath (juce::Point<float> start, juce::Point<float> end);

/** The routing view's drawing and mouse surface: sources as boxes on the left, destinations
    on the right, links as wires between them. A drag from a source box onto a destination box
    makes a link (asking which kind when several fit); a click selects a wire; Delete,
    Backspace or the wire's right-click menu removes it through the view. The view fills the
    lists on every refresh. Message thread only.
*/
class RoutingView::Canvas final : public juce::Component
{
public:
    struct Node
    {
        RoutingEndpoint endpoint;
        juce::Rectangle<int> bounds;
    };

    struct Wire
    {
        RoutingLink link;
        /** Empty when either end has no box: then it is neither drawn nor hit. */
        juce::Path path;
    };

    explicit Canvas (RoutingView& owner);
    ~Canvas() override;

    /** Places the boxes in two columns and rebuilds every wire's path, then repaints. */
    void layoutNodes();

    /** Stores the selection (nothing clears it) and updates the view's bottom bar. */
    void selectLink (std::optional<RoutingLink> link);

    /** The kinds, in order, that the model would accept between these two ends. */
    std::vector<LinkKind> possibleLinkKinds (const RoutingEndpoint& source, const RoutingEndpoint& destination) const;

    /** Makes one link through the mixer or the plug-in host, then refreshes the view and
        selects the new wire; a refusal goes to the view's onStatus. */
    void connectLink (const RoutingEndpoint& source, const RoutingEndpoint& destination, LinkKind kind);

    /** The mixer or plug-in host call behind connectLink, made without asking the model first;
        true when they took the link. The ends must be of the kinds this kind of link joins. */
    static bool makeLink (Mixer& mixer, PluginHost& host, const RoutingEndpoint& source,
                          const RoutingEndpoint& destination, LinkKind kind);

    void drawLink (juce::Graphics& g, const Wire& wire, bool selected) const;
    void drawNode (juce::Graphics& g, const Node& node, bool isSource, bool highlighted, bool invalid) const;

    /** The asynchronous right-click menu of the selected wire. */
    void showWireMenu();

    bool isSelected (const Wire& wire) const noexcept;

    void mouseDown (const juce::MouseEvent& e) override;
    void mouseDrag (const juce::MouseEvent& e) override;
    void mouseUp (const juce::MouseEvent& e) override;
    void paint (juce::Graphics& g) override;
    bool keyPressed (const juce::KeyPress& key) override;

    // Filled by the view on every refresh; the view and the bottom bar read them.
    std::optional<RoutingLink> selectedLink;
    RoutingView& view;
    std::vector<Node> sources;
    std::vector<Node> destinations;
    std::vector<Wire> wires;
    /** Index into sources of the box a drag started on; -1 while no drag runs. */
    int dragSource = -1;
    /** Index into destinations of the box under the dragging pointer, -1 for none. */
    int hoveredDestination = -1;
    bool hoveredDestinationFits = false;
    juce::Point<float> dragPosition;

private:
    /** The wire under a point, the selected ones first, then the others from the top down. */
    const Wire* wireAt (juce::Point<float> point) const;
    void dropOn (const RoutingEndpoint& source, const RoutingEndpoint& destination);

    JUCE_DECLARE_NON_COPYABLE (Canvas)
};

} // namespace kestrava
