#pragma once
// A value or an English sentence for the person: the result type of every
// operation that can fail.

#include <expected>
#include <string>

namespace util {

template <class T>
using Result = std::expected<T, std::string>;

// The failure side of a Result, written where the sentence is made.
inline std::unexpected<std::string> fail(std::string sentence) {
    return std::unexpected<std::string>(std::move(sentence));
}

}  // namespace util
