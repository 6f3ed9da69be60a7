/*
 * Test helpers that move JSON between the resident's type and the application's by dumping to text
 * and parsing it again, write executable shell scripts, and build one large status object for the
 * tray's benchmarks.
 */
#include "support/app_support.h"

#include <fmt/format.h>

#include "support/temp_home.h"

namespace app_testing {

// Text the application's parser rejects comes back as null rather than as an error. Going through
// text is the only bridge between the two JSON types; to_resident below works the same way in the
// other direction.
quillmere_app::Json to_app(const util::Json& value) {
    return quillmere_app::parse_json(util::dump(value)).value_or(nullptr);
}

util::Json to_resident(const quillmere_app::Json& value) {
    return util::parse_json(util::dump(value)).value_or(nullptr);
}

void write_script(const std::filesystem::path& path, const std::string& body) {
    testing_support::write_file(path, "#!/bin/sh\n" + body);
    // Replaces the file's permissions rather than adding to them, so the script ends up as 0700
    // whatever mode it had before.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

quillmere_app::Json large_tray_status() {
    using quillmere_app::Json;
    Json spaces = Json::array(), subscriptions = Json::array(), attention = Json::array(), new_spaces = Json::array();
    // Space t3 is the only ended one; the other nine are connected.
    for (int i = 0; i < 10; ++i)
        spaces.push_back({{"space", fmt::format("t{}", i)}, {"name", fmt::format("Team {}", i)}, {"slug", "team"},
                          {"state", i == 3 ? "ended" : "connected"}, {"held", 20}, {"queued", 1}});
    // Every 50th subscription (s0000, s0050, s0100, s0150) carries a pause; the other 196 have a
    // null pause.
    for (int i = 0; i < 200; ++i)
        subscriptions.push_back({{"id", fmt::format("s{:04}", i)}, {"space", "t1"}, {"kind", "wait"},
                                 {"why", "wait for the build of main"}, {"folder", "/Users/me/proj"},
                                 {"agent", {{"name", nullptr}, {"kind", "claude-code"}}},
                                 {"paused", i % 50 == 0 ? Json{{"at", 1}, {"by", "loop"}} : Json()}, {"ended", nullptr}});
    for (int i = 0; i < 50; ++i)
        attention.push_back({{"id", fmt::format("a{}", i)}, {"kind", "needs_you"}, {"what", "held"}, {"space", "t1"},
                             {"folder", "/Users/me/proj"}, {"open", "cd /Users/me/proj && claude --resume s"}});
    for (int i = 0; i < 20; ++i)
        new_spaces.push_back({{"id", fmt::format("n{}", i)}, {"name", fmt::format("New {}", i)}, {"new", true}});
    return {{"event", "status"},
            {"mark", "needs_you"},
            {"paused", nullptr},
            {"lastWakeAt", 1718431500000},
            {"spaces", spaces},
            {"subscriptions", subscriptions},
            {"attention", attention},
            {"newSpaces", new_spaces},
            {"waits", {{"mine", 12}, {"known", true}, {"pausedElsewhere", Json::array()}}}};
}

}  // namespace app_testing
