/*
 * Runs device choice and listing against a fake back end, then checks the text forms of audio
 * errors. Each test adds endpoints to the fake, names a default by id where it needs one, and
 * compares names, list entries or error text. The ids count up from fake-0 in the order of adding,
 * across both directions, so adding a device in the middle of a test shifts the ids used after it.
 */
#include "audio/devices.hpp"

#include <gtest/gtest.h>

#include "testing/audio_fake_device.hpp"

namespace kestrelon {
namespace {

using testing::FakeAudioBackend;

// Folds both outcomes into one string, the chosen device's name or the displayed error, so a table
// row needs a single expected value. The chosen device must have a name, as it is dereferenced
// unchecked.
std::string chosen(FakeAudioBackend& b, std::string_view query) {
  auto d = find_output_device(b, query);
  return d ? *d->name : audio_error_display(d.error());
}

TEST(DeviceChoice, FollowsTheNameRules) {
  struct Case {
    std::vector<std::string> devices;
    std::string query;
    std::string expected;
  };
  // For "phones" neither name matches exactly and both contain it, so the 10 characters of
  // "Headphones" beat the 16 of "Headphones (USB)". Only ASCII letters are folded: "Ä" and "ä"
  // stay different, while "BOX" still matches "Box".
  const std::vector<Case> cases{
      {{"Speakers (High Definition Audio)", "CABLE Input (Virtual Cable)"},
       "cable input",
       "CABLE Input (Virtual Cable)"},
      {{"Headphones (USB)", "Headphones"}, "headphones", "Headphones"},
      {{"Headphones (USB)", "Headphones"}, "phones", "Headphones"},
      {{"Speakers B", "Speakers A"}, "speakers", "Speakers A"},
      {{"Speakers"}, "Missing", "no output device matches 'Missing'"},
      {{"Speakers"}, " Spea ", "Speakers"},
      {{"Speakers"}, " Miss ", "no output device matches ' Miss '"},
      {{"Ärger Box"}, "ärger", "no output device matches 'ärger'"},
      {{"Ärger Box"}, "Ärger BOX", "Ärger Box"},
      {{"\xC3\x84rger Box", "Box"}, "box", "Box"},
      // An overlong-encoded space is not white space, so it is not trimmed away.
      {{"Speakers"}, "\xC0\xA0Spea", "no output device matches '\xC0\xA0Spea'"},
  };
  for (const Case& c : cases) {
    FakeAudioBackend b;
    for (const std::string& name : c.devices)
      b.add(Direction::render, name);
    // With a default in place, a failed match that fell back to it would yield a device name
    // instead of the expected error.
    b.set_default(Direction::render, "fake-0");
    EXPECT_EQ(chosen(b, c.query), c.expected) << "query '" << c.query << "'";
  }
}

TEST(DeviceChoice, BlankMeansTheDefault) {
  FakeAudioBackend b;
  b.add(Direction::render, "First");
  b.add(Direction::render, "Second");
  b.add(Direction::capture, "Mic");
  // No default is set yet, so a blank query has to fail rather than take the first device.
  EXPECT_EQ(chosen(b, "  "), "no default output device");
  auto no_input = find_input_device(b, "\t");
  ASSERT_FALSE(no_input);
  EXPECT_EQ(audio_error_display(no_input.error()), "no default input device");

  b.set_default(Direction::render, "fake-1");
  // The microphone is the third device added, hence fake-2 although it is the only capture
  // endpoint.
  b.set_default(Direction::capture, "fake-2");
  EXPECT_EQ(chosen(b, ""), "Second");
  EXPECT_EQ(chosen(b, "\xC2\xA0\xE3\x80\x80"), "Second");  // no-break and ideographic space
  EXPECT_EQ(*find_input_device(b, " ")->name, "Mic");
  // Directions do not mix: the microphone is not an output.
  EXPECT_EQ(chosen(b, "Mic"), "no output device matches 'Mic'");
  EXPECT_EQ(audio_error_display(find_input_device(b, "Second").error()),
            "no input device matches 'Second'");
}

TEST(DeviceLists, MarkTheDefaultAndSkipUnreadableDevices) {
  FakeAudioBackend b;
  b.add(Direction::render, "Speakers", 48000, 2);
  b.add(Direction::render, "");  // no readable name
  b.add(Direction::render, "Broken", 48000, 2, "format unreadable");
  b.add(Direction::render, "Cable", 44100, 1);
  b.add(Direction::capture, "Mic", 16000, 1);
  // This is "Cable", the fourth device added; the nameless one and "Broken" take up ids too,
  // though neither appears in the list.
  b.set_default(Direction::render, "fake-3");

  auto outputs = list_output_devices(b);
  ASSERT_TRUE(outputs);
  EXPECT_EQ(*outputs, (std::vector<AudioDeviceInfo>{{"Speakers", false, 2, 48000},
                                                    {"Cable", true, 1, 44100}}));
  // The text comparison also fixes the order of the JSON fields and the absence of spaces.
  EXPECT_EQ(json::to_text(*outputs),
            R"([{"name":"Speakers","is_default":false,"channels":2,"sample_rate":48000},)"
            R"({"name":"Cable","is_default":true,"channels":1,"sample_rate":44100}])");
  // No default input: nothing is marked.
  EXPECT_EQ(*list_input_devices(b), (std::vector<AudioDeviceInfo>{{"Mic", false, 1, 16000}}));
  // A device left out of the list can still be chosen by name.
  EXPECT_EQ(chosen(b, "broken"), "Broken");

  // From here on enumeration fails, and the same text must reach the caller through listing and
  // through choosing by name.
  b.enumeration_error = "server gone";
  EXPECT_EQ(audio_error_display(list_output_devices(b).error()), "device error: server gone");
  EXPECT_EQ(chosen(b, "x"), "device error: server gone");
}

// The display form inserts the text unchanged, whereas the debug form quotes and escapes it. For
// the stream error the display holds a real line break; the debug form, a raw literal, holds a
// backslash followed by n.
TEST(AudioErrorText, DisplayAndDebugForms) {
  struct Case {
    AudioError error;
    std::string display, debug;
  };
  const std::vector<Case> cases{
      {AudioError::no_such_output("Cab\"le"), "no output device matches 'Cab\"le'",
       R"(NoSuchOutput("Cab\"le"))"},
      {AudioError::no_default_output(), "no default output device", "NoDefaultOutput"},
      {AudioError::no_such_input("Mic"), "no input device matches 'Mic'", R"(NoSuchInput("Mic"))"},
      {AudioError::no_default_input(), "no default input device", "NoDefaultInput"},
      {AudioError::device("Device does not support output"),
       "device error: Device does not support output",
       R"(Device("Device does not support output"))"},
      {AudioError::stream("a\nb"), "stream error: a\nb", R"(Stream("a\nb"))"},
      {AudioError::decode("x\\y"), "decode error: x\\y", R"(Decode("x\\y"))"},
      {AudioError::resample("r"), "resample error: r", R"(Resample("r"))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(audio_error_display(c.error), c.display);
    EXPECT_EQ(audio_error_debug(c.error), c.debug);
  }
}

}  // namespace
}  // namespace kestrelon
