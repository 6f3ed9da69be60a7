#pragma once
// Claude Code's permission modes: their names and the sentences that tell a
// person what a session nobody watches may do in each.

#include <optional>
#include <string_view>

namespace resume {

class PermissionMode {
public:
    enum class Value { Default, AcceptEdits, BypassPermissions, Plan, DontAsk, Auto };

    constexpr PermissionMode(Value value) : value_(value) {}

    // The mode a text names after trimming: the six canonical names (case
    // matters) and "manual" for default; none for anything else.
    static std::optional<PermissionMode> parse(std::string_view text);
    // The sentence of the mode the text names; the default mode's sentence
    // for a text that names none.
    static std::string_view describe(std::string_view text);

    Value value() const { return value_; }
    // The canonical name, such as "acceptEdits".
    std::string_view name() const;
    std::string_view sentence() const;

    bool operator==(const PermissionMode&) const = default;

private:
    Value value_;
};

}  // namespace resume
