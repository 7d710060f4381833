/*
 * Converts document values in both directions and checks the results: JSON values to numbers,
 * flags and texts, gains to stored decibels, byte blocks to state texts, and plug-in descriptions
 * to and from XML. The JSON inputs go through parseJson first, so the readers meet the var types
 * that parsed text really produces. Most tests walk a table of cases, and SCOPED_TRACE names the
 * row in a failure. The gain and state conversions are also run there and back, because a value
 * that changed on the way would alter a document at each save.
 */
#include "session/DocumentValues.h"

#include "session/JsonFormat.h"

#include <gtest/gtest.h>

#include <optional>

namespace kestrava
{

namespace
{
    // parseJson refuses a bare value at the top level, so "140" is parsed as "[140]" and element 0
    // is returned. EXPECT is used because ASSERT can only stand in a function that returns void.
    juce::var jsonValue (const std::string& text)
    {
        const auto wrapped = "[" + text + "]";
        juce::var result;
        EXPECT_TRUE (parseJson (wrapped.data(), wrapped.size(), result)) << text;
        return result[0];
    }
}

TEST (DocumentValues, readsEveryNumberThroughOneReaderThatDropsWhatDoesNotFit)
{
    struct Case
    {
        const char* json;
        // In both columns nullopt means that the reader has to report the value as absent.
        std::optional<double> number;
        std::optional<int> integer;
    };
    // The integer column drops the fraction, so -3.75 gives -3, and ends at the limits of a 32-bit
    // int: 2147483647 is kept and 2147483648 is absent, although the number column holds both.
    const Case cases[] = {
        { "140", 140.0, 140 },
        { "-3.75", -3.75, -3 },
        { "\"140\"", 140.0, 140 },       // a text converts as juce::var converts it
        { "true", 1.0, 1 },
        { "null", std::nullopt, std::nullopt },
        { "\"nan\"", std::nullopt, std::nullopt },
        { "\"inf\"", std::nullopt, std::nullopt },
        { "1e999", std::nullopt, std::nullopt },
        { "-1e999", std::nullopt, std::nullopt },
        { "1e300", 1.0e300, std::nullopt },
        { "2147483647", 2147483647.0, 2147483647 },
        { "2147483648", 2147483648.0, std::nullopt },
        { "-2147483648", -2147483648.0, (int) -2147483648LL },
        { "-2147483649", -2147483649.0, std::nullopt },
        { "123456789012345678901234567890", 1.2345678901234568e29, std::nullopt },
        { "[]", 0.0, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.json);
        const auto value = jsonValue (c.json);
        EXPECT_EQ (DocumentValues::readNumber (value), c.number);
        EXPECT_EQ (DocumentValues::readInt (value), c.integer);
    }

    // A second argument is the fallback for a void or non-finite value. A value that can be read
    // wins over it, so 0 gives false even with a fallback of true.
    EXPECT_EQ (DocumentValues::readInt (juce::var(), 7), 7);
    EXPECT_EQ (DocumentValues::readNumber (jsonValue ("1e999"), 120.0), 120.0);
    EXPECT_TRUE (DocumentValues::readBool (juce::var(), true));
    EXPECT_FALSE (DocumentValues::readBool (jsonValue ("0"), true));
    EXPECT_TRUE (DocumentValues::readText (jsonValue ("{\"a\": 1}")).isEmpty());
    EXPECT_EQ (DocumentValues::readText (jsonValue ("12")), "12");
}

TEST (DocumentValues, storesGainsByTheDbRule)
{
    struct Case
    {
        float gain;
        double stored;
    };
    // The floor of -100 dB stands for silence and takes zero, negative gains and 0.00001, which is
    // exactly -100 dB. A gain of 1.1e-5 lies just above it and keeps its own value, about -99.17
    // dB.
    const Case cases[] = {
        { 0.0f, -100.0 },
        { 0.00001f, -100.0 },
        { 0.5f, -6.020600318908691 },
        { 1.0f, 0.0 },
        { 2.0f, 6.020600318908691 },
        { 1.1e-5f, (double) (20.0f * std::log10 (1.1e-5f)) },
        { -1.0f, -100.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.gain);
        EXPECT_EQ (DocumentValues::gainToStoredDb (c.gain), c.stored);
    }
    EXPECT_EQ (DocumentValues::gainToStoredDb (std::numeric_limits<float>::quiet_NaN()), -100.0);

    juce::Array<juce::var> values;
    // The decibels are worked out in float and then widened, which is why the text ends in
    // 0318908691; the same sum in double would start with -6.0205999.
    values.add (DocumentValues::gainToStoredDb (0.5f));
    EXPECT_EQ (formatJson (values).toStdString(), "[\n  -6.020600318908691\n]");
}

TEST (DocumentValues, aStoredGainReadsBackToAGainThatStoresTheSameValue)
{
    // Every gain the fader or a setter can produce, and then some: the document must not drift
    // however often it is saved and opened.
    juce::Random random (99);
    int checked = 0;
    for (int i = 0; i < 200000; ++i)
    {
        // The first 10600 gains climb from -100 dB to 5.99 dB in steps of 0.01 dB, with i = 10000
        // at 0 dB. The rest are random, up to about 1.99, from a fixed seed so that a failure
        // repeats.
        const auto gain = i < 10600 ? std::pow (10.0f, (-100.0f + (float) i * 0.01f) * 0.05f)
                                    : 0.00001f + random.nextFloat() * 1.99f;
        const auto stored = DocumentValues::gainToStoredDb (gain);
        // Values at the floor or above the cap cannot return to their own gain: the floor reads
        // back as 0 and anything over 6 dB reads back as 6 dB.
        if (stored > 6.0 || stored <= -100.0)
            continue;
        const auto back = DocumentValues::storedDbToGain (stored);
        // The gain itself may move by one part in 100000, but the stored value must be identical,
        // or a second save would write a different number.
        ASSERT_EQ (DocumentValues::gainToStoredDb (back), stored) << "gain " << gain;
        ASSERT_LE (std::abs (back - gain), gain * 1.0e-5f);
        ++checked;
    }
    // Shows that the skip above has not quietly removed most of the gains.
    EXPECT_GT (checked, 190000);

    EXPECT_EQ (DocumentValues::storedDbToGain (-100.0), 0.0f);
    EXPECT_EQ (DocumentValues::storedDbToGain (-150.0), 0.0f);
    EXPECT_EQ (DocumentValues::storedDbToGain (0.0), 1.0f);
    EXPECT_EQ (DocumentValues::storedDbToGain (12.0), DocumentValues::storedDbToGain (6.0)) << "the setters' +6 dB cap";
    EXPECT_NEAR (DocumentValues::storedDbToGain (-6.020600318908691), 0.5f, 1e-7f);
}

TEST (DocumentValues, acceptsOnlyStateTextsWhoseCountMatchesTheirCharacters)
{
    juce::MemoryBlock bytes;
    // Appends the first byte of i in memory, on a little-endian machine its low byte, so the block
    // runs from 0 to 255 and starts again.
    for (int i = 0; i < 1000; ++i)
        bytes.append (&i, 1);
    const auto good = DocumentValues::encodeState (bytes);

    juce::MemoryBlock three;
    three.append ("abc", 3);

    struct Case
    {
        const char* name;
        juce::String text;
        bool decodes;
    };
    // The count before the dot has to agree with the characters after it, in both directions:
    // "10.AAAA" promises more than it carries, and one extra "A" after a correct text is also
    // refused.
    const Case cases[] = {
        { "empty state", "0.", true },
        { "a thousand bytes", good, true },
        { "three bytes", DocumentValues::encodeState (three), true },
        { "negative count", "-1.", false },
        { "negative count with data", "-1.AAAA", false },
        { "two billion, no data", "2000000000.", false },
        { "count larger than the data", "10.AAAA", false },
        { "data longer than the count", DocumentValues::encodeState (three) + "A", false },
        { "a character outside the alphabet", "3.Y/Ef", false },
        { "white space inside", "3.Y E", false },
        { "no dot", "3", false },
        { "no count", ".AAAA", false },
        { "a sign", "+3.Y.Ef", false },
        { "a count too long to be real", "99999999999999999999.", false },
        { "not a state at all", "hello", false },
        { "empty text", "", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::MemoryBlock decoded;
        EXPECT_EQ (DocumentValues::decodeState (c.text, decoded), c.decodes);
    }

    juce::MemoryBlock decoded;
    ASSERT_TRUE (DocumentValues::decodeState (good, decoded));
    EXPECT_EQ (decoded, bytes);
    // The block still holds the thousand bytes from the decode above, so a size of 0 proves that
    // an empty state replaces old content.
    ASSERT_TRUE (DocumentValues::decodeState ("0.", decoded));
    EXPECT_EQ (decoded.getSize(), 0u);
    EXPECT_EQ (DocumentValues::encodeState ({}), "0.");
}

TEST (DocumentValues, readsPluginDescriptionsAndRefusesWhatWouldRecurse)
{
    juce::PluginDescription original;
    original.name = "ZamComp";
    original.pluginFormatName = "VST3";
    original.fileOrIdentifier = "/usr/lib/vst3/ZamComp.vst3";
    original.uniqueId = 1234;
    const auto text = original.createXml()->toString();
    ASSERT_TRUE (text.contains ("\r\n")) << "JUCE's default format";

    juce::PluginDescription read;
    ASSERT_TRUE (DocumentValues::parseDescription (text, read));
    EXPECT_TRUE (read.isDuplicateOf (original));

    // A recursive XML parser would go one call deeper for each of these tags, so the text must be
    // refused without being followed down.
    const auto deep = juce::String::repeatedString ("<a>", 100000);
    // A valid description padded with spaces past the limit, so that its length is the only ground
    // for refusing it.
    juce::String longText = text;
    longText << juce::String::repeatedString (" ", DocumentValues::maxDescriptionLength);

    struct Case
    {
        const char* name;
        juce::String text;
    };
    const Case cases[] = {
        { "not XML", "Kestrava" },
        { "another element", "<THING name=\"x\"/>" },
        { "deeply nested", deep },
        { "a document type", "<!DOCTYPE PLUGIN [<!ENTITY a \"aaaa\">]><PLUGIN name=\"&a;\"/>" },
        { "too long", longText },
        { "empty", {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::PluginDescription description;
        EXPECT_FALSE (DocumentValues::parseDescription (c.text, description));
    }
}

} // namespace kestrava
