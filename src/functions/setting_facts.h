// The public header's settings (qm4170_settings.h) as the function files use
// them: an argument's check, and a selector's words in the order of its values.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "function_set.h"
#include "qm4170_settings.h"

namespace qm4170::functions {

namespace facts = qm4170_settings;

// The words the instrument is sent for a selector's values, in their order.
template <std::size_t N>
constexpr std::array<std::string_view, N> words_of(const std::array<facts::Choice, N>& choices) {
  std::array<std::string_view, N> words{};
  for (std::size_t i = 0; i < N; ++i) words[i] = choices[i].word;
  return words;
}

// The words the instrument answers for them.
template <std::size_t N>
constexpr std::array<std::string_view, N> answers_of(const std::array<facts::Choice, N>& choices) {
  std::array<std::string_view, N> answers{};
  for (std::size_t i = 0; i < N; ++i) answers[i] = choices[i].answer;
  return answers;
}

// The first word alone: a reader that knows one word and takes any other for the second value.
template <std::size_t N>
constexpr std::array<std::string_view, 1> first_word_of(const std::array<facts::Choice, N>& choices) {
  return {choices[0].answer};
}

// An argument's check: within the setting's values, else `code`.
constexpr Range allowed(int value, const facts::SettingFacts& setting, int code) {
  return {value, setting.lowest, setting.highest, code};
}

// The choice a checked selector argument stands for.
template <std::size_t N>
constexpr const facts::Choice& chosen(const std::array<facts::Choice, N>& choices, int selector) {
  return choices[static_cast<std::size_t>(selector)];
}

}  // namespace qm4170::functions
