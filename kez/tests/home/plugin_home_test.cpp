#include <gtest/gtest.h>

#include "home/layout.hpp"

namespace kez {
namespace {

TEST(plugin_home, qmb_home_then_the_plugins_data_folder_then_home) {
  struct Case {
    std::string_view qmb_home, plugin_data, home;
    std::optional<std::filesystem::path> expected;
  };
  for (const Case& c : std::vector<Case>{
           {"/q", "/data/plugin-a", "/h", "/q"},
           {"", "/data/plugin-a", "/h", "/data/plugin-a"},
           {"", "", "/h", "/h/.qmb"},
           {"", "", "", std::nullopt},
       }) {
    EXPECT_EQ(resolve_home(c.qmb_home, c.plugin_data, c.home), c.expected)
        << c.qmb_home << " " << c.plugin_data << " " << c.home;
  }
}

}  // namespace
}  // namespace kez
