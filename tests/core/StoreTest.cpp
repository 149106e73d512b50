// Customisations and ids kept in the store file across service restarts: the setters write
// them, loadStore hands them to the live model whether it is built before or after.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "capture/Packet.h"
#include "core/ConfigFile.h"
#include "core/Quorvane.h"
#include "foundation/MemoryStore.h"
#include "model/Dataset.h"
#include "support/PacketFiles.h"
#include "support/TestSupport.h"

namespace qv2::test {
namespace {

using nlohmann::json;

// ptp4l over IEEE 802.3, E2E: a grandmaster and a client in one scope.
const std::string fixture = std::string(QV_SOURCE_DIR) + "/tests/fixtures/ptp-l2-e2e.pcap";

Quorvane* startService()
{
    auto* service = new Quorvane(0, 0);
    service->memoryStore = new MemoryStore(64ull << 20, 1ull << 20);
    service->initFinished = true;
    return service;
}

// Files the recording into "current": scopes, devices and the senders' instances.
void fileFixture(Quorvane* service)
{
    model::Dataset& current = service->current;
    ASSERT_TRUE(forEachPacket(fixture, "file", [&](Packet* p) {
        model::Scope* scope = current.getScopeForPacket(*p);
        if (!p->isManagementRequest()) {
            const PortIdentity sender = p->sourcePortIdentity();
            model::Device* device = current.getDevice(sender, true);
            current.getInstance(device, sender.portNumber, scope, false);
        }
        current.addPacket(p);
        scope->addPacket(p);
    }));
}

json readDocument(const std::string& path)
{
    return json::parse(readFile(path), nullptr, false);
}

class StoreFile : public ::testing::Test {
protected:
    void TearDown() override { delete service; }

    // A fresh service with the store file loaded, the recording filed before or after.
    void restart(bool fileFirst)
    {
        delete service;
        service = startService();
        if (fileFirst) {
            fileFixture(service);
            auto lock = std::lock_guard(service->dataMutex);
            service->current.getSegment(4);
        }
        service->loadStore(readDocument(path), path);
        if (!fileFirst)
            fileFixture(service);
    }

    // Customises the client's device, instance and scope and a segment through the setters,
    // with ids an earlier run would have given them.
    void customise()
    {
        service->lockBoth();
        model::Dataset& current = service->current;
        model::Device* device = current.devices.items().back();
        device->id = 40;
        device->applyCustom({{"alias", "client \xc3\xa9"}, {"location", "rack 2"}});
        service->storeDevice(device);
        model::Instance* instance = device->instances.front();
        instance->id = 70;
        instance->applyCustom({{"color", "#123456"}, {"address", "10.1.1.1"}});
        service->storeInstance(instance);
        model::Scope* scope = current.scopes.items().front();
        scope->id = 30;
        scope->applyCustom({{"name", "studio"}});
        service->storeScope(scope);
        model::Segment* segment = current.getSegment(4);
        segment->name = "hall";
        service->storeSegment(segment);
        service->storeGrandmasters({{"notes", json::array({"gm"})}});
        service->unlockStateAndData();
    }

    void expectCustomised()
    {
        auto lock = std::lock_guard(service->dataMutex);
        model::Dataset& current = service->current;
        ASSERT_EQ(current.devices.size(), 2u);
        model::Device* device = current.devices.items().back();
        EXPECT_EQ(device->id, 40);
        EXPECT_EQ(device->href, "/api/current/devices/$40");
        EXPECT_EQ(device->customAlias, "client \xc3\xa9");
        EXPECT_EQ(device->customLocation, "rack 2");
        ASSERT_FALSE(device->instances.empty());
        model::Instance* instance = device->instances.front();
        EXPECT_EQ(instance->id, 70);
        EXPECT_EQ(instance->href, "/api/current/instances/$70");
        EXPECT_EQ(instance->customColor, "#123456");
        EXPECT_EQ(instance->customAddress, "10.1.1.1");
        model::Scope* scope = current.scopes.items().front();
        EXPECT_EQ(scope->id, 30);
        EXPECT_EQ(scope->href, "/api/current/scopes/$30");
        EXPECT_EQ(scope->name, "studio");
        EXPECT_EQ(current.getSegment(4)->name, "hall");
        // The grandmaster was not customised: it keeps an id of its own.
        EXPECT_NE(current.devices.items().front()->id, 40);
        EXPECT_EQ(service->cache.custom, json({{"notes", json::array({"gm"})}}));
    }

    TempDir dir;
    std::string path = dir.file("store.json");
    Quorvane* service = nullptr;
};

TEST_F(StoreFile, CustomisationsAndIdsSurviveRestart)
{
    service = startService();
    service->loadStore(nullptr, path);
    fileFixture(service);
    customise();

    // Every save holds the whole of "cache", in the file's own format.
    const std::string text = readFile(path);
    EXPECT_EQ(text, formatDocument(service->cache.toJson()));
    const json written = readDocument(path);
    ASSERT_TRUE(written.is_object());
    EXPECT_EQ(written["devices"].size(), 1u);
    EXPECT_EQ(written["instances"].size(), 1u);
    EXPECT_EQ(written["devices"][0]["id"], 40);

    restart(false);  // twins met when the model is built
    expectCustomised();
    restart(true);   // twins met by the hand-over
    expectCustomised();

    // The next change after a restart keeps everything the file held.
    service->lockBoth();
    service->storeGrandmasters(json::array());
    service->unlockStateAndData();
    EXPECT_EQ(readDocument(path)["instances"], written["instances"]);
}

TEST_F(StoreFile, VendorListReplacedAtOnce)
{
    service = startService();
    service->loadStore(nullptr, path);
    fileFixture(service);
    service->lockBoth();
    model::Device* device = service->current.devices.items().front();
    const std::string maker = device->vendor;
    ASSERT_FALSE(maker.empty());
    service->storeVendors(json::array({{{"name", "Renamed Maker"}, {"identifiers", json::array({maker})},
                                        {"imagePath", "/img/vendors/oregano.png"}}}));
    EXPECT_EQ(device->field("vendor"), "Renamed Maker");
    EXPECT_EQ(device->vendorImage, "/img/vendors/oregano.png");
    service->unlockStateAndData();
    const json written = readDocument(path);
    ASSERT_EQ(written["vendors"].size(), 4u);
    EXPECT_EQ(written["vendors"][0]["name"], "Renamed Maker");

    restart(false);
    auto lock = std::lock_guard(service->dataMutex);
    EXPECT_EQ(service->current.devices.items().front()->field("vendor"), "Renamed Maker");
}

TEST_F(StoreFile, WithoutPathOrWritableFileNothingIsLost)
{
    service = startService();
    service->loadStore(nullptr, "");
    fileFixture(service);
    service->lockBoth();
    model::Device* device = service->current.devices.items().front();
    device->applyCustom({{"alias", "gm"}});
    EXPECT_FALSE(service->storeDevice(device));  // kept in memory, but not on disk
    EXPECT_FALSE(service->saveStore());
    ASSERT_EQ(service->cache.devices.size(), 1u);
    EXPECT_EQ(service->cache.devices.items()[0]->customAlias, "gm");

    // A store path that cannot be written keeps the old file whole.
    const std::string blocked = dir.file("blocked");
    ASSERT_EQ(::mkdir(blocked.c_str(), 0755), 0);
    service->storePath = blocked;
    EXPECT_FALSE(service->saveStore());
    EXPECT_FALSE(service->storeGrandmasters(json::array()));
    service->storePath = path;
    EXPECT_TRUE(service->storeGrandmasters(json::array()));
    EXPECT_TRUE(service->saveStore());
    const std::string before = readFile(path);
    ::chmod(dir.path().c_str(), 0500);
    device->applyCustom({{"alias", "renamed"}});
    service->storeDevice(device);
    ::chmod(dir.path().c_str(), 0700);
    if (::geteuid() != 0) {
        EXPECT_EQ(readFile(path), before);
    }
    EXPECT_EQ(service->cache.devices.items()[0]->customAlias, "renamed");

    // An instance without a device is not stored.
    model::Instance loose(&service->cache, nullptr, 5, nullptr);
    service->storeInstance(&loose);
    EXPECT_EQ(service->cache.instances.size(), 0u);
    service->unlockStateAndData();
}

} // namespace
} // namespace qv2::test
