/*
 * Checks which folder becomes the product home and how a plugin's name is turned into a folder
 * name. The tables pass the variables' values as arguments, so no test has to change the process
 * environment. An explicit home wins, then the plugin's data folder, then a folder under the
 * user's home, and with none of them there is no result.
 */
#include <gtest/gtest.h>

#include "home/environment.hpp"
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

// A home-less run names every variable that would have given it a home, and
// only those: the user's home folder is read from USERPROFILE too on Windows.
TEST(plugin_home, without_one_every_variable_for_it_is_named) {
#if defined(_WIN32)
  EXPECT_EQ(no_product_home_message(),
            "no product home (QMB_HOME, CLAUDE_PLUGIN_DATA, HOME and USERPROFILE are all unset)");
#else
  EXPECT_EQ(no_product_home_message(),
            "no product home (QMB_HOME, CLAUDE_PLUGIN_DATA and HOME are all unset)");
#endif
}

// Without the host's data folder, two plugins still keep their homes apart,
// by the name in their manifests.
TEST(plugin_home, without_a_data_folder_the_plugins_name_keeps_its_home_apart) {
  // The name matters just in the last fallback: the /q and /data/a rows ignore it. "../up" becomes
  // one hex name without a slash, so it stays inside plugins.
  struct Case {
    std::string_view qmb_home, plugin_data, home, name;
    std::optional<std::filesystem::path> expected;
  };
  // In hex, 128 bytes would take 1 + 2 * 128 = 257 characters. Such a name gets no folder of its
  // own and falls back to the shared /h/.qmb.
  const std::string too_long(128, '~');
  for (const Case& c : std::vector<Case>{
           {"", "", "/h", "kez-example", "/h/.qmb/plugins/kez-example"},
           {"", "", "/h", "other", "/h/.qmb/plugins/other"},
           {"", "", "/h", "", "/h/.qmb"},
           {"/q", "", "/h", "kez-example", "/q"},
           {"", "/data/a", "/h", "kez-example", "/data/a"},
           {"", "", "", "kez-example", std::nullopt},
           {"", "", "/h", "../up", "/h/.qmb/plugins/_2e2e2f7570"},
           {"", "", "/h", too_long, "/h/.qmb"},
       }) {
    EXPECT_EQ(resolve_home(c.qmb_home, c.plugin_data, c.home, c.name), c.expected) << c.name;
  }
}

// "Kez" is the bytes 4b 65 7a, hence _4b657a, which keeps it apart from "kez" even where file
// names ignore case. A name that already starts with an underscore is encoded as well, so a plugin
// called "_4b657a" cannot land in the folder of "Kez".
TEST(plugin_home, folder_names_are_the_plugins_name_or_its_bytes_in_hex) {
  struct Case {
    std::string_view name, folder;
  };
  for (const Case& c : std::vector<Case>{
           {"kez-example", "kez-example"},
           {"a.b_c-9", "a.b_c-9"},
           {"Kez", "_4b657a"},
           {"kez", "kez"},
           {"_4b657a", "_5f346236353761"},
           {".hidden", "_2e68696464656e"},
           {"-x", "_2d78"},
           {"a/b", "_612f62"},
           {"\xc3\xa9", "_c3a9"},
       }) {
    EXPECT_EQ(plugin_home_name(c.name), c.folder) << c.name;
  }
}

}  // namespace
}  // namespace kez
