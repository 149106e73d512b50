/*
 * Checks the text, details and JSON form that events take from the model. Each test puts the model
 * into the state an event reports, builds the event and hands it to the service, then compares the
 * results. The order matters because an event reads its previous and current values from the
 * instance, scope or packet it is given. Expected details are mostly taken from the model objects'
 * own toJson, so they follow changes to that form, while the short texts are spelled out in full.
 */
#include "event/Event.h"

#include <regex>

#include "core/Terminology.h"
#include "model/ModelFixture.h"
#include "model/Threshold.h"

namespace qv2::test {
namespace {

using event::Event;

// Builds one scope in the segment named Studio, with one device and one instance on port 1. The
// texts rely on both scope and instance having number 0.
class EventTest : public ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        resetTerminology();
        // Segment 7 is the last argument of the scope made next, which is how "Studio" gets into
        // the scope texts and into segmentName.
        current().getSegment(7)->name = "Studio";
        scope = current().getScope(model::Scope(&cache(), 2, 1, 0, 0xFFFF, 0, 7));
        device = current().getDevice(identity(1), false);
        instance = current().getInstance(device, 1, scope, false);
        instance->address = "10.0.0.1";
        // Events that building the model may have raised are dropped, so a test starts with just
        // its own.
        service->events.clear();
    }
    // Handed to the service as the model does, so that the details are built.
    Event* add(Event* e)
    {
        // The pointer goes to the service, and the tests go on reading the event through it
        // without ever deleting it.
        service->addEvent(e, false);
        return e;
    }

    model::Scope* scope = nullptr;
    model::Device* device = nullptr;
    model::Instance* instance = nullptr;
    // How event texts name the instance: its number, then its address, clock identity and port,
    // the port padded to five digits (1 becomes 00001).
    const std::string I = "#0 (10.0.0.1, 001b21fffe000001:00001)";
};

// The unit follows the magnitude, and the three decimals are cut off, not rounded: 1234567 ns
// gives 1.234 ms, though 1.234567 would round to 1.235. INT64_MAX prints as a dash. INT64_MIN is
// an ordinary value here, but it has no positive counterpart in 64 bits, so its sign cannot simply
// be flipped.
TEST(EventTexts, FormatDuration)
{
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0 ns"},           {999, "999 ns"},          {1000, "1.000 us"},        {-12345, "-12.345 us"},
        {1234567, "1.234 ms"}, {2000001, "2.000 ms"},    {1000000000, "1.000 s"},   {1005000000, "1.005 s"},
        {-2000000000, "-2.000 s"}, {INT64_MAX, "-"},     {INT64_MIN, "-9223372036.854 s"},
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(event::formatDuration(value), text) << value;
    EXPECT_STREQ(event::eventKindDisplayName(14), "Metric Threshold Exceeded");
    // Numbers outside the known range give "Invalid" rather than reading past the names.
    EXPECT_STREQ(event::eventKindDisplayName(16), "Invalid");
    EXPECT_STREQ(event::eventSeverityName(-1), "Invalid");
    EXPECT_STREQ(event::metricDisplayName(8), "Capture Time Offset");
}

TEST_F(EventTest, TestAndCaptureEvents)
{
    // An event with nothing attached: port 0xFFFF means that there is no port, so the JSON form
    // has no "port" key.
    Event* test = add(new Event(EventKind::testEvent, EventSeverity::info, nullptr, nullptr, nullptr, 0xFFFF, nullptr));
    const nlohmann::json json = test->toJson(-1);
    EXPECT_EQ(json["event"], "Test Event");
    EXPECT_EQ(json["severity"], "Info");
    EXPECT_EQ(json["brief"], "Test Event");
    // Absent parts are left out of the JSON form, not written as null. The same goes for _index
    // when toJson gets -1; the call with 3 below includes it.
    for (const char* key : {"_index", "packet", "scope", "device", "port", "instance", "threshold", "details",
                            "_dashcamFile"})
        EXPECT_FALSE(json.contains(key)) << key;
    // regex_match must cover the whole string, so the time stamp has exactly nine fraction digits
    // and no zone suffix.
    EXPECT_TRUE(std::regex_match(json["timestamp"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9})")));
    EXPECT_EQ(json["time"]["seconds"], test->seconds);
    EXPECT_EQ(test->toJson(3)["_index"], 3);

    // Kind 1 is a start and kind 2 a stop. The first number of the info selects the wording for an
    // interface, a remote server or a file. When a remote capture stops, the flag decides between
    // "lost" (true) and "closed" (false). An unknown source such as 5 gives an empty text.
    const struct {
        std::int32_t kind;
        event::CaptureInfo info;
        const char* brief;
    } captures[] = {
        {1, {0, "eth0", true}, "Live capture on interface eth0 started"},
        {1, {1, "host:32676", true}, "Connection to remote capture server host:32676 established"},
        {1, {2, "a.pcap", true}, "Capture file a.pcap is being imported"},
        {2, {0, "eth0", false}, "Live capture on interface eth0 stopped"},
        {2, {1, "host:32676", true}, "Connection to remote capture server host:32676 lost"},
        {2, {1, "host:32676", false}, "Connection to remote capture server host:32676 closed"},
        {2, {2, "a.pcap", false}, "Capture file a.pcap closed"},
        {2, {5, "x", false}, ""},
    };
    for (const auto& c : captures) {
        Event* e = add(new Event(c.kind, EventSeverity::info, nullptr, c.info));
        EXPECT_EQ(e->brief, c.brief);
        EXPECT_TRUE(e->details.is_null());
    }
    // Ids increase by one per composed event, alarm parts included.
    Event alarmPart(EventKind::customAlarmTriggered);
    // The eight captures above took the ids test->id + 1 to + 8, so this one gets + 9 although it
    // is never handed to the service. A new row in the table changes this number.
    EXPECT_EQ(alarmPart.id, test->id + 9);
    // An event built from its kind alone has no severity yet, which reads as "Invalid".
    EXPECT_EQ(alarmPart.field("severity"), "Invalid");
}

TEST_F(EventTest, DetectionEvents)
{
    Event* e = add(new Event(EventKind::scopeDetected, EventSeverity::info, nullptr, scope, nullptr, 0xFFFF, nullptr));
    EXPECT_EQ(e->brief, "New PTP scope (Studio, PTPv2, IPv4, Domain: 0, VLAN: none, ID: #0) detected");
    EXPECT_EQ(e->details, scope->toJson(-1, false));
    EXPECT_EQ(e->details["segmentName"], "Studio");
    // In the JSON form the details are a string holding dumped JSON, not a nested object. Readers
    // must parse it a second time.
    EXPECT_EQ(e->toJson(-1)["details"], e->details.dump());
    EXPECT_EQ(e->toJson(-1)["scope"], 0);

    e = add(new Event(EventKind::deviceDetected, EventSeverity::info, nullptr, nullptr, device, 0xFFFF, nullptr));
    EXPECT_EQ(e->brief, "New PTP device (001b21fffe000001) detected");
    EXPECT_EQ(e->details, device->toJson(-1, false));
    EXPECT_FALSE(e->details.contains("_links"));

    // The text pads the port to five digits, while the field stays the number 7. A detected port
    // has no details of its own.
    e = add(new Event(EventKind::portDetected, EventSeverity::info, nullptr, nullptr, device, 7, nullptr));
    EXPECT_EQ(e->brief, "New PTP port (00007) at device 001b21fffe000001 detected");
    EXPECT_EQ(e->field("port"), 7);
    EXPECT_TRUE(e->details.is_null());
    // Port 0xFFFE is shown as "?" in both the text and the JSON form, unlike 0xFFFF, which leaves
    // the port out.
    e = add(new Event(EventKind::portDetected, EventSeverity::info, nullptr, nullptr, device, 0xFFFE, nullptr));
    EXPECT_EQ(e->brief, "New PTP port (?) at device 001b21fffe000001 detected");
    EXPECT_EQ(e->toJson(-1)["port"], "?");

    e = add(new Event(EventKind::instanceDetected, EventSeverity::info, nullptr, scope, device, 1, instance));
    EXPECT_EQ(e->brief, "New PTP instance running in scope #0 (Studio) on 001b21fffe000001:00001 detected");
    // The details are the instance's own JSON with "scope" set to the full scope object, so a
    // reader needs no second lookup.
    nlohmann::json expected = instance->toJson(-1, false);
    expected["scope"] = scope->toJson(-1, false);
    EXPECT_EQ(e->details, expected);
    EXPECT_EQ(e->details["portID"], 1);
    EXPECT_EQ(e->details["vlanID"], "none");
    EXPECT_FALSE(e->details.contains("device"));
}

TEST_F(EventTest, StateAndQualityChanges)
{
    // Both states must be set before the event is built, since the text takes "from" and "to" from
    // the instance.
    instance->previousState = PortState::master;
    instance->portState = PortState::slave;
    Event* e = add(new Event(EventKind::portStateChanged, EventSeverity::info, nullptr, scope, device, 1, instance));
    EXPECT_EQ(e->brief, "PTP instance " + I + " state changed from timeTransmitter to timeReceiver");
    EXPECT_EQ(e->details["state"], "timeReceiver");
    EXPECT_EQ(e->details["scope"]["id"], 0);

    // The leading 1 marks the quality as valid; the other values follow in the order in which the
    // text below lists them.
    const ClockQuality q{1, 128, 6, 0x21, 20061, 128, device->clockIdentity};
    instance->localQuality = q;
    e = add(new Event(EventKind::localQualityChanged, EventSeverity::info, nullptr, scope, device, 1, instance));
    // The previous quality was never set and counts as invalid, so the text lists the whole new
    // quality instead of single changes.
    EXPECT_EQ(e->brief, "PTP instance " + I +
                            " local quality changed (P1: 128, CC: 6, CA: 0x21, CV: 20061, P2: 128, ID: 001b21fffe000001)");
    EXPECT_EQ(e->details["before"], nlohmann::json({{"valid", false}}));
    EXPECT_EQ(e->details["after"], q.toJson());
    // The diff is a JSON Patch: applied to "before" it must give exactly "after".
    EXPECT_EQ(nlohmann::json(e->details["before"]).patch(e->details["diff"]), q.toJson());

    // Here both sides are valid and only the clock class differs, so the text shrinks to "CC:
    // 6->7" and the patch to a single replace operation.
    instance->previousGrandmasterQuality = q;
    instance->grandmasterQuality = q;
    instance->grandmasterQuality.clockClass = 7;
    e = add(new Event(EventKind::grandmasterQualityChanged, EventSeverity::info, nullptr, scope, device, 1, instance));
    EXPECT_EQ(e->brief, "PTP instance " + I + " grandmaster quality changed (CC: 6->7)");
    EXPECT_EQ(e->details["diff"],
              nlohmann::json::parse(R"([{"op":"replace","path":"/clockClass","value":7}])"));
}

TEST_F(EventTest, GrandmasterChangeoverDetails)
{
    // Each side reads "address (clock identity)" whenever a port of that clock is known in
    // the scope, whether the scope recorded the port (traffic) or only the identity (a
    // management answer); a clock without a known port shows its identity, no clock "none".
    const std::string full = "10.0.0.1 (001b21fffe000001)";
    const std::string stranger = "001b21fffe000009";
    // One changeover: identity and port of the old and the new grandmaster, and the text expected.
    // A null port with a known identity is the case where the scope knows only the identity.
    struct Row {
        ClockIdentity previous;
        model::Instance* previousPort;
        ClockIdentity next;
        model::Instance* nextPort;
        std::string text;
    };
    const ClockIdentity own = device->clockIdentity, other = identity(9).clockIdentity, none{};
    // The second and third rows differ only in whether the new port is recorded, yet expect the
    // same text. The address must then be found through the identity.
    const Row rows[] = {
        {other, nullptr, own, instance, "from " + stranger + " to " + full},
        {none, nullptr, own, instance, "from none to " + full},
        {none, nullptr, own, nullptr, "from none to " + full},
        {own, nullptr, none, nullptr, "from " + full + " to none"},
        {own, instance, none, nullptr, "from " + full + " to none"},
        {own, nullptr, other, nullptr, "from " + full + " to " + stranger},
        {other, nullptr, none, nullptr, "from " + stranger + " to none"},
    };
    scope->grandmasterKnown = true;
    for (const Row& row : rows) {
        // All four fields are set for every row. Otherwise the port left from the second row would
        // hide the lookup that the third is there to test.
        scope->previousGrandmasterIdentity = row.previous;
        scope->previousGrandmasterInstance = row.previousPort;
        scope->grandmasterIdentity = row.next;
        scope->grandmasterInstance = row.nextPort;
        Event* e = add(new Event(EventKind::grandmasterChangeover, EventSeverity::info, nullptr, scope, nullptr,
                                 0xFFFF, nullptr));
        EXPECT_EQ(e->brief, "Grandmaster in scope #0 (Studio) changed " + row.text);
        // Expected details for one side: the instance's JSON for the clock with a known port, the
        // bare identity as a string for the stranger, and null for no clock.
        const auto side = [&](const ClockIdentity& id) {
            return id == own ? instance->toJson(-1, false)
                   : id == other ? nlohmann::json(stranger)
                                 : nlohmann::json();
        };
        EXPECT_EQ(e->details["before"], side(row.previous)) << row.text;
        EXPECT_EQ(e->details["after"], side(row.next)) << row.text;
    }
}

TEST_F(EventTest, SequenceAndThresholdEvents)
{
    Packet* sync = packet({.sequenceId = 7});
    current().addPacket(sync);
    // The last id seen comes from the instance and the new one from the packet, which gives 5-->7.
    instance->sequenceIdSync = 5;
    Event* e = add(new Event(EventKind::uncontinuousSequenceID, EventSeverity::warning, sync, scope, device, 1,
                             instance));
    EXPECT_EQ(e->brief, "Sequence ID within Sync Message from PTP instance " + I + " is uncontinuous (5-->7)");
    EXPECT_EQ(e->details["before"], 5);
    EXPECT_EQ(e->details["after"], 7);
    // The packet as the API lists it.
    EXPECT_EQ(e->details["packet"], sync->toSummaryJson(-1));
    EXPECT_EQ(e->details["packet"]["id"], sync->id);
    EXPECT_FALSE(e->details["packet"].contains("_index"));
    EXPECT_EQ(e->details["instance"], instance->toJson(-1, false));
    EXPECT_EQ(e->details["scope"], scope->toJson(-1, false));
    EXPECT_EQ(e->toJson(-1)["severity"], "Warning");

    Packet* management = packet({.messageType = 0xD, .sequenceId = 3});
    current().addPacket(management);
    e = add(new Event(EventKind::uncontinuousSequenceID, EventSeverity::warning, management, nullptr, nullptr, 0xFFFF,
                      instance));
    // For a management message there is no earlier id to show, so the left of the arrow stays
    // empty and "before" is absent. The instance alone is enough to name the sender, as scope and
    // device are null here.
    EXPECT_EQ(e->brief, "Sequence ID within Management Message from PTP instance " + I + " is uncontinuous (-->3)");
    EXPECT_FALSE(e->details.contains("before"));

    const stats::Threshold limit(Metric::cto, EventSeverity::warning, 100, {});
    chargeMemory(sizeof(model::Sample));
    instance->series[Metric::cto].push_back({1700000000, -1500});
    // Text and values come from the sample in the instance's series, and the severity from the
    // threshold. The magnitude counts: -1500 ns exceeds a limit of 100 ns because 1500 > 100.
    e = add(new Event(EventKind::metricThresholdExceeded, instance, limit));
    EXPECT_EQ(e->brief, "Capture Time Offset of PTP instance " + I + " exceeds threshold (|1.500 us| > 100 ns)");
    EXPECT_EQ(e->severity, EventSeverity::warning);
    // Unlike the text, which shows the magnitude, the details keep the sign in both the raw value
    // and the display form.
    EXPECT_EQ(e->details, (nlohmann::json{{"metric", "cto"},
                                          {"threshold", 100},
                                          {"instance", instance->toJson(-1, false)},
                                          {"value", -1500},
                                          {"display", "-1.500 us"}}));
    const nlohmann::json json = e->toJson(-1);
    // The event name in the JSON form starts with the metric's name, in place of the generic
    // "Metric Threshold Exceeded".
    EXPECT_EQ(json["event"], "Capture Time Offset Threshold Exceeded");
    EXPECT_EQ(json["threshold"], limit.toJson(-1));
    EXPECT_EQ(json["details"].get<std::string>(), e->details.dump());

    // The kind alone selects the wording: the sample is still -1500 here, and the event does not
    // compare it again. A return to normal has severity info, whatever the threshold says.
    e = add(new Event(EventKind::metricNormalized, instance, limit));
    EXPECT_EQ(e->brief,
              "Capture Time Offset of PTP instance " + I + " no longer exceeds threshold (|1.500 us| <= 100 ns)");
    EXPECT_EQ(e->severity, EventSeverity::info);
    EXPECT_EQ(e->field("event"), "Capture Time Offset Normalized");

    // An alarm's own text and details; details with invalid UTF-8 still make JSON text.
    e = add(new Event(EventKind::customAlarmTriggered, EventSeverity::error, "Alarm \xff fired",
                      nlohmann::json{{"value", "\xff"}}, scope));
    EXPECT_EQ(e->brief, "Alarm \xff fired");
    // The library's dump throws on invalid UTF-8 by default, so the JSON form must already have
    // the bad byte of the brief replaced, though the brief itself keeps it.
    EXPECT_NO_THROW((void)e->toJson(-1).dump());
    // The byte 0xFF becomes EF BF BD, the UTF-8 form of the replacement character U+FFFD.
    EXPECT_EQ(e->field("details"), "{\"value\":\"\xEF\xBF\xBD\"}");

    // Its clearing: the alarm's text and details as given, an empty text as it is.
    const struct {
        std::string text;
        nlohmann::json details;
    } cleared[] = {
        {"Alarm over", nlohmann::json{{"value", 3}}},
        {"", nlohmann::json()},
    };
    for (const auto& c : cleared) {
        e = add(new Event(EventKind::customAlarmCleared, EventSeverity::info, c.text, c.details, scope));
        EXPECT_EQ(e->brief, c.text);
        EXPECT_EQ(e->details, c.details);
        const nlohmann::json json = e->toJson(-1);
        EXPECT_EQ(json["event"], "Custom Alarm Cleared");
        EXPECT_EQ(json["severity"], "Info");
        EXPECT_EQ(json["scope"], 0);
        // Null details leave the key out, so it is expected for the first row and not for the
        // second.
        EXPECT_EQ(json.contains("details"), !c.details.is_null());
    }
}

} // namespace
} // namespace qv2::test
