/*
 * Turns a sample format into its fixed short name by a switch over the enumerators.
 */
#include "audio/device.hpp"

namespace kestrelon {

std::string_view sample_format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::f32:
      return "F32";
    case SampleFormat::i16:
      return "I16";
    case SampleFormat::u16:
      return "U16";
    case SampleFormat::u8:
      return "U8";
    case SampleFormat::i8:
      return "I8";
    case SampleFormat::i24:
      return "I24";
    case SampleFormat::i32:
      return "I32";
    case SampleFormat::u32:
      return "U32";
    case SampleFormat::f64:
      return "F64";
  }
  // Reached only by a value that is no enumerator, such as one made by a cast.
  return "F32";
}

}  // namespace kestrelon
