#include "plugins/PluginScanWorker.h"

#include "TestPlugins.h"

#include <gtest/gtest.h>

namespace kestrava
{

TEST (PluginScanWorker, answersEveryRequestWithAKestravaScanDocument)
{
    PluginScanWorker worker;
    const auto bundle = test::testPluginBundle ("KestravaTest").getFullPathName();

    struct Case { const char* name; juce::String request; int descriptions; };
    const Case cases[] = {
        { "a plug-in file", "VST3\n" + bundle, 1 },
        { "a format the child does not know", "LADSPA\n" + bundle, 0 },
        { "format names compare exactly", "vst3\n" + bundle, 0 },
        { "no line feed", "VST3", 0 },
        { "a file that is not there", "VST3\n/nonexistent/Nothing.vst3", 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto reply = worker.examine (c.request);
        EXPECT_TRUE (reply.startsWith ("<?xml"));
        const auto xml = juce::parseXML (reply);
        ASSERT_NE (xml, nullptr);
        EXPECT_EQ (xml->getTagName(), "KESTRAVA_SCAN");
        ASSERT_EQ (xml->getNumChildElements(), c.descriptions);

        if (c.descriptions > 0)
        {
            juce::PluginDescription description;
            ASSERT_TRUE (description.loadFromXml (*xml->getChildElement (0)));
            EXPECT_EQ (description.name, "Kestrava Test");
            EXPECT_EQ (description.fileOrIdentifier, bundle);
            EXPECT_EQ (description.pluginFormatName, "VST3");
        }
    }
}

TEST (PluginScanWorker, recognisesTheSwitchTheCoordinatorPasses)
{
    EXPECT_TRUE (PluginScanWorker::isScanCommandLine ("--kestravapluginscan:p12ab"));
    EXPECT_TRUE (PluginScanWorker::isScanCommandLine ("/x/Kestrava --kestravapluginscan:p1"));
    EXPECT_FALSE (PluginScanWorker::isScanCommandLine ("kestravapluginscan"));
    EXPECT_FALSE (PluginScanWorker::isScanCommandLine ("/home/me/Set.kestrava"));
}

} // namespace kestrava
