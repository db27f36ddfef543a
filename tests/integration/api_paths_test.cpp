// Names that are dot segments ("." and "..") after escaping reach the API in the path exactly
// as built: an HTTP client that tidies them away would send the request to another resource
// (`ozt branch delete ..` to DELETE /v1/).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fakes/fake_api.h"
#include "integration/run_ozt.h"
#include "platform/fs.h"

namespace ozt::testing {
namespace {

using fakes::FakeAPI;

TEST(APIPaths, DotSegmentNamesAndIdsGoOutAsBuilt) {
  auto dir = fs::TempDir::Create("ozt-api-paths-");
  ASSERT_TRUE(dir);
  const std::string file = (dir->path() / "hero.png").string();
  std::ofstream(file, std::ios::binary) << "png";

  FakeAPI api(R"({"routes":[
    {"method":"GET","path":"/v1/branches/.","status":200,"headers":{"Content-Type":"application/json"},"json":{"name":"."}},
    {"method":"DELETE","path":"/v1/branches/..","status":204},
    {"method":"POST","path":"/v1/branches/./changes","status":200,"headers":{"Content-Type":"application/json"},"json":{}},
    {"method":"GET","path":"/v1/dam/assets/../download","status":200,"body":"bytes"},
    {"method":"POST","path":"/v1/dam/uploads","status":201,"headers":{"Content-Type":"application/json"},
     "json":{"uploadId":"..","uploadUrl":"/storage/./put/../u1?sig=abc"}},
    {"method":"PUT","path":"/storage/./put/../u1?sig=abc","status":200},
    {"method":"POST","path":"/v1/dam/uploads/../complete","status":200,"headers":{"Content-Type":"application/json"},"json":{}}
  ]})");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> paths;  // every request the command sends, in order
  };
  const std::vector<Case> cases = {
      {{"branch", "get", "."}, {"/v1/branches/."}},
      {{"branch", "delete", ".."}, {"/v1/branches/.."}},
      {{"branch", "changes", ".", "--if-match", "h", "--body", "{}"}, {"/v1/branches/./changes"}},
      {{"dam", "download", ".."}, {"/v1/dam/assets/../download"}},
      {{"dam", "upload", file}, {"/v1/dam/uploads", "/storage/./put/../u1?sig=abc", "/v1/dam/uploads/../complete"}},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--api-url", api.baseURL(), "--token", "t"});
    auto r = RunOzt(args);
    EXPECT_EQ(r.exitCode, 0) << c.args[1] << " " << c.args[2] << ": " << r.err;
    auto reqs = api.requests();
    std::vector<std::string> paths;
    for (size_t i = seen; i < reqs.size(); ++i) paths.push_back(reqs[i].path);
    seen = reqs.size();
    EXPECT_EQ(paths, c.paths) << c.args[1] << " " << c.args[2];
  }
}

}  // namespace
}  // namespace ozt::testing
