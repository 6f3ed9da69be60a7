#include "resume/courier.h"

#include "util/overloaded.h"

namespace resume {

// Stand-in until the courier run is built: it never sends.
CourierOutcome run_courier(const CourierRequest&) {
    return CourierOutcome{CourierOutcome::Failed{"the courier isn't available in this version"}};
}

std::string describe_delivery(const CourierOutcome& outcome) {
    return std::visit(util::Overloaded{
                          [](const CourierOutcome::Sent& sent) {
                              std::string text = sent.seen ? "seen in the session's transcript"
                                                           : "in the session's inbox (not yet seen in its transcript)";
                              if (sent.inexact) text += "; the courier didn't copy the text exactly";
                              return text;
                          },
                          [](const auto& other) { return other.text; },
                      },
                      outcome.value);
}

std::string_view outcome_word(const CourierOutcome& outcome) {
    static constexpr std::string_view words[] = {"delivered", "held", "refused", "gone", "failed"};
    return words[outcome.value.index()];
}

}  // namespace resume
