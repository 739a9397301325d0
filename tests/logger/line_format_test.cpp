/*
 * Pins the exact text that FormatLine makes from a level, message, fields, caller and time.
 * Template lines carry the caller and a local time, while key-value lines have a plain form and a
 * coloured one for terminals. The helpers Template and KeyValue fill in the arguments a test does
 * not care about, with one fixed moment as the time. Tests whose output shows a time hold a
 * ScopedTimeZone, because the same moment prints differently in each zone.
 */
#include "logger/line_format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

using namespace std::chrono;
using logger::Field;
using logger::Form;
using logger::Level;

// Local time is whatever TZ says; pin it for the duration of a test.
class ScopedTimeZone {
 public:
  // The old value is copied because setenv may invalidate the pointer from getenv. tzset makes the
  // C library read TZ again.
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which is not the same as set to an empty string. The
  // destructor then unsets it instead of writing a value.
  std::optional<std::string> old_;
};

// 2024-05-01T10:20:30Z plus `nanos`.
system_clock::time_point At(int64_t nanos = 0) {
  // The cast is needed where the system clock ticks more coarsely than nanoseconds.
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(1714558830) + nanoseconds(nanos)));
}

std::string Template(Level level, std::string_view message, const std::vector<Field>& fields = {},
                     const std::source_location* caller = nullptr, system_clock::time_point t = At()) {
  return logger::FormatLine(Form::Template, false, {level, message, fields, caller, t});
}

std::string KeyValue(Level level, std::string_view message, const std::vector<Field>& fields = {},
                     bool terminal = false) {
  return logger::FormatLine(Form::KeyValue, terminal, {level, message, fields, nullptr, At()});
}

TEST(TemplateLine, HasLevelTimeCallerFieldsAndMessage) {
  ScopedTimeZone utc("UTC");
  // File and line are taken from this location, so the expected text stays right when code above
  // it moves.
  const std::source_location here = std::source_location::current();
  std::string want = "[INFO] 2024-05-01T10:20:30.5Z  [" + std::string(here.file_name()) + ":" +
                     std::to_string(here.line()) + "]: method=GET path=/healthz  Failed to encode\n";
  // The error field is an Other and leaves no trace in this form. Each field written brings its
  // own trailing blank and one more precedes the message, hence the two blanks after /healthz.
  EXPECT_EQ(
      Template(Level::Info, "Failed to encode",
               {{"method", std::string("GET")}, {"error", logger::Other{"boom"}}, {"path", std::string("/healthz")}},
               &here, At(500000000)),
      want);
}

TEST(TemplateLine, WithoutCallerOrFieldsKeepsTheBlanks) {
  ScopedTimeZone utc("UTC");
  EXPECT_EQ(Template(Level::Warn, "hi"), "[WARNING] 2024-05-01T10:20:30Z  :  hi\n");
  // A message that ends in a newline leaves an empty line after it.
  EXPECT_EQ(Template(Level::Error, "ListenAndServe Error: x\n"),
            "[ERROR] 2024-05-01T10:20:30Z  :  ListenAndServe Error: x\n\n");
  // Placeholders inside the message are text, not placeholders.
  EXPECT_EQ(Template(Level::Debug, "%time% %levelname% %extends% %message%"),
            "[DEBUG] 2024-05-01T10:20:30Z  :  %time% %levelname% %extends% %message%\n");
  // 9 matches none of the named levels and must still give a complete line.
  EXPECT_EQ(Template(static_cast<Level>(9), "x"), "[UNKNOWN] 2024-05-01T10:20:30Z  :  x\n");
}

// In a POSIX TZ string the offset counts westwards, so "<+0530>-5:30" is ahead of UTC and 10:20:30
// becomes 15:50:30, while "<-03>3" gives 07:20:30. Such strings spell out the whole rule and need
// no zone database.
TEST(TemplateLine, TimeIsLocalRfc3339WithTrimmedFraction) {
  struct Case {
    const char* tz;
    int64_t nanos;
    const char* want;
  } cases[] = {
      {"UTC", 0, "2024-05-01T10:20:30Z"},
      {"UTC", 123456789, "2024-05-01T10:20:30.123456789Z"},
      {"UTC", 1000, "2024-05-01T10:20:30.000001Z"},
      {"UTC", 120000000, "2024-05-01T10:20:30.12Z"},
      {"<+0530>-5:30", 0, "2024-05-01T15:50:30+05:30"},
      {"<-03>3", 250000000, "2024-05-01T07:20:30.25-03:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTimeZone tz(c.tz);
    EXPECT_EQ(Template(Level::Info, "m", {}, nullptr, At(c.nanos)), "[INFO] " + std::string(c.want) + "  :  m\n");
  }
}

// A time as a field looks different from the time of the line: a blank replaces the T, and the
// offset is followed by the zone's name, which in this zone is also "+0530". At(100) is 100
// nanoseconds past the second, so its fraction is .0000001.
TEST(TemplateLine, WritesTextTimeBoolAndIntegerFieldsOnly) {
  ScopedTimeZone tz("<+0530>-5:30");
  struct Case {
    logger::FieldValue value;
    const char* want;  // what stands between "]: " and the message
  } cases[] = {
      {std::string("a b"), "k=a b  "},
      {true, "k=true  "},
      {false, "k=false  "},
      {int64_t{-42}, "k=-42  "},
      {At(100), "k=2024-05-01 15:50:30.0000001 +0530 +0530  "},
      {At(), "k=2024-05-01 15:50:30 +0530 +0530  "},
      {logger::Other{"an error"}, " "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Template(Level::Info, "m", {{"k", c.value}}),
              "[INFO] 2024-05-01T15:50:30+05:30  : " + std::string(c.want) + "m\n");
  }
}

// Blanks, quotes, backslashes, control characters and non-ASCII letters bring on the quotes, but
// an empty value stays bare. UTF-8 bytes are kept as they are inside them.
TEST(KeyValueLine, QuotesValuesThatNeedIt) {
  struct Case {
    std::string message;
    const char* want;
  } cases[] = {
      {"plain-text_1.0/@^+", "level=info msg=plain-text_1.0/@^+\n"},
      {"", "level=info msg=\n"},
      {"pellor version: 1.0.0\n", "level=info msg=\"pellor version: 1.0.0\\n\"\n"},
      {"say \"hi\"\\", "level=info msg=\"say \\\"hi\\\"\\\\\"\n"},
      {"tab\there\x01", "level=info msg=\"tab\\there\\x01\"\n"},
      {"caf\xC3\xA9", "level=info msg=\"caf\xC3\xA9\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(KeyValue(Level::Info, c.message), c.want);
  }
}

TEST(KeyValueLine, NamesLevelsAndSortsFields) {
  EXPECT_EQ(KeyValue(Level::Error, "m"), "level=error msg=m\n");
  EXPECT_EQ(KeyValue(Level::Warn, "m"), "level=warning msg=m\n");
  EXPECT_EQ(KeyValue(Level::Debug, "m"), "level=debug msg=m\n");
  // Fields come out sorted by key, whatever order they were given in. Unlike the template form,
  // this one does write an Other.
  EXPECT_EQ(
      KeyValue(Level::Info, "m", {{"path", std::string("/x y")}, {"error", logger::Other{"boom"}}, {"n", int64_t{3}}}),
      "level=info msg=m error=boom n=3 path=\"/x y\"\n");
}

TEST(KeyValueLine, TerminalFormIsColouredAndPadded) {
  struct Case {
    Level level;
    const char* head;
  } cases[] = {
      {Level::Error, "\x1b[31mERRO\x1b[0m "},
      {Level::Warn, "\x1b[33mWARN\x1b[0m "},
      {Level::Info, "\x1b[36mINFO\x1b[0m "},
      {Level::Debug, "\x1b[37mDEBU\x1b[0m "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    // The final line feed of the message is dropped and the text is padded to 44 characters:
    // "started" has 7, so 37 blanks follow, then a separating one.
    EXPECT_EQ(KeyValue(c.level, "started\n", {}, true), std::string(c.head) + "started" + std::string(37, ' ') + " \n");
  }
  // Padding counts characters, not bytes; long messages are not cut.
  EXPECT_EQ(KeyValue(Level::Info, "caf\xC3\xA9", {}, true),
            "\x1b[36mINFO\x1b[0m caf\xC3\xA9" + std::string(40, ' ') + " \n");
  std::string longer(50, 'x');
  // At 50 characters the message is past the 44, so no padding is added. The field's key takes the
  // colour of the level.
  EXPECT_EQ(KeyValue(Level::Info, longer, {{"k", std::string("v")}}, true),
            "\x1b[36mINFO\x1b[0m " + longer + "  \x1b[36mk\x1b[0m=v\n");
}

}  // namespace
