#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/Quorvane.h"
#include "support/TestSupport.h"

namespace {

using nlohmann::json;

const json quietConfig = {{"logging", {{"syslog", {{"enabled", false}}}}}};

TEST(DelayedApply, RunsOnItsOwnThreadAfterTheDelay)
{
    qv2::Quorvane service(0, 0);
    service.setConfig(quietConfig, "");
    service.applyConfigAsync(1);
    EXPECT_EQ(service.logger.load(), nullptr);  // returned before applying
    const auto start = std::chrono::steady_clock::now();
    while (!service.logger.load() && std::chrono::steady_clock::now() - start < std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(service.logger.load(), nullptr);
    // A second delayed apply, still waiting when the service goes.
    service.applyConfigAsync(1);
}

TEST(DelayedApply, NeverOutlivesTheService)
{
    // A thread left running would apply into the deleted object a second later (caught
    // by the sanitizers), or keep the destructor waiting out a long delay.
    auto* service = new qv2::Quorvane(0, 0);
    service->setConfig(quietConfig, "");
    for (int delay : {1, 1, 3600})
        service->applyConfigAsync(delay);
    delete service;
    EXPECT_EQ(qv2::Quorvane::getInstance(), nullptr);
    std::this_thread::sleep_for(std::chrono::seconds(2));
}

json importOf(const std::string& fixture)
{
    return {{"logging", {{"syslog", {{"enabled", false}}}, {"standardStreams", {{"enabled", false}}}}},
            {"api", {{"http", {{"enabled", false}}}}},
            {"capture", {{"file", std::string(QV_SOURCE_DIR) + "/tests/fixtures/" + fixture}}}};
}

std::vector<std::string> captureNames(qv2::Quorvane& service)
{
    std::lock_guard state(service.stateMutex);
    std::vector<std::string> names;
    for (qv2::capture::Capture* capture : service.captures.items())
        names.push_back(capture->name());
    return names;
}

TEST(ConcurrentApply, AppliesAndStartsNeverDuplicateCaptures)
{
    const json documents[] = {importOf("ptp-l2-e2e.pcap"), importOf("ptp-udp4-e2e.pcap")};
    auto* service = new qv2::Quorvane(0, 0);
    service->setConfig(documents[0], "");
    service->applyConfig(0);
    std::vector<std::thread> appliers;
    for (int t = 0; t < 3; ++t)
        appliers.emplace_back([&, t] {
            for (int round = 0; round < 4; ++round) {
                service->setConfig(documents[(t + round) % 2], "");
                service->applyConfig(0);
            }
        });
    // Starts besides the applies: each stops the captures that run first.
    appliers.emplace_back([&] {
        for (int round = 0; round < 3; ++round)
            service->startCaptures(true);
    });
    service->applyConfigAsync(1);
    for (std::thread& thread : appliers)
        thread.join();
    EXPECT_EQ(captureNames(*service).size(), 1u);

    // The last document stored is the one in force once the applies are done.
    service->setConfig(documents[1], "");
    service->applyConfigAsync(1);
    service->applyConfig(0);
    EXPECT_EQ(captureNames(*service), (std::vector<std::string>{documents[1]["capture"]["file"].get<std::string>()}));
    delete service;
}

} // namespace
