// The parameters of a command's arguments taken in place, for the commands of every pass.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace vm {

// One parameter as AtCall::params() gives it (its quotes left out), kept in a fixed room. A
// longer one keeps its first kRoom characters and its whole size, so that it never compares equal
// to a short text it does not spell and atNumber() refuses it as it refuses the whole.
struct AtField {
  static constexpr std::size_t kRoom = 24;
  char text[kRoom];
  std::size_t size = 0;

  std::string_view view() const { return {text, std::min(size, kRoom)}; }
  bool operator==(std::string_view other) const { return size == other.size() && view() == other; }
};

// Splits `args` at the commas outside quotes, as AtCall::params() does, into the first `max`
// entries of `out`, and returns how many parameters there are in all (at least one): the caller
// tells a wrong count from the result before it looks at a field.
inline std::size_t splitAtFields(std::string_view args, AtField* out, std::size_t max) {
  std::size_t count = 0;
  AtField* field = max > 0 ? &out[0] : nullptr;
  if (field != nullptr) field->size = 0;
  bool quoted = false;
  for (char c : args) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      ++count;
      field = count < max ? &out[count] : nullptr;
      if (field != nullptr) field->size = 0;
    } else if (field != nullptr) {
      if (field->size < AtField::kRoom) field->text[field->size] = c;
      ++field->size;
    }
  }
  return count + 1;
}

}  // namespace vm
