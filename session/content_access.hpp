// Look-ups in the content may hand back the record or a pointer to it; deref() gives the
// record either way.
#pragma once

namespace kestrelon {

template <class T>
const T& deref(const T& value) {
  return value;
}
template <class T>
const T& deref(const T* value) {
  return *value;
}

}  // namespace kestrelon
