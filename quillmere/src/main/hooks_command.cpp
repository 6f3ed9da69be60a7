#include "main/commands.h"

#include <algorithm>

#include "hook/install.h"

namespace main {

namespace {

// Exactly one word, install or uninstall, and only these options: --settings
// with a non-empty path, --yes without a value, --only stop or prompt. A
// --settings left without its path must not quietly fall back to the default
// settings file.
bool hooks_form_ok(const ParsedArgs& args) {
    if (args.positional.size() != 1 || (args.positional[0] != "install" && args.positional[0] != "uninstall")) {
        return false;
    }
    return std::ranges::all_of(args.options, [](const OptionEntry& option) {
        if (option.name == "--yes") return !option.value.has_value();
        if (option.name == "--settings") return option.value && !option.value->empty();
        if (option.name == "--only") return option.value == "stop" || option.value == "prompt";
        return false;
    });
}

}  // namespace

Command hooks_command(const ParsedArgs& args) {
    if (!hooks_form_ok(args)) {
        print_err(usage_line("hooks"));
        co_return 2;
    }
    std::optional<std::filesystem::path> settings;
    if (auto given = opt(args.options, "--settings")) settings = *given;
    co_return hook::hooks_command(args.positional[0] == "install", settings, flag(args.options, "--yes"),
                                  opt(args.options, "--only"));
}

}  // namespace main
