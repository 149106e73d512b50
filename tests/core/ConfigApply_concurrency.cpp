#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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

} // namespace
