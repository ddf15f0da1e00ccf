/*
 * Reads and writes one scalar member through a Slot's untyped pointer. The width in bits picks the
 * type for the cast, so it must match the real member. The integer setters hand over to each other
 * when kind has the other signedness, and a value that doesn't fit leaves the member unchanged.
 */
#include "utils/fields.h"

#include <cstring>
#include <limits>

namespace utils {

namespace {
template <class T>
bool StoreChecked(void* p, auto v) {
  // v arrives as 64 bits with T's signedness, so both comparisons are exact: for uint8_t, 255 is
  // stored and 300 refused.
  if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return false;
  *static_cast<T*>(p) = static_cast<T>(v);
  return true;
}
}  // namespace

bool Slot::SetInt(int64_t v) const {
  if (kind == Kind::kUint) {
    if (v < 0) return false;
    return SetUint(static_cast<uint64_t>(v));
  }
  switch (bits) {
    case 8: return StoreChecked<int8_t>(ptr, v);
    case 16: return StoreChecked<int16_t>(ptr, v);
    case 32: return StoreChecked<int32_t>(ptr, v);
    default: *static_cast<int64_t*>(ptr) = v; return true;
  }
}

bool Slot::SetUint(uint64_t v) const {
  if (kind == Kind::kInt) {
    // Tested before the cast, since 2^63 and above would turn negative. SetInt doesn't call back
    // here, as kind is kInt.
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    return SetInt(static_cast<int64_t>(v));
  }
  switch (bits) {
    case 8: return StoreChecked<uint8_t>(ptr, v);
    case 16: return StoreChecked<uint16_t>(ptr, v);
    case 32: return StoreChecked<uint32_t>(ptr, v);
    default: *static_cast<uint64_t*>(ptr) = v; return true;
  }
}

void Slot::SetFloat(double v) const {
  if (bits == 32) {
    *static_cast<float*>(ptr) = static_cast<float>(v);
  } else {
    *static_cast<double*>(ptr) = v;
  }
}

// Goes by width alone and doesn't look at kind: a byte 0xFF reads as -1 here but as 255 through
// GetUint.
int64_t Slot::GetInt() const {
  switch (bits) {
    case 8: return *static_cast<const int8_t*>(ptr);
    case 16: return *static_cast<const int16_t*>(ptr);
    case 32: return *static_cast<const int32_t*>(ptr);
    default: return *static_cast<const int64_t*>(ptr);
  }
}

uint64_t Slot::GetUint() const {
  switch (bits) {
    case 8: return *static_cast<const uint8_t*>(ptr);
    case 16: return *static_cast<const uint16_t*>(ptr);
    case 32: return *static_cast<const uint32_t*>(ptr);
    default: return *static_cast<const uint64_t*>(ptr);
  }
}

double Slot::GetFloat() const {
  return bits == 32 ? *static_cast<const float*>(ptr) : *static_cast<const double*>(ptr);
}

}  // namespace utils
