// The notification status the page reads: inside an install and outside one.
#include "notification_status/notification_status.hpp"

#include <gtest/gtest.h>

#include "json/record.hpp"

namespace selka::notification_status {
namespace {

TEST(NotificationStatus, StatusRecords) {
  EXPECT_EQ(json::write_compact(to_json(status_for(false))),
            R"({"isSupported":true,"canShowCallBanner":false,"blocker":"notInstalled","canOpenSettings":false})");
  EXPECT_EQ(json::write_compact(to_json(status_for(true))),
            R"({"isSupported":true,"canShowCallBanner":true,"blocker":null,"canOpenSettings":true})");
}

}  // namespace
}  // namespace selka::notification_status
