#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quill_mark/service/build_identity.hpp"
#include "service/bootstrap_fixture.hpp"

using qm::testing::http_request;
using qm::testing::HttpReply;
using qm::testing::RunningBackend;
namespace build = qm::build_identity;

namespace {

const char* const POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self'; frame-ancestors 'none'";

// The src of every script element of a page. An element with inline code or
// without a src is reported as an empty name, which no request can serve.
std::vector<std::string> script_sources(const std::string& page) {
    std::vector<std::string> sources;
    for (std::size_t at = page.find("<script"); at != std::string::npos; at = page.find("<script", at + 1)) {
        const std::size_t tag_end = page.find('>', at);
        const std::string tag = page.substr(at, tag_end - at);
        const std::size_t src = tag.find(" src=\"");
        const bool empty_element = tag_end != std::string::npos && page.compare(tag_end + 1, 9, "</script>") == 0;
        if (src == std::string::npos || !empty_element) {
            sources.emplace_back();
            continue;
        }
        const std::size_t value = src + 6;
        sources.push_back(tag.substr(value, tag.find('"', value) - value));
    }
    return sources;
}

}  // namespace

// The test binary runs from the build tree inside the sources, as a
// development run of the program does; its resource root is the source tree.
TEST(WebFrontEnd, DevelopmentRunServesThePagesAndTheirScriptUnderThePolicy) {
    const build::Installation installation = build::locate_installation();
    ASSERT_FALSE(installation.packaged);
    EXPECT_EQ(build::runtime_identity(installation).kind, "source");

    RunningBackend backend(installation.resource_root);
    backend.start();
    ASSERT_TRUE(backend.wait_for_state("ready"));

    for (const char* target : {"/", "/index.html", "/hud", "/hud/", "/hud.html"}) {
        SCOPED_TRACE(target);
        const HttpReply page = http_request(backend.port(), "GET", target);
        ASSERT_EQ(page.status, 200);
        EXPECT_EQ(page.headers.at("content-type"), "text/html; charset=utf-8");
        EXPECT_EQ(page.headers.at("content-security-policy"), POLICY);

        const std::vector<std::string> sources = script_sources(page.body);
        ASSERT_EQ(sources.size(), 1u) << page.body;
        ASSERT_TRUE(sources.front().starts_with("/")) << "an external script: " << sources.front();
        const HttpReply script = http_request(backend.port(), "GET", sources.front());
        EXPECT_EQ(script.status, 200);
        EXPECT_EQ(script.headers.at("content-type"), "application/javascript; charset=utf-8");
        EXPECT_EQ(script.headers.at("content-security-policy"), POLICY);
        // The route the script reads answers on this backend.
        EXPECT_NE(script.body.find("\"/api/status\""), std::string::npos);
        EXPECT_EQ(http_request(backend.port(), "GET", "/api/status").status, 200);
    }
}
