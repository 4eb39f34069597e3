// How the update commands choose the manifest source.
#include <gtest/gtest.h>

#include "ty/desktop/app/update_inputs.hpp"
#include "ty/testing/temp_dir.hpp"

namespace ty::desktop::app {
namespace {

// Each row is resolved against the same data folder. Blank input gives an empty result, web
// addresses are only trimmed, and a bare name becomes a path when such a file exists there.
TEST(UpdateInputs, ManifestSourceResolution) {
  ty::testing::TempDir data;
  data.write("manifest.json", "{}");
  // A folder with a fitting name must not count as a manifest, so folder.json comes back
  // unchanged.
  std::filesystem::create_directories(data.path() / "folder.json");
  const std::string in_data = (data.path() / "manifest.json").string();
  struct Case {
    std::string configured;
    std::string expected;
  };
  // The second row ends in U+3000, so trimming must cover Unicode spaces too.
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {" \t\u3000", ""},
           {"  https://updates.example/m.json ", "https://updates.example/m.json"},
           {"http://127.0.0.1:8/m.json", "http://127.0.0.1:8/m.json"},
           {"/etc/tessary/m.json", "/etc/tessary/m.json"},
           {"manifest.json", in_data},
           {"folder.json", "folder.json"},
           {"missing.json", "missing.json"},
           // A web scheme in capitals is not a web address.
           {"HTTPS://updates.example/m.json", "HTTPS://updates.example/m.json"},
       }) {
    EXPECT_EQ(resolve_manifest_url(c.configured, data.path()), c.expected) << c.configured;
  }
}

}  // namespace
}  // namespace ty::desktop::app
