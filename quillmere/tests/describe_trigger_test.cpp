// The one-line description of a trigger record, over its fallbacks.

#include <gtest/gtest.h>

#include <string>

#include "mcp/describe_trigger.h"
#include "util/json.h"

using util::Json;

namespace {

constexpr std::int64_t kAt = 1700000000000;  // 2023-11-14T22:13:20Z

// Parts are joined by " · " in a fixed order: id, quoted name, repeat, state, condition, where it
// runs, last fire and expiry. Each case varies one part to show its fallback.
TEST(DescribeTrigger, EachPartAndItsFallback) {
    // The run data appears as "runs in /w (acceptEdits mode, haiku)". Without it the folder shows
    // "?" and the mode shows "default".
    const Json local = {{"here", true}, {"run", {{"folder", "/w"}, {"mode", "acceptEdits"}, {"model", "haiku"}}}};
    struct Case {
        const char* what;
        Json trigger;
        std::string line;
    };
    // "Each" with a capital letter, a fractional expiry and one beyond 64 bits all fall back, to
    // "once" or to an empty "until". A source without a name gives an empty entry, and a
    // non-string type is dropped. A condition with no field and no value still gives " exists ".
    // "all" joins the timer with "and", and "any" joins the conditions and the timer with "or".
    const Case cases[] = {
        {"nothing at all", Json(), " · “” · once ·  · when — · made on another computer (it fires there) · never fired · until "},
        {"made here, never fired",
         {{"id", "gabc1234"}, {"name", "Fix CI"}, {"repeat", "each"}, {"state", "active"}, {"local", local},
          {"expiresAt", kAt}},
         "gabc1234 · “Fix CI” · each time · active · when — · runs in /w (acceptEdits mode, haiku) · never fired · "
         "until 2023-11-14T22:13:20Z"},
        {"a local record without run data", {{"local", Json::object()}},
         " · “” · once ·  · when — · runs in ? (default mode) · never fired · until "},
        {"null local", {{"local", nullptr}, {"repeat", "Each"}, {"pausedReason", "by you"}, {"state", "paused"}},
         " · “” · once · paused (by you) · when — · made on another computer (it fires there) · never fired · until "},
        {"fired with an outcome",
         {{"lastFireAt", kAt}, {"last", {{"outcome", "finished"}, {"session", "s1"}}}},
         " · “” · once ·  · when — · made on another computer (it fires there) · last fired 2023-11-14T22:13:20Z → "
         "finished, session s1 · until "},
        {"fired with a reason, and a fraction for the expiry",
         {{"lastFireAt", kAt}, {"last", {{"outcome", "failed"}, {"reason", "no claude"}}}, {"expiresAt", 1.5}},
         " · “” · once ·  · when — · made on another computer (it fires there) · last fired 2023-11-14T22:13:20Z → "
         "failed: no claude · until "},
        {"fired, last null; a time beyond 64 bits",
         {{"lastFireAt", kAt}, {"last", nullptr}, {"expiresAt", 18446744073709551615ull}},
         " · “” · once ·  · when — · made on another computer (it fires there) · last fired 2023-11-14T22:13:20Z · "
         "until "},
        {"every part of the condition",
         {{"sources", {{{"name", "api"}}, {{"id", "x"}}, {{"name", "web"}}}},
          {"filter",
           {{"types", {"push", 3, "pull_request"}},
            {"kinds", {"ci.finished", "pr.merged"}},
            {"conditions",
             {{{"field", "branch"}, {"op", "="}, {"value", "main"}}, {{"field", "n"}, {"op", ">"}, {"value", 2}}}}}},
          {"timer", {{"at", kAt}}},
          {"combine", "all"}},
         " · “” · once ·  · when api, , web · push/pull_request · kind ci.finished/kind pr.merged · branch = \"main\" · "
         "n > 2 · and at 2023-11-14T22:13:20Z · made on another computer (it fires there) · never fired · until "},
        {"any of the conditions, a timer alone",
         {{"filter", {{"mode", "any"}, {"conditions", {{{"field", "a"}, {"op", "="}, {"value", 1}}, {{"op", "exists"}}}}}},
          {"timer", {{"at", kAt}}}},
         " · “” · once ·  · when a = 1 or  exists  · or at 2023-11-14T22:13:20Z · made on another computer (it fires "
         "there) · never fired · until "},
    };
    // The "what" label names the failing case, since the lines differ only slightly.
    for (const auto& c : cases) EXPECT_EQ(mcp::describe_trigger(c.trigger), c.line) << c.what;
}

}  // namespace
