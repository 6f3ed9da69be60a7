/*
 * Checks the built interface in ui/dist under QUILLMERE_SOURCE_DIR against the embedded asset
 * table. Every file must be served to the page with its exact bytes and the table's content type,
 * the file count must match the table, and an unknown path must give 404. index.html may name only
 * keys of the table. The page's content security policy must refuse an inline script and an image
 * from another host.
 */
#include <gtest/gtest.h>

#include <regex>

#include "assets/assets.h"
#include "desktop_support.h"

namespace {

using namespace desktop_testing;
namespace fs = std::filesystem;

fs::path dist() { return fs::path(std::getenv("QUILLMERE_SOURCE_DIR")) / "ui/dist"; }

TEST(Assets, EveryFileOfTheInterfaceIsServedWithItsBytesAndType) {
    AppWindow app;
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dist())) {
        if (!entry.is_regular_file()) continue;
        ++files;
        // The key is "/" plus the path relative to dist with forward slashes:
        // ui/dist/assets/app.js gives "/assets/app.js". It is fetched as "./assets/app.js",
        // relative to the page.
        const std::string key = "/" + fs::relative(entry.path(), dist()).generic_string();
        auto served = app.page("const r = await fetch('." + key + "'); return {status: r.status, type: "
                               "r.headers.get('content-type'), text: await r.text()};");
        ASSERT_TRUE(served) << key;
        EXPECT_EQ((*served)["status"], 200) << key;
        EXPECT_EQ((*served)["text"], testing_support::read_file(entry.path())) << key;
        const auto* asset = quillmere_app::assets::find(quillmere_app::assets::web(), key);
        ASSERT_NE(asset, nullptr) << key;
        EXPECT_EQ((*served)["type"], std::string(asset->mime)) << key;
    }
    EXPECT_EQ(files, quillmere_app::assets::web().size());
    EXPECT_EQ(app.page("return (await fetch('./nothing-here.js')).status;"), Json(404));
    EXPECT_EQ(quillmere_app::assets::find(quillmere_app::assets::web(), "/index.html")->mime,
              std::string("text/html; charset=utf-8"));
}

TEST(Assets, ThePageNamesOnlyKeysOfTheTable) {
    const std::string page = testing_support::read_file(dist() / "index.html");
    // Captures the path after "./" in every src or href attribute of the page.
    const std::regex reference(R"#((?:src|href)="\.(/[^"]*)")#");
    int named = 0;
    for (std::sregex_iterator it(page.begin(), page.end(), reference), end; it != end; ++it, ++named)
        EXPECT_NE(quillmere_app::assets::find(quillmere_app::assets::web(), (*it)[1].str()), nullptr) << (*it)[1];
    EXPECT_EQ(named, 3);  // the icon, the script and the stylesheet
}

TEST(Assets, ThePolicyIsInForce) {
    AppWindow app;
    auto blocked = app.page(R"JS(
        const violations = [];
        document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
        const script = document.createElement('script');
        script.textContent = 'window.__inline = true;';
        document.body.appendChild(script);
        const image = new Image();
        const loaded = new Promise((resolve) => { image.onload = () => resolve('loaded'); image.onerror = () => resolve('refused'); });
        image.src = 'https://elsewhere.example/pixel.png';
        const outcome = await loaded;
        await new Promise((r) => setTimeout(r, 100));
        return { inline: window.__inline === true, image: outcome, violations: violations.sort() };
    )JS");
    // Violations are sorted, so the order in which the two refusals fire does not matter. "inline"
    // false means the injected script never ran.
    EXPECT_EQ(blocked, (Json{{"inline", false}, {"image", "refused"}, {"violations", {"img-src", "script-src-elem"}}}));
}

}  // namespace
