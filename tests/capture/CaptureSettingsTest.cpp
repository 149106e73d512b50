#include <gtest/gtest.h>

#include "capture/CaptureSettings.h"

namespace {

using qv2::capture::ManagementSettings;

TEST(ManagementSettings, IdKeyReadsAndWritesTheDataSetNames)
{
    for (const char* name : {"clock_desc", "default_ds", "current_ds", "parent_ds", "time_prop_ds", "port_ds"}) {
        ManagementSettings settings;
        settings.fromJson({{"id", name}});
        EXPECT_NE(settings.id, 0u) << name;
        EXPECT_EQ(settings.toJson()["id"], name);
    }
    // 0 asks every data set and is left out; a value outside the names prints "unknown".
    ManagementSettings settings;
    settings.fromJson({{"id", "PORT_DS"}});
    EXPECT_EQ(settings.id, 0u);
    EXPECT_FALSE(settings.toJson().contains("id"));
    for (std::uint32_t id : {0x0002u, 0x2005u, 0xFFFFFFFFu}) {
        settings.id = id;
        EXPECT_EQ(settings.toJson()["id"], "unknown") << id;
    }
}

} // namespace
