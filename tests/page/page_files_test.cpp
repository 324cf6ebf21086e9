// The window's page files as the host serves them.
#include <gtest/gtest.h>

#include "page/page_files.h"

namespace orvane::page {
namespace {

// The path is passed on exactly as written, so the odd paths tested below reach servePageFile
// without a client tidying them first.
app::LocalResponse get(const std::string& path) {
  app::LocalRequest r;
  r.method = "GET";
  r.path = path;
  return servePageFile(r);
}

// Names are compared with exact case and the first match wins. A missing header gives an empty
// string, which fails the comparisons below.
std::string header(const app::LocalResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return {};
}

TEST(PageFiles, ServesTheEmbeddedTree) {
  ASSERT_TRUE(pageFilesPresent());
  auto root = get("/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(header(root, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(root.body.find("<html"), std::string::npos);
  EXPECT_EQ(root.body, get("/index.html").body);
  EXPECT_EQ(header(get("/main.js"), "Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(header(get("/styles.css"), "Content-Type"), "text/css; charset=utf-8");
}

// The build's page settings are filled in; no token is left behind.
TEST(PageFiles, SettingsAreSubstituted) {
  for (const char* path : {"/index.html", "/main.js", "/styles.css"}) {
    auto r = get(path);
    // ASSERT stops here on a failed load, because a page that was not found would hold no token
    // and pass the next check.
    ASSERT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body.find("@ORVANE_"), std::string::npos) << path;
  }
}

TEST(PageFiles, UnknownPathsAreNotFound) {
  // These are near misses of paths that are served, such as a trailing or doubled slash, and each
  // must give 404.
  for (const char* path : {"/nope.js", "/../index.html", "/index.html/", "//index.html", "/ipc/", "/frontend/main.js"})
    EXPECT_EQ(get(path).status, 404) << path;
}

}  // namespace
}  // namespace orvane::page
