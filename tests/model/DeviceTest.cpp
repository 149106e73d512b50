#include "model/Device.h"

#include "ModelFixture.h"
#include "model/Instance.h"
#include "model/Vendor.h"

namespace qv2::test {
namespace {

using model::Device;
using model::DeviceType;

TEST(ParseClockIdentity, Forms)
{
    const ClockIdentity id{0x00, 0x1b, 0x21, 0xff, 0xfe, 0x4a, 0x5c, 0x10};
    const struct {
        const char* text;
        bool parses;
    } cases[] = {
        {"001b21fffe4a5c10", true},
        {"00:1B:21:FF:FE:4A:5C:10", true},
        {"0x00-1b-21-ff-fe-4a-5c-10", true},
        {"0x001b21fffe4a5c10", true},
        {"001b21fffe4a5c1", false},   // 15 digits
        {"001b21fffe4a5c1g", false},  // a letter that is no hex digit
        {"0X001b21fffe4a5c10", false}, // capital X is not the prefix
    };
    for (const auto& c : cases)
        EXPECT_EQ(model::parseClockIdentity(c.text), c.parses ? id : ClockIdentity{}) << c.text;
}

TEST_F(ModelTest, DeviceVendorFromOui)
{
    Device* intel = current().getDevice({{0x00, 0x1B, 0x21, 0xFF, 0xFE, 1, 2, 3}, 1}, false);
    EXPECT_EQ(intel->field("vendor"), "Intel");
    Device* unknown = current().getDevice({{0xF2, 0xAB, 0xCD, 0xFF, 0xFE, 1, 2, 3}, 1}, false);
    EXPECT_EQ(unknown->vendor, "0xf2abcd_Unknown");
    EXPECT_EQ(unknown->field("_links")["vendorImage"], "/img/vendors/unknown.png");

    // The own probe: bytes 3-4 0x29 0x03 and a port above 0xFF7E.
    Device* probe = current().getDevice({{0x00, 0x1B, 0x21, 0x29, 0x03, 0, 0, 9}, 0xFF7F}, false);
    EXPECT_TRUE(probe->isProbe);
    EXPECT_EQ(probe->vendor, "Zelmar");
    EXPECT_EQ(probe->vendorImage, "/img/vendors/quorvane.png");
    EXPECT_EQ(probe->field("type"), "PTP Quorvane");
    EXPECT_FALSE(current().getDevice({{0x00, 0x1B, 0x21, 0x29, 0x03, 0, 0, 8}, 0xFF7E}, false)->isProbe);

    // A store entry gets no "_Unknown" form.
    Device stored(&cache(), nlohmann::json{{"clockID", "f2abcdfffe010203"}});
    EXPECT_EQ(stored.vendor, "");
}

TEST_F(ModelTest, AlternateVendorAndAliases)
{
    Device* d = current().getDevice(identity(1), false);
    d->setAlternateVendor("intel networks"); // same first four letters: an alias
    EXPECT_EQ(d->alternateVendor, "");
    EXPECT_TRUE(cache().findVendor("intel networks"));
    EXPECT_EQ(cache().findVendor("intel networks")->name, "Intel");
    d->setAlternateVendor("Meinberg");
    EXPECT_EQ(d->alternateVendor, "Meinberg");
    EXPECT_EQ(d->field("alternateVendor"), "Meinberg");

    // A custom vendor named by one of a built-in record's aliases shows its name and image.
    cache().loadVendors(nlohmann::json::array());
    d->setCustomVendor("QZL");
    EXPECT_EQ(d->field("custom/vendor"), "Zelmar");
    EXPECT_EQ(d->field("_links")["vendorImage"], "/img/vendors/zelmar.png");
}

TEST_F(ModelTest, DeviceTypeDerivation)
{
    struct Port {
        std::int32_t state;
        bool ownGrandmaster;
    };
    const struct {
        std::vector<Port> ports;
        std::int32_t expected;
    } cases[] = {
        {{}, DeviceType::unknown},
        {{{PortState::master, true}}, DeviceType::grandmasterClock},
        {{{PortState::slave, false}}, DeviceType::receiverClock},
        {{{PortState::master, true}, {PortState::slave, false}}, DeviceType::boundaryClock},
        {{{PortState::master, false}}, DeviceType::boundaryClock}, // a master relaying another grandmaster
        {{{PortState::passive, false}}, DeviceType::grandmasterClock}, // passive without links
        {{{PortState::monitor, false}}, DeviceType::managementNode},
        {{{PortState::clientServer, true}}, DeviceType::boundaryClock},
        {{{PortState::listening, false}, {PortState::notEvaluated, false}}, DeviceType::unknown},
    };
    std::uint8_t n = 10;
    for (const auto& c : cases) {
        Device* d = current().getDevice(identity(n++), false);
        std::uint16_t port = 1;
        for (const Port& p : c.ports) {
            model::Instance* instance = current().getInstance(d, port++, nullptr, false);
            instance->portState = p.state;
            instance->grandmaster = p.ownGrandmaster ? instance : nullptr;
        }
        EXPECT_EQ(d->deriveType(), c.expected) << static_cast<int>(n);
    }

    // Sticky: once a grandmaster, later only a receiver: an Ordinary Clock from then on.
    Device* d = current().getDevice(identity(99), false);
    model::Instance* port = current().getInstance(d, 1, nullptr, false);
    port->grandmaster = port;
    port->setPortState(PortState::master, false, false, 0);
    EXPECT_EQ(d->deriveType(), DeviceType::grandmasterClock);
    port->grandmaster = nullptr;
    port->setPortState(PortState::slave, false, false, 0);
    EXPECT_EQ(d->deriveType(), DeviceType::ordinaryClock);
    // Type 3 learned from a clock description does not decide; a custom type wins.
    d->setType(DeviceType::ordinaryClock);
    port->portState = PortState::slave;
    EXPECT_EQ(d->deriveType(), DeviceType::ordinaryClock);
    d->setCustomType(DeviceType::grandmasterClock);
    EXPECT_EQ(d->deriveType(), DeviceType::grandmasterClock);

    // A transparent clock asks its ports for Enabled, unless their state came from outside.
    Device* tc = current().getDevice(identity(100), false);
    model::Instance* a = current().getInstance(tc, 1, nullptr, false);
    model::Instance* b = current().getInstance(tc, 2, nullptr, false);
    b->portState = PortState::slave;
    b->evidence.word = model::Evidence::Word::record;
    tc->setType(DeviceType::transparentClock);
    EXPECT_EQ(a->portState, PortState::enabled);
    EXPECT_EQ(b->portState, PortState::slave);
}

TEST_F(ModelTest, StickyFlagsFollowEveryPortStateChange)
{
    struct Step {
        std::int32_t state;
        bool ownGrandmaster;
    };
    const struct {
        std::vector<Step> steps;
        std::int32_t expected;
    } cases[] = {
        {{{PortState::master, true}, {PortState::slave, false}}, DeviceType::ordinaryClock},
        {{{PortState::slave, false}, {PortState::master, true}}, DeviceType::ordinaryClock},
        {{{PortState::passive, false}, {PortState::slave, false}, {PortState::disabled, false}},
         DeviceType::ordinaryClock},
        {{{PortState::server, true}, {PortState::listening, false}, {PortState::client, false}},
         DeviceType::ordinaryClock},
        // A port relaying another clock's grandmaster marks nothing that outlasts it.
        {{{PortState::master, false}, {PortState::slave, false}}, DeviceType::receiverClock},
        {{{PortState::clientServer, false}, {PortState::listening, false}}, DeviceType::unknown},
        {{{PortState::master, true}, {PortState::listening, false}}, DeviceType::unknown},
        {{{PortState::monitor, false}, {PortState::listening, false}}, DeviceType::managementNode},
        {{{PortState::monitor, false}, {PortState::slave, false}}, DeviceType::receiverClock},
    };
    std::uint8_t n = 10;
    for (const auto& c : cases) {
        // The same steps twice: one device looked at after every step (a live run watched
        // through the API), one only at the end (a file import).
        Device* watched = current().getDevice(identity(n++), false);
        Device* imported = current().getDevice(identity(n++), false);
        for (Device* d : {watched, imported}) {
            model::Instance* port = current().getInstance(d, 1, nullptr, false);
            for (const Step& step : c.steps) {
                port->grandmaster = step.ownGrandmaster ? port : nullptr;
                port->setPortState(step.state, false, false, 0);
                if (d == watched)
                    (void)d->deriveType();
            }
        }
        EXPECT_EQ(watched->deriveType(), c.expected) << static_cast<int>(n);
        EXPECT_EQ(imported->deriveType(), c.expected) << static_cast<int>(n);
    }

    // A subordinate's ports and flags count for its chief.
    Device* chief = current().getDevice(identity(1), false);
    Device* box = current().getDevice(identity(2), false);
    ASSERT_TRUE(box->attachToChief(chief));
    model::Instance* port = current().getInstance(box, 1, nullptr, false);
    port->grandmaster = port;
    port->setPortState(PortState::master, false, false, 0);
    port->setPortState(PortState::slave, false, false, 0);
    EXPECT_EQ(chief->deriveType(), DeviceType::ordinaryClock);
    EXPECT_EQ(box->deriveType(), DeviceType::ordinaryClock);
    EXPECT_FALSE(chief->everServed); // the flags stay with the device whose port it was
}

TEST_F(ModelTest, ImportAndWatchedLiveRunGiveTheSameTypes)
{
    // Clock B announces itself as grandmaster, then A answers B's delay request: B has
    // served and now receives.
    const ClockIdentity a{0x02, 0x51, 0x00, 0xFF, 0xFE, 0x00, 0x00, 0x0A};
    const ClockIdentity b{0x02, 0x51, 0x00, 0xFF, 0xFE, 0x00, 0x00, 0x0B};
    // A frame whose body holds identity and a 16-bit number at offset.
    const auto frame = [](const FrameSpec& spec, std::size_t offset, const ClockIdentity& identity,
                          std::uint16_t number) {
        std::vector<std::uint8_t> bytes = buildFrame(spec);
        const std::size_t at = bytes.size() - ptpPart(spec).size() + 34 + offset;
        std::copy(identity.begin(), identity.end(), bytes.begin() + static_cast<long>(at));
        put16(bytes, at + 8, number);
        return bytes;
    };
    const std::vector<std::uint8_t> frames[] = {
        // grandmasterIdentity B, stepsRemoved 0
        frame({.wire = Wire::l2, .messageType = 0xB, .clockIdentity = b}, 19, b, 0),
        // requestingPortIdentity B:1
        frame({.wire = Wire::l2, .messageType = 0x9, .sequenceId = 1, .clockIdentity = a}, 10, b, 1),
    };
    std::string types[2];
    for (const bool watched : {false, true}) {
        TearDown();
        SetUp();
        for (const auto& bytes : frames) {
            pcap_pkthdr header{};
            header.ts.tv_sec = 1700000000;
            header.caplen = header.len = static_cast<std::uint32_t>(bytes.size());
            auto* p = new Packet("eth0", 0xFFFF, header, bytes.data(), 0);
            p->id = static_cast<std::int64_t>(Packet::assignId());
            current().processPacket(p);
            // The API reading every device after every frame.
            if (watched)
                for (Device* device : current().devices.items())
                    (void)device->field("type");
        }
        Device* clock = current().findDevice(b);
        ASSERT_TRUE(clock);
        ASSERT_EQ(clock->instances.size(), 1u);
        EXPECT_EQ(clock->instances[0]->portState, PortState::slave);
        types[watched] = clock->field("type");
    }
    EXPECT_EQ(types[0], "Ordinary Clock");
    EXPECT_EQ(types[1], types[0]);
}

TEST_F(ModelTest, ChiefLinksNeverFormACycle)
{
    Device* a = current().getDevice(identity(1), false);
    Device* b = current().getDevice(identity(2), false);
    Device* c = current().getDevice(identity(3), false);
    EXPECT_FALSE(a->attachToChief(a));
    EXPECT_TRUE(b->attachToChief(a));
    EXPECT_TRUE(c->attachToChief(b));
    EXPECT_FALSE(a->attachToChief(c)); // a -> c -> b -> a would never end
    EXPECT_EQ(a->chiefDevice, nullptr);
    // A subordinate derives its type from its chief, which sees the subordinates' ports.
    model::Instance* port = current().getInstance(b, 1, nullptr, false);
    port->portState = PortState::slave;
    EXPECT_EQ(a->deriveType(), DeviceType::receiverClock);
    EXPECT_EQ(b->field("chief"), a->id);
    EXPECT_EQ(a->field("subordinates"), nlohmann::json::array({b->id}));
    // Moving to another chief leaves the old one's list.
    Device* d = current().getDevice(identity(4), false);
    EXPECT_TRUE(b->attachToChief(d));
    EXPECT_TRUE(a->subordinateDevices.empty());
    // Links set by hand into a loop still end the walk.
    c->chiefDevice = a;
    a->chiefDevice = c;
    (void)a->deriveType();
    a->chiefDevice = nullptr;
}

// "subordinates" of a chief lists, in list order, the devices of "current" that name it as
// their custom chief, as customisations change and devices come and go.
TEST_F(ModelTest, CustomSubordinatesFollowCustomisationsAndDevices)
{
    using model::Scope;
    Scope* scope = current().getScope(Scope(&cache(), 2, 1, 0, 0xFFFF, 0, 0xFFFF));
    Device* a = current().getDevice(identity(1), false);
    Device* b = current().getDevice(identity(2), false);
    Device* c = current().getDevice(identity(3), false);
    const auto subordinates = [](Device* d) { return d->field("subordinates"); };
    const auto ids = [](std::initializer_list<Device*> list) {
        nlohmann::json array = nlohmann::json::array();
        for (Device* d : list)
            array.push_back(d->id);
        return array;
    };

    c->applyCustom({{"chief", a->id}});
    EXPECT_EQ(subordinates(a), ids({c}));
    EXPECT_TRUE(a->hasCustomSubordinates);
    b->applyCustom({{"chief", a->id}});  // customised later, listed before c
    EXPECT_EQ(subordinates(a), ids({b, c}));
    c->applyCustom({{"chief", b->id}});
    EXPECT_EQ(subordinates(a), ids({b}));
    EXPECT_EQ(subordinates(b), ids({c}));
    a->applyCustom({{"chief", a->id}});  // naming itself: not its own subordinate
    EXPECT_EQ(subordinates(a), ids({b}));
    a->applyCustom(nlohmann::json::object());
    // The linked subordinates show when no device names it.
    b->applyCustom(nlohmann::json::object());
    EXPECT_TRUE(b->attachToChief(a));
    EXPECT_EQ(subordinates(a), ids({b}));
    EXPECT_FALSE(a->hasCustomSubordinates);

    // A device from "cache" brings its custom chief along.
    Device* twin = cache().getDevice(identity(4), false);
    twin->applyCustom({{"chief", b->id}});
    Device* d = current().getDevice(identity(4), false);
    EXPECT_EQ(d->customChiefId(), b->id);
    EXPECT_EQ(subordinates(b), ids({c, d}));
    // A device that goes leaves the list; a chief that goes has no custom subordinates.
    current().getInstance(c, 1, scope, false);
    current().getInstance(b, 1, current().getScope(Scope(&cache(), 2, 1, 1, 0xFFFF, 0, 0xFFFF)), false);
    const std::int64_t chief = b->id;
    ASSERT_TRUE(current().removeScope(static_cast<std::uint64_t>(scope->id)));  // c goes
    EXPECT_EQ(subordinates(b), ids({d}));
    ASSERT_TRUE(current().removeScope(static_cast<std::uint64_t>(current().scopes[0]->id)));  // b goes
    EXPECT_TRUE(d->field("chief").is_null());
    EXPECT_EQ(d->customChiefId(), chief);
    for (Device* left : current().devices.items())
        EXPECT_EQ(left->field("subordinates"), nlohmann::json::array()) << left->id;
}

TEST_F(ModelTest, DeviceCustomisationAndJson)
{
    Device* d = current().getDevice(identity(1), false);
    d->applyCustom({{"type", "Boundary Clock"}, {"chief", 7.9}, {"alias", "rack 3"}, {"location", "hall"}});
    EXPECT_EQ(d->customType, DeviceType::boundaryClock);
    EXPECT_EQ(d->customChiefId(), 7);
    d->applyCustom({{"alias", "rack 4"}});
    EXPECT_EQ(d->customType, 0);
    EXPECT_EQ(d->customChiefId(), -1);
    EXPECT_EQ(d->customLocation, "hall");
    EXPECT_EQ(d->field("custom/alias"), "rack 4");
    EXPECT_TRUE(d->field("custom/nothing").is_null());
    EXPECT_TRUE(d->field("customX").is_null());
    EXPECT_EQ(d->field("custom/"), d->field("custom"));
    EXPECT_FALSE(d->field("").contains("_index"));

    // Texts from the wire that are not UTF-8 still dump.
    d->modelName = "bad \xff\xfe text";
    EXPECT_NO_THROW((void)d->toJson(0, true).dump());
    EXPECT_EQ(d->field("modelName"), "bad \xEF\xBF\xBD\xEF\xBF\xBD text");

    const nlohmann::json store = d->toStoreJson();
    EXPECT_EQ(store.size(), 3u);
    Device back(&cache(), store);
    EXPECT_EQ(back.clockIdentity, d->clockIdentity);
    EXPECT_EQ(back.id, d->id);
    EXPECT_EQ(back.customAlias, "rack 4");

    // Ports: no placeholders, no duplicates, an event only when asked.
    d->addPort(0xFFFE, true);
    d->addPort(1, true);
    d->addPort(2, false);
    EXPECT_EQ(d->ports, (std::vector<std::uint16_t>{1, 2}));
    EXPECT_TRUE(eventsOf(EventKind::portDetected).empty());
    d->addPort(3, true);
    EXPECT_EQ(eventsOf(EventKind::portDetected).size(), 1u);
}

} // namespace
} // namespace qv2::test
