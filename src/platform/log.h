// The process's structured logger: one line per record on standard error,
//   2026/12/15 11:21:52 ERROR fatal error error="unknown command \"x\" for \"ozt\""
// with the date and time, the level word, the message and key=value attributes; a value
// is quoted when it contains spaces, quotes, "=" or control characters.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ozt::log {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

using Attr = std::pair<std::string, std::string>;

class Logger {
 public:
  explicit Logger(std::ostream& out, Level minimum = Level::Info) : out_(&out), minimum_(minimum) {}
  void Log(Level level, std::string_view message, const std::vector<Attr>& attrs = {});
  void Debug(std::string_view message, const std::vector<Attr>& attrs = {}) {
    Log(Level::Debug, message, attrs);
  }
  void Error(std::string_view message, const std::vector<Attr>& attrs = {}) {
    Log(Level::Error, message, attrs);
  }
  bool Enabled(Level level) const { return level >= minimum_; }
  void SetMinimum(Level level) { minimum_ = level; }

 private:
  std::ostream* out_;
  Level minimum_;
};

// The default logger: standard error, level Info.
Logger& Default();
// Replaces the default logger's stream (tests) and returns the previous one.
void SetDefault(Logger logger);

// The formatted line without its newline (exposed for tests).
std::string FormatRecord(std::string_view time, Level level, std::string_view message,
                         const std::vector<Attr>& attrs);

}  // namespace ozt::log
